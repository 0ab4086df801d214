// Copies a file or a folder tree to or from an S3 bucket through the S3
// provider, four objects at a time, for bench/s3.sh:
//   s3_copy up   <endpoint> <bucket> <local file or dir> <prefix>
//   s3_copy down <endpoint> <bucket> <prefix> <local dir>
// Credentials: AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/system.h"
#include "storage/s3.h"

namespace {

constexpr int kTransfers = 4;

// Runs `fn(i)` for every i below `n` on kTransfers threads; the first error wins.
kb::Error ForEach(size_t n, const std::function<kb::Error(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  kb::Error first;
  std::vector<std::thread> workers;
  for (int w = 0; w < kTransfers; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) {
        if (auto e = fn(i)) {
          std::lock_guard lock(mu);
          if (!first) first = e;
          return;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  return first;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: s3_copy up|down ENDPOINT BUCKET SRC DST\n");
    return 2;
  }
  std::string mode = argv[1];
  kb::storage::S3Provider s3(kb::storage::S3Settings{.bucket = argv[3], .region = "us-east-1", .endpoint = argv[2],
                                                     .access_key_id = kb::sys::GetEnv("AWS_ACCESS_KEY_ID"),
                                                     .secret_access_key = kb::sys::GetEnv("AWS_SECRET_ACCESS_KEY"),
                                                     .session_token = ""});
  kb::Error err;
  if (mode == "up") {
    namespace fs = std::filesystem;
    fs::path src = argv[4];
    std::string prefix = argv[5];
    std::vector<std::pair<std::string, std::string>> jobs;  // local path, key
    if (fs::is_directory(src)) {
      for (const auto& e : fs::recursive_directory_iterator(src))
        if (e.is_regular_file()) jobs.emplace_back(e.path().string(), prefix + fs::relative(e.path(), src).string());
    } else {
      jobs.emplace_back(src.string(), prefix + src.filename().string());
    }
    err = ForEach(jobs.size(), [&](size_t i) { return s3.Upload(jobs[i].first, jobs[i].second); });
  } else if (mode == "down") {
    std::string prefix = argv[4], dst = argv[5];
    auto keys = s3.List(prefix);
    if (!keys) {
      err = keys.error();
    } else {
      err = ForEach(keys->size(), [&](size_t i) {
        return s3.Download((*keys)[i], dst + "/" + (*keys)[i].substr(prefix.size()));
      });
    }
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  if (err) {
    std::fprintf(stderr, "s3_copy: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
