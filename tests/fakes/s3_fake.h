// An S3 stand-in for end-to-end runs of the real helper: path-style objects
// (PUT, GET, DELETE and ListObjectsV2) kept in memory on a loopback port, and
// uploads it refuses on purpose, so a test can see what a job does with a
// file the storage will not take. Safe to use from several threads.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "http_fake.h"

namespace kb::fakes {

class S3Fake : public HttpFake {
 public:
  S3Fake();
  ~S3Fake() override;

  // Uploads of keys (without the bucket) for which `match` holds are refused
  // with 403 AccessDenied, `times` times (-1: every time).
  void RefuseUpload(std::function<bool(const std::string& key)> match, int times = -1);
  // How many uploads were refused so far.
  int Refused();
  // The stored objects of `bucket` by key.
  std::map<std::string, std::string> Objects(const std::string& bucket);

 private:
  std::string InternalErrorBody() const override;
  struct Refusal {
    std::function<bool(const std::string&)> match;
    int times;
  };
  std::map<std::string, std::map<std::string, std::string>> buckets_;
  std::vector<Refusal> refusals_;
  int refused_ = 0;
};

}  // namespace kb::fakes
