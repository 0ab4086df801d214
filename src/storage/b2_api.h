// The B2 native API calls the B2 provider makes, with their request and
// answer records. One Session is the answer of b2_authorize_account; every
// later call carries its token.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/net/http.h"
#include "core/net/http_retry.h"
#include "core/text/json_record.h"

namespace kb::storage::b2 {

inline constexpr std::string_view kDefaultAPIURL = "https://api.backblazeb2.com";

struct Session {
  std::string accountId;
  std::string authorizationToken;
  std::string apiUrl;
  std::string downloadUrl;
  int64_t recommendedPartSize = 0;
  int64_t absoluteMinimumPartSize = 0;
  static constexpr auto Fields() {
    using S = Session;
    return std::make_tuple(json::F("accountId", &S::accountId), json::F("authorizationToken", &S::authorizationToken),
                           json::F("apiUrl", &S::apiUrl), json::F("downloadUrl", &S::downloadUrl),
                           json::F("recommendedPartSize", &S::recommendedPartSize),
                           json::F("absoluteMinimumPartSize", &S::absoluteMinimumPartSize));
  }
};

struct Bucket {
  std::string bucketId;
  std::string bucketName;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("bucketId", &Bucket::bucketId), json::F("bucketName", &Bucket::bucketName));
  }
};

struct FileVersion {
  std::string fileId;
  std::string fileName;
  std::string action;  // "upload", "hide", "start" (an unfinished large file) or "folder"
  static constexpr auto Fields() {
    return std::make_tuple(json::F("fileId", &FileVersion::fileId), json::F("fileName", &FileVersion::fileName),
                           json::F("action", &FileVersion::action));
  }
};

struct FilePage {
  std::vector<FileVersion> files;
  std::string nextFileName;  // empty at the end
  std::string nextFileId;    // versions only
};

// Where one upload (or one part of a large file) goes.
struct UploadTarget {
  std::string uploadUrl;
  std::string authorizationToken;
};

// Safe for concurrent use: the session is swapped under a lock when an
// expired token is renewed.
class Api {
 public:
  explicit Api(std::string api_url) : api_url_(std::move(api_url)) {}

  // Errors read "<METHOD> <url>: <status>: <code>: <message>". Keeps the key
  // to authorise again when the token expires.
  Error Authorize(const Context& ctx, const std::string& key_id, const std::string& app_key);
  Result<std::vector<Bucket>> ListBuckets(const Context& ctx);
  Result<UploadTarget> GetUploadURL(const Context& ctx, const std::string& bucket_id);
  Result<UploadTarget> GetUploadPartURL(const Context& ctx, const std::string& file_id);
  // The new file's id; `attempts` (when given) gets the requests it took:
  // more than one means an earlier one may have started a file whose answer
  // was lost.
  Result<std::string> StartLargeFile(const Context& ctx, const std::string& bucket_id, const std::string& name,
                                     int* attempts = nullptr);
  // The first page (up to 100) of unfinished large files whose names start with `name_prefix`.
  Result<std::vector<FileVersion>> ListUnfinishedLargeFiles(const Context& ctx, const std::string& bucket_id,
                                                            const std::string& name_prefix);
  Error FinishLargeFile(const Context& ctx, const std::string& file_id, const std::vector<std::string>& sha1s);
  Error CancelLargeFile(const Context& ctx, const std::string& file_id);
  Result<FilePage> ListFileNames(const Context& ctx, const std::string& bucket_id, const std::string& prefix,
                                 const std::string& start, int max_count);
  Result<FilePage> ListFileVersions(const Context& ctx, const std::string& bucket_id, const std::string& prefix,
                                    const std::string& start_name, const std::string& start_id, int max_count);
  Error DeleteFileVersion(const Context& ctx, const std::string& name, const std::string& file_id);

  // Builds the request of one attempt from the current session.
  using RequestMaker = std::function<Result<http::Request>(const Session& s, int attempt)>;
  // Tells an answer to a repeated request that means an earlier attempt,
  // whose answer was lost, already did the work (a deleted file is gone).
  using DoneBefore = bool (*)(const http::Response&);
  // Sends what `make` builds, again while `transient` finds a reason; an
  // answer 401 "expired_auth_token" authorises once more and starts over. A
  // non-2xx answer becomes the service's refusal, unless `done_before` says
  // a repeated request found its work done.
  Result<http::Response> Send(const Context& ctx, const RequestMaker& make,
                              const http::TransientAnswer& transient = http::TransientStatus,
                              DoneBefore done_before = nullptr);

  // The request for a download by name; the caller adds its sink.
  static http::Request DownloadRequest(const Session& s, const std::string& bucket_name, const std::string& name);
  // A request answered with a B2 error body turned into an error.
  static Error Refused(const http::Request& req, const http::Response& resp);
  // The "code" of a B2 error answer, or empty.
  static std::string ErrorCode(const http::Response& resp);

  Session CurrentSession() const;

 private:
  static http::Request CallRequest(const Session& s, const std::string& op, const std::string& body);
  Result<http::Response> Call(const Context& ctx, const std::string& op, std::string body);
  // Authorises again unless another caller already replaced `stale_token`.
  Error Renew(const Context& ctx, const std::string& stale_token);

  std::string api_url_;
  std::string key_id_, app_key_;
  mutable std::mutex mu_;  // guards session_
  std::mutex renew_mu_;    // one renewal at a time
  Session session_;
  http::Client http_;
};

}  // namespace kb::storage::b2
