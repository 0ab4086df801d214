// A management server stand-in for recovery tests: the authenticate and
// complete endpoints (under any base path) and a download endpoint that serves
// snapshot objects read through a storage provider. It records what it was
// sent and answers faults that tests arm.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http_fake.h"
#include "storage/provider.h"

namespace kb::fakes {

class BMRServerFake : public HttpFake {
 public:
  // `token` is the only recovery token accepted (any number of times).
  explicit BMRServerFake(std::string token);
  ~BMRServerFake() override;

  // The body a good authenticate request gets with status 200.
  void SetBootstrap(std::string body);
  // Every authenticate request gets this answer instead (status and body as given).
  void SetAuthenticateReply(int status, std::string body);
  // The complete endpoint answers with this status and body (default 200 "{}").
  void SetCompleteReply(int status, std::string body);
  // Objects the download endpoint serves; `path_param` names the query parameter.
  void ServeFrom(std::shared_ptr<storage::BackupProvider> objects, std::string path_param = "path");
  // The next `count` downloads are answered with `status` (and a JSON error body).
  void RefuseDownloads(int status, int count);
  // Every download of a key containing `part` is answered with `status` (and
  // a JSON error body); the rest are served as usual.
  void FailKeys(std::string part, int status);
  // Called before each download is served (tests cancel from here).
  void OnDownload(std::function<void(const std::string& path)> fn);
  // FailNext(..., Fault::CloseMidBody or Fault::Trickle) on "/download" cuts
  // off or trickles the body of a download that would succeed.
  // "<URL()>/download".
  std::string DownloadURL() const { return URL() + "/download"; }

  struct Call {
    std::string path;   // request path
    std::string query;  // the query string as sent, "" when none
    std::map<std::string, std::string> headers;
    std::string body;
    int status = 0;
  };
  std::vector<Call> Authentications();
  std::vector<Call> Completions();
  std::vector<Call> Downloads();

 private:
  std::string InternalErrorBody() const override { return R"({"error":"internal error"})"; }
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace kb::fakes
