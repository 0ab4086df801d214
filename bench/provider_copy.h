// Copying a file or a folder tree to any storage provider, four objects at a
// time (as `rclone copy` does by default), and back the way the helper's
// restore brings it back, for the transfer benchmarks.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/file_meta.h"
#include "backup/restore.h"
#include "backup/snapshot.h"
#include "core/crypto/crypto.h"
#include "core/os/fs.h"
#include "core/time.h"
#include "storage/file_io.h"
#include "storage/provider.h"

namespace kb::bench {

inline constexpr int kTransfers = 4;

// kTransfers, or KB_BENCH_TRANSFERS when set (experiments only).
inline int Transfers() {
  const char* v = std::getenv("KB_BENCH_TRANSFERS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : kTransfers;
}

// KB_BENCH_RANGE_MIB when set: the range size of large downloads in MiB (experiments only).
inline int RangeMiB() {
  const char* v = std::getenv("KB_BENCH_RANGE_MIB");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 0;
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
        if (auto e = fn(i); !e.ok()) {
          std::lock_guard lock(mu);
          if (first.ok()) first = e;
          return;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  return first;
}

// The local files under `src` (or `src` itself) with the keys CopyUp gives them.
inline std::vector<std::pair<std::string, std::string>> Files(const std::string& src, const std::string& prefix) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> files;
  if (!fs::is_directory(src)) return {{src, prefix + fs::path(src).filename().string()}};
  for (const auto& e : fs::recursive_directory_iterator(src))
    if (e.is_regular_file()) files.emplace_back(e.path().string(), prefix + fs::relative(e.path(), src).string());
  return files;
}

// Every file under `src` (or `src` itself) under `prefix` + its relative path.
inline Error CopyUp(storage::BackupProvider& p, const std::string& src, const std::string& prefix) {
  auto jobs = Files(src, prefix);
  return ForEach(jobs.size(), [&](size_t i) { return p.Upload(Context::Background(), jobs[i].first, jobs[i].second); });
}

// The snapshot that restores the objects CopyUp stored under `prefix`.
inline std::string SnapshotID(const std::string& prefix) {
  std::string id = "bench-" + prefix;
  while (id.ends_with('/')) id.pop_back();
  for (char& c : id) c = c == '/' ? '-' : c;
  return id;
}

// Stores a manifest for the objects CopyUp stored from `src` under `prefix`,
// as a backup records them (size, time, mode and SHA-256 of each file; the
// source path is the key below the prefix), so that Restore can bring them
// back through the helper's restore.
inline Error WriteSnapshot(storage::BackupProvider& p, const std::string& src, const std::string& prefix) {
  backup::Snapshot snap;
  snap.id = SnapshotID(prefix);
  snap.timestamp = Time::Now();
  for (const auto& [path, key] : Files(src, prefix)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::New("stat " + path + " failed");
    auto in = storage::InputFile::Open(path);
    if (!in) return in.error();
    crypto::Sha256 hash;
    if (Error e = storage::CopyAllTo(**in,
                                     [&](const char* d, size_t n) {
                                       hash.Update(d, n);
                                       return Error();
                                     });
        !e.ok())
      return e;
    snap.files.push_back(backup::SnapshotFile{.sourcePath = "/" + key.substr(prefix.size()),
                                              .backupPath = key,
                                              .size = static_cast<int64_t>(st.st_size),
                                              .modTime = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                                              .sha256 = crypto::HexEncode(hash.Final()),
                                              .mode = backup::FormatMode(st.st_mode),
                                              .attributes = ""});
    snap.size += snap.files.back().size;
  }
  auto manifest = backup::WriteSnapshotManifest(snap);
  if (!manifest) return manifest.error();
  Error err = p.Upload(Context::Background(), *manifest, backup::SnapshotManifestKey(snap.id));
  static_cast<void>(fs::RemoveAll(*manifest));  // best effort: the scratch folder
  return err;
}

// Restores the snapshot of WriteSnapshot into `dst` with the helper's restore
// (its downloads at once, streaming, staging and checks); each file lands at
// `dst` + its key below the prefix.
inline Error Restore(storage::BackupProvider& p, const std::string& prefix, const std::string& dst) {
  auto out =
      backup::RestoreFromSnapshotContext(Context::Background(), &p, nullptr, SnapshotID(prefix), dst, std::nullopt);
  if (!out.error.ok()) return out.error;
  if (out.result->status != "completed") {
    return Error::New("restore " + out.result->status + ": " + std::to_string(out.result->filesFailed) +
                      " files failed " + out.result->error);
  }
  return Error();
}

}  // namespace kb::bench
