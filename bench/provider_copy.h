// Copying a file or a folder tree to or from any storage provider, four
// objects at a time (as `rclone copy` does by default), for the transfer
// benchmarks.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/provider.h"

namespace kb::bench {

inline constexpr int kTransfers = 4;

// kTransfers, or KB_BENCH_TRANSFERS when set (experiments only).
inline int Transfers() {
  const char* v = std::getenv("KB_BENCH_TRANSFERS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : kTransfers;
}

// Runs `fn(i)` for every i below `n` on kTransfers threads; the first error wins.
inline Error ForEach(size_t n, const std::function<Error(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  Error first;
  std::vector<std::thread> workers;
  for (int w = 0, n_workers = Transfers(); w < n_workers; ++w) {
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

// Every file under `src` (or `src` itself) under `prefix` + its relative path.
inline Error CopyUp(storage::BackupProvider& p, const std::string& src, const std::string& prefix) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> jobs;  // local path, key
  if (fs::is_directory(src)) {
    for (const auto& e : fs::recursive_directory_iterator(src))
      if (e.is_regular_file()) jobs.emplace_back(e.path().string(), prefix + fs::relative(e.path(), src).string());
  } else {
    jobs.emplace_back(src, prefix + fs::path(src).filename().string());
  }
  return ForEach(jobs.size(), [&](size_t i) { return p.Upload(jobs[i].first, jobs[i].second); });
}

// Every key under `prefix` into `dst` + the rest of the key.
inline Error CopyDown(storage::BackupProvider& p, const std::string& prefix, const std::string& dst) {
  auto keys = p.List(prefix);
  if (!keys) return keys.error();
  return ForEach(keys->size(),
                 [&](size_t i) { return p.Download((*keys)[i], dst + "/" + (*keys)[i].substr(prefix.size())); });
}

}  // namespace kb::bench
