// What the SHA-256 content check costs, for bench/content_check.sh:
//   content_check TREE STORE RUNS
// Stores every file of TREE in a local store as a backup does (gzip while
// reading), once with the digest taken while uploading and once without; then
// verifies the snapshot with a manifest that carries the digests and with the
// same manifest without them (the check is skipped, as for older manifests).
// Each variant runs RUNS times, alternating; the median wall, user and system
// seconds are printed as one line each.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup/snapshot.h"
#include "backup/verify.h"
#include "core/os/fs.h"
#include "storage/local.h"

namespace {

using namespace kb;
namespace stdfs = std::filesystem;

struct Times {
  double wall = 0, user = 0, sys = 0;
};

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

Times Measure(const std::function<void()>& fn) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  fn();
  auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  return {wall, Seconds(after.ru_utime) - Seconds(before.ru_utime), Seconds(after.ru_stime) - Seconds(before.ru_stime)};
}

Times Median(std::vector<Times> runs) {
  auto pick = [&](double Times::*m) {
    std::vector<double> v;
    for (const auto& t : runs) v.push_back(t.*m);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {pick(&Times::wall), pick(&Times::user), pick(&Times::sys)};
}

struct Source {
  std::string path, rel;
  int64_t size;
};

// Stores every file under snapshot `id`; with `digest` the SHA-256 of each is taken while reading.
backup::Snapshot Store(storage::LocalProvider& store, const std::vector<Source>& files, const std::string& id,
                       bool digest) {
  backup::Snapshot snap;
  snap.id = id;
  snap.timestamp = Time::Now();
  for (const auto& f : files) {
    backup::SnapshotFile entry;
    entry.sourcePath = f.path;
    entry.backupPath = backup::SnapshotFileKey(id, backup::SnapshotPath(0, f.rel));
    entry.size = f.size;
    if (digest) {
      auto content =
          store.UploadDigest(Context::Background(), f.path, entry.backupPath, storage::Placement::Unpublished);
      if (!content)
        std::fprintf(stderr, "upload %s: %s\n", f.path.c_str(), content.error().Message().c_str());
      else
        entry.sha256 = content->sha256;
    } else if (auto e = store.Upload(Context::Background(), f.path, entry.backupPath); !e.ok()) {
      std::fprintf(stderr, "upload %s: %s\n", f.path.c_str(), e.Message().c_str());
    }
    snap.size += f.size;
    snap.files.push_back(std::move(entry));
  }
  return snap;
}

void PutManifest(storage::LocalProvider& store, const backup::Snapshot& snap) {
  auto tmp = backup::WriteSnapshotManifest(snap);
  if (!tmp) return;
  if (auto e = store.Upload(Context::Background(), *tmp, backup::SnapshotManifestKey(snap.id)); !e.ok())
    std::fprintf(stderr, "%s\n", e.Message().c_str());
  static_cast<void>(fs::RemoveAll(*tmp));  // best effort: the scratch folder
}

void Print(const char* what, const Times& t) {
  std::printf("%-34s wall %7.2f s  user %7.2f s  sys %6.2f s\n", what, t.wall, t.user, t.sys);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: content_check TREE STORE RUNS\n");
    return 2;
  }
  const std::string tree = argv[1], root = argv[2];
  const int runs = std::max(1, std::atoi(argv[3]));
  std::vector<Source> files;
  int64_t bytes = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(tree)) {
    if (!e.is_regular_file()) continue;
    files.push_back(
        {e.path().string(), stdfs::relative(e.path(), tree).generic_string(), static_cast<int64_t>(e.file_size())});
    bytes += files.back().size;
  }
  std::printf("tree: %zu files, %.1f MB; median of %d runs\n", files.size(), static_cast<double>(bytes) / 1e6, runs);

  std::vector<Times> with_digest, without_digest, verify_checked, verify_unchecked;
  backup::Snapshot kept;
  for (int i = 0; i < runs; ++i) {
    for (bool digest : {false, true}) {
      static_cast<void>(fs::RemoveAll(root));  // best effort: the scratch folder
      storage::LocalProvider store(root);
      auto t = Measure([&] { kept = Store(store, files, "bench", digest); });
      (digest ? with_digest : without_digest).push_back(t);
    }
  }
  // The last pass took the digests: its objects and two manifests over them.
  storage::LocalProvider store(root);
  backup::Snapshot unchecked = kept;
  unchecked.id = "bench-unchecked";
  for (auto& f : unchecked.files) f.sha256.clear();
  PutManifest(store, kept);
  PutManifest(store, unchecked);
  for (int i = 0; i < runs; ++i) {
    backup::VerifyResult a, b;
    verify_checked.push_back(Measure([&] { a = backup::VerifyIntegrity(Context::Background(), store, kept.id); }));
    verify_unchecked.push_back(
        Measure([&] { b = backup::VerifyIntegrity(Context::Background(), store, unchecked.id); }));
    if (a.status != "passed" || b.status != "passed") {
      std::fprintf(stderr, "verification did not pass: %s / %s\n", a.status.c_str(), b.status.c_str());
      return 1;
    }
  }
  static_cast<void>(fs::RemoveAll(root));  // best effort: the scratch folder
  Print("backup, SHA-256 while uploading", Median(with_digest));
  Print("backup, no digest", Median(without_digest));
  Print("verify, content checked", Median(verify_checked));
  Print("verify, download only", Median(verify_unchecked));
  return 0;
}
