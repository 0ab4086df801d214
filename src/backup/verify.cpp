#include "backup/verify.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "backup/file_meta.h"
#include "backup/manifest_fetch.h"
#include "backup/restore.h"
#include "backup/restore_paths.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"

namespace kb::backup {
namespace stdfs = std::filesystem;
namespace {

using P = path::Native;

// The outcome of a check once its file loop has run.
template <class R>
void applyStatus(R& r) {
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
std::optional<Snapshot> readManifest(storage::BackupProvider& provider, const std::string& snapshot_id,
                                     std::string_view temp_pattern, R& r) {
  auto snap = fetchManifest(provider, snapshot_id, temp_pattern);
  if (snap) return std::move(*snap);
  static constexpr const char* kText[] = {
      "failed to create temp file: ", "manifest not found: ", "failed to read manifest: ", "invalid manifest JSON: "};
  r.status = "failed";
  r.error = kText[static_cast<int>(snap.error().step)] + snap.error().cause.Message();
  return std::nullopt;
}

template <class D>
int64_t wholeMs(D d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

VerifyResult VerifyIntegrity(storage::BackupProvider& provider, const std::string& snapshot_id) {
  const auto start = std::chrono::steady_clock::now();
  VerifyResult r;
  r.snapshotId = snapshot_id;
  auto snap = readManifest(provider, snapshot_id, "verify-manifest-*.json", r);
  if (!snap) {
    r.durationMs = wholeMs(std::chrono::steady_clock::now() - start);
    return r;
  }
  for (const SnapshotFile& f : snap->files) {
    auto fail = [&] {
      ++r.filesFailed;
      r.failedFiles.push_back(f.backupPath);
    };
    auto tmp = fs::CreateTemp("", "verify-file-*");
    if (!tmp) {
      log::Plain("[backup-verify] temp file create failed for " + f.backupPath + ": " + tmp.error().Message());
      fail();
      continue;
    }
    // The download writes a fresh file under the reserved name. Replacing the
    // empty placeholder instead would make some file systems (ext4) start
    // writing the new data out at the rename, and the removal below then waits
    // for the disk.
    std::error_code ec;
    stdfs::remove(*tmp, ec);
    Error err = provider.Download(f.backupPath, *tmp);
    if (err) {
      fs::RemoveAll(*tmp);
      log::Plain("[backup-verify] download failed for " + f.backupPath + ": " + err.Message());
      fail();
      continue;
    }
    Error mismatch = checkContent(f, *tmp);
    auto size = stdfs::file_size(fs::FsPath(*tmp), ec);
    fs::RemoveAll(*tmp);
    if (mismatch) {
      log::Plain("[backup-verify] " + mismatch.Message() + " for " + f.backupPath);
      fail();
      continue;
    }
    if (!ec) r.sizeBytes += static_cast<int64_t>(size);
    ++r.filesVerified;
  }
  applyStatus(r);
  r.durationMs = wholeMs(std::chrono::steady_clock::now() - start);
  return r;
}

TestRestoreResult TestRestore(storage::BackupProvider& provider, const std::string& snapshot_id) {
  const auto start = std::chrono::steady_clock::now();
  TestRestoreResult r;
  r.snapshotId = snapshot_id;
  auto snap = readManifest(provider, snapshot_id, "restore-manifest-*.json", r);
  if (!snap) return r;

  const std::string dir = testRestoreDir(snapshot_id);
  // A fixed name in the shared temporary directory: made for this account
  // alone, and refused when someone else planted it.
  if (auto e = fs::MkdirPrivateBelow(fs::TempDir(), dir)) {
    r.status = "failed";
    r.error = "failed to create restore dir: " + e.Message();
    return r;
  }
  std::error_code ec;
  r.restorePath = dir;

  for (const SnapshotFile& f : snap->files) {
    auto fail = [&] {
      ++r.filesFailed;
      r.failedFiles.push_back(f.backupPath);
    };
    std::string dest = destinationUnder<P>(dir, f.sourcePath);
    if (!insideRoot<P>(dir, dest)) {
      fail();
      continue;
    }
    stdfs::create_directories(fs::FsPath(P::Dir(dest)), ec);
    if (ec) {
      log::Plain("[backup-restore] create target dir failed for " + dest + ": " + ec.message());
      fail();
      continue;
    }
    if (Error err = provider.Download(f.backupPath, dest)) {
      log::Plain("[backup-restore] download failed for " + f.backupPath + ": " + err.Message());
      fail();
      continue;
    }
    if (Error mismatch = checkContent(f, dest)) {
      log::Plain("[backup-restore] " + mismatch.Message() + " for " + f.backupPath);
      fail();
      continue;
    }
    // Content is what a test restore checks: of the rest only the time is put back.
    if (Error err = keepModTime(f, dest))
      log::Plain("[backup-restore] modification time not kept for " + dest + ": " + err.Message());
    auto size = stdfs::file_size(fs::FsPath(dest), ec);
    if (ec) {
      fail();
      continue;
    }
    ++r.filesVerified;
    r.sizeBytes += static_cast<int64_t>(size);
  }
  applyStatus(r);
  r.restoreTimeSeconds = wholeMs(std::chrono::steady_clock::now() - start) / 1000;

  if (Error err = fs::RemoveAll(dir)) {
    log::Plain("[backup-restore] cleanup failed for " + dir + ": " + err.Message());
  } else {
    r.cleanedUp = true;
  }
  return r;
}

Error CleanupRestoreDir(const std::string& dir) {
  const std::string prefix = testRestoreRoot() + P::kSeparator;
  if (!P::Clean(dir).starts_with(prefix)) {
    return Error::New("path " + str::Quote(dir) + " is outside allowed restore prefix " + str::Quote(prefix));
  }
  return fs::RemoveAll(P::Clean(dir));
}

}  // namespace kb::backup
