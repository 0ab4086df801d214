#include "backup/verify.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "backup/file_meta.h"
#include "backup/manifest_fetch.h"
#include "backup/object_content.h"
#include "backup/restore.h"
#include "backup/restore_engine.h"
#include "backup/restore_paths.h"
#include "core/log.h"
#include "core/ordered_parallel.h"
#include "core/os/fs.h"
#include "core/path.h"
#include "core/text/strings.h"
#include "storage/file_io.h"

namespace kb::backup {
namespace stdfs = std::filesystem;
namespace {

using P = path::Native;

// The outcome of a check once its file loop has run.
template <class R>
void ApplyStatus(R& r) {
  if (r.filesVerified == 0 && r.filesFailed == 0) {
    r.status = "failed";
    r.error = "no files in snapshot";
  } else if (r.filesFailed == 0) {
    r.status = "passed";
  } else {
    r.status = r.filesVerified > 0 ? "partial" : "failed";
  }
}

// Reads the manifest for a check; on failure the result says why.
template <class R>
std::optional<Snapshot> ReadManifest(const Context& ctx, storage::BackupProvider& provider,
                                     const std::string& snapshot_id, R& r) {
  auto snap =
      FetchManifest(ctx, provider, snapshot_id, {.download = "manifest not found", .decode = "invalid manifest JSON"});
  if (snap) return std::move(*snap);
  r.status = "failed";
  r.error = snap.error().Message();
  return std::nullopt;
}

template <class D>
int64_t WholeMs(D d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

namespace {

// What became of one file of a check; the log line is written by the caller,
// in manifest order.
struct Checked {
  bool ok = false;
  int64_t size = 0;
  std::string log;  // why it failed, or a note on a good file
};

// Runs `one` over the files, as many at once as the provider's downloads
// take, and applies the outcomes to `r` in manifest order.
template <class R, class One>
void CheckAll(storage::BackupProvider& provider, const std::vector<SnapshotFile>& files, R& r, One one) {
  const auto threads = static_cast<size_t>(std::max(1, provider.DownloadConcurrency()));
  OrderedParallel<Checked> work(files.size(), threads, [&](size_t i) { return one(files[i]); });
  for (size_t i = 0; i < files.size(); ++i) {
    Checked c = work.Take(i);
    if (!c.log.empty()) log::Plain(c.log);
    if (!c.ok) {
      ++r.filesFailed;
      r.failedFiles.push_back(files[i].backupPath);
      continue;
    }
    ++r.filesVerified;
    r.sizeBytes += c.size;
  }
}

Checked Failed(std::string log) { return Checked{false, 0, std::move(log)}; }

// Reads the object as it streams by; nothing of it is kept.
Checked VerifyStreamed(const Context& ctx, storage::BackupProvider& provider, const SnapshotFile& f) {
  auto got = StreamObject(provider, ctx, f, nullptr);
  if (!got) return Failed("[backup-verify] download failed for " + f.backupPath + ": " + got.error().Message());
  if (Error mismatch = CheckStreamed(f, *got); !mismatch.ok())
    return Failed("[backup-verify] " + mismatch.Message() + " for " + f.backupPath);
  return Checked{true, got->size, ""};
}

}  // namespace

VerifyResult VerifyIntegrity(const Context& ctx, storage::BackupProvider& provider, const std::string& snapshot_id) {
  const auto start = std::chrono::steady_clock::now();
  VerifyResult r;
  r.snapshotId = snapshot_id;
  auto snap = ReadManifest(ctx, provider, snapshot_id, r);
  if (!snap) {
    r.durationMs = WholeMs(std::chrono::steady_clock::now() - start);
    return r;
  }
  CheckAll(provider, RestorePointFiles(std::move(*snap)), r,
           [&](const SnapshotFile& f) { return VerifyStreamed(ctx, provider, f); });
  ApplyStatus(r);
  r.durationMs = WholeMs(std::chrono::steady_clock::now() - start);
  return r;
}

TestRestoreResult TestRestore(const Context& ctx, storage::BackupProvider& provider, const std::string& snapshot_id) {
  const auto start = std::chrono::steady_clock::now();
  TestRestoreResult r;
  r.snapshotId = snapshot_id;
  auto snap = ReadManifest(ctx, provider, snapshot_id, r);
  if (!snap) return r;

  const std::string dir = TestRestoreDir(snapshot_id);
  // A fixed name in the shared temporary directory: made for this account
  // alone, and refused when someone else planted it.
  if (auto e = fs::MkdirPrivateBelow(fs::TempDir(), dir); !e.ok()) {
    r.status = "failed";
    r.error = "failed to create restore dir: " + e.Message();
    return r;
  }
  r.restorePath = dir;

  // Content is what a test restore checks: of the rest only the time is put back.
  std::vector<SnapshotFile> files = RestorePointFiles(std::move(*snap));
  RestoreEngine engine(ctx, provider,
                       {.destination = [&dir](const SnapshotFile& f) -> Result<std::string> {
                          std::string dest = DestinationUnder<P>(dir, f.sourcePath);
                          if (!InsideRoot<P>(dir, dest)) return Fail("path traversal blocked");
                          return dest;
                        },
                        .keep_mode_and_attributes = false});
  auto ran = engine.Run(files, [&](size_t i, PlacedFile&& o) {
    const SnapshotFile& f = files[i];
    std::string log;
    switch (o.kind) {
      case PlacedFile::Restored:
      case PlacedFile::Resumed:
        for (const std::string& w : o.warnings) log += (log.empty() ? "" : "\n") + ("[backup-restore] " + w);
        if (!log.empty()) log::Plain(log);
        ++r.filesVerified;
        r.sizeBytes += o.size;
        return;
      case PlacedFile::Failed:
        if (o.step == PlacedFile::Folder)
          log = "[backup-restore] create target dir failed for " + o.path + ": " + o.error;
        else if (o.step == PlacedFile::Content)
          log = "[backup-restore] " + o.error + " for " + f.backupPath;
        else
          log = "[backup-restore] download failed for " + f.backupPath + ": " + o.error;
        log::Plain(log);
        break;
      case PlacedFile::Refused:
      case PlacedFile::Cancelled:
        break;
    }
    ++r.filesFailed;
    r.failedFiles.push_back(f.backupPath);
  });
  if (!ran) {
    r.status = "failed";
    r.error = ran.error().Message();
    static_cast<void>(fs::RemoveAll(dir));  // best effort: a temporary copy of ours
    return r;
  }
  ApplyStatus(r);
  r.restoreTimeSeconds = WholeMs(std::chrono::steady_clock::now() - start) / 1000;

  if (Error err = fs::RemoveAll(dir); !err.ok()) {
    log::Plain("[backup-restore] cleanup failed for " + dir + ": " + err.Message());
  } else {
    r.cleanedUp = true;
  }
  return r;
}

Error CleanupRestoreDir(const std::string& dir) {
  const std::string prefix = TestRestoreRoot() + P::kSeparator;
  if (!P::Clean(dir).starts_with(prefix)) {
    return Error::New("path " + str::Quote(dir) + " is outside allowed restore prefix " + str::Quote(prefix));
  }
  return fs::RemoveAll(P::Clean(dir));
}

}  // namespace kb::backup
