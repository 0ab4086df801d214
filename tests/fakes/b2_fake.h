// A Backblaze B2 stand-in for tests: the native calls of versions 1 and 2 of
// the API that the B2 provider and third-party clients make (authorize,
// buckets, simple and large-file uploads with SHA-1 checks, listing names
// with folders and versions, download by name and by id, deleting versions).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "http_fake.h"

namespace kb::fakes {

class B2Fake : public HttpFake {
 public:
  B2Fake(std::string key_id, std::string app_key);
  ~B2Fake() override;

  void AddBucket(const std::string& name);
  // The part size the service recommends (and so the large-file threshold).
  void SetRecommendedPartSize(int64_t n);

  // The newest version of every name in the bucket.
  std::map<std::string, std::string> Objects(const std::string& bucket);
  // Versions stored under one name, hidden ones included.
  int Versions(const std::string& bucket, const std::string& name);
  size_t UnfinishedLargeFiles();
  int LargeFilesFinished();
  // Every token issued so far (and the upload tokens made from them)
  // expires: every call with one is answered 401 "expired_auth_token".
  void ExpireToken();
  int Authorizations();

 private:
  std::string InternalErrorBody() const override;
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace kb::fakes
