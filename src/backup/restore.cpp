#include "backup/restore.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "backup/file_meta.h"
#include "backup/manifest_fetch.h"
#include "backup/move_file.h"
#include "backup/restore_paths.h"
#include "backup/resume_state.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"

namespace kb::backup {
namespace stdfs = std::filesystem;
namespace {

using P = path::Native;

// True when a file of `size` bytes is at `dest`.
bool inPlace(const std::string& dest, int64_t size) {
  std::error_code ec;
  auto st = stdfs::status(fs::FsPath(dest), ec);
  if (ec || !stdfs::is_regular_file(st)) return false;
  auto n = stdfs::file_size(fs::FsPath(dest), ec);
  return !ec && static_cast<int64_t>(n) == size;
}

void removeQuietly(const std::string& file) {
  std::error_code ec;
  stdfs::remove(fs::FsPath(file), ec);
}

class Restore {
 public:
  Restore(const Context& ctx, storage::BackupProvider& provider, const RestoreProgressFunc& progress,
          RestoreResult& result)
      : ctx_(ctx), provider_(provider), progress_(progress), r_(result) {}

  // Stops the restore when the context has ended; the status says whether anything is in place.
  bool cancelled() {
    Error err = ctx_.Err();
    if (!err) return false;
    r_.error = "operation cancelled: " + err.Message();
    r_.status = r_.filesRestored == 0 ? "failed" : "partial";
    return true;
  }

  // Restores the chosen files; false when cancelled part-way. Whatever the
  // ending, the resume state on disk holds every file put in place.
  bool run(const std::vector<SnapshotFile>& files, const std::string& root, ResumeState& state) {
    struct SaveAtEnd {
      Restore& r;
      ResumeState& state;
      ~SaveAtEnd() { r.saveState(state, true); }
    } save_at_end{*this, state};
    const int64_t total = static_cast<int64_t>(files.size());
    if (progress_) progress_("starting", 0, total, "restoring " + std::to_string(total) + " files");
    int64_t i = 0;
    for (const SnapshotFile& f : files) {
      ++i;
      if (cancelled()) return false;
      std::string dest = destinationUnder<P>(root, f.sourcePath);
      if (auto it = state.completedFiles.find(f.backupPath); it != state.completedFiles.end()) {
        if (inPlace(dest, f.size)) {
          ++r_.filesRestored;
          r_.bytesRestored += f.size;
          report(i, total, "skipped (resumed): " + f.sourcePath);
          continue;
        }
        state.completedFiles.erase(it);
      }
      Outcome outcome = restoreOne(f, root, dest);
      if (outcome == Outcome::Cancelled) return false;
      if (outcome == Outcome::Blocked) continue;
      if (outcome == Outcome::Failed) {
        ++r_.filesFailed;
        r_.failedFiles.push_back(f.sourcePath);
        continue;
      }
      ++r_.filesRestored;
      r_.bytesRestored += f.size;
      state.completedFiles[f.backupPath] = true;
      state.bytesRestored += f.size;
      unsaved_ = true;
      saveState(state, false);
      report(i, total, "restored: " + f.sourcePath);
    }
    return true;
  }

 private:
  enum class Outcome { Restored, Failed, Blocked, Cancelled };

  // Each save writes the whole state, so saving after every file would make a
  // large restore quadratic. Saves come at most once a second and when the run
  // ends; a crash loses at most that second, whose files are restored again.
  void saveState(const ResumeState& state, bool now) {
    if (!unsaved_) return;
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - last_save_ < kSaveInterval) return;
    if (auto err = SaveResumeState(r_.stagingDir, state)) log::Warn("failed to save resume state", "error", err);
    unsaved_ = false;
    last_save_ = t;
  }

  void report(int64_t i, int64_t total, const std::string& msg) {
    if (progress_) progress_("restoring", i, total, msg);
  }

  Outcome restoreOne(const SnapshotFile& f, const std::string& root, const std::string& dest) {
    std::string staging = P::Join(r_.stagingDir, stagingFileName(f.backupPath));
    std::error_code ec;
    stdfs::create_directories(fs::FsPath(P::Dir(staging)), ec);
    if (ec) {
      log::Warn("failed to create staging subdir", "file", f.sourcePath, "error", ec.message());
      return Outcome::Failed;
    }
    if (auto err = provider_.Download(f.backupPath, staging)) {
      log::Warn("failed to download file", "backupPath", f.backupPath, "error", err);
      removeQuietly(staging);  // a partial download is of no use to a later run
      return Outcome::Failed;
    }
    if (ctx_.Err()) {
      removeQuietly(staging);
      cancelled();
      return Outcome::Cancelled;
    }
    if (auto err = checkContent(f, staging)) {
      log::Warn("restored file does not match the manifest", "backupPath", f.backupPath, "error", err);
      r_.warnings.push_back(err.Message() + ": " + f.sourcePath);
      removeQuietly(staging);
      return Outcome::Failed;
    }
    if (!insideRoot<P>(root, dest)) {
      r_.warnings.push_back("path traversal blocked: " + f.sourcePath);
      ++r_.filesFailed;
      removeQuietly(staging);
      return Outcome::Blocked;
    }
    std::string dir = P::Dir(dest);
    stdfs::create_directories(fs::FsPath(dir), ec);
    if (ec) {
      log::Warn("failed to create target dir", "target", dir, "error", ec.message());
      removeQuietly(staging);
      return Outcome::Failed;
    }
    // The staging folder is private; the file leaves it no more open than its recorded mode.
    if (auto err = makePrivate(f, staging)) log::Warn("failed to restrict staged file", "error", err);
    if (auto err = moveFile(staging, dest)) {
      log::Warn("failed to move file to target", "staging", staging, "target", dest, "error", err);
      removeQuietly(staging);
      return Outcome::Failed;
    }
    for (std::string& w : keepFileMeta(f, dest)) {
      log::Warn("restored file metadata", "warning", w);
      r_.warnings.push_back(std::move(w));
    }
    return Outcome::Restored;
  }

  const Context& ctx_;
  storage::BackupProvider& provider_;
  const RestoreProgressFunc& progress_;
  RestoreResult& r_;
  static constexpr auto kSaveInterval = std::chrono::seconds(1);
  bool unsaved_ = false;
  std::chrono::steady_clock::time_point last_save_ = std::chrono::steady_clock::now();
};

}  // namespace

std::vector<SnapshotFile> filterFiles(const std::vector<SnapshotFile>& files,
                                      const std::vector<std::string>& selected) {
  if (selected.empty()) return files;
  std::vector<SnapshotFile> out;
  for (const SnapshotFile& f : files) {
    for (const std::string& s : selected) {
      if (f.sourcePath.starts_with(s)) {
        out.push_back(f);
        break;
      }
    }
  }
  return out;
}

Result<Snapshot> downloadManifest(storage::BackupProvider& provider, const std::string& snapshot_id) {
  auto snap = fetchManifest(provider, snapshot_id, "restore-manifest-*.json");
  if (snap) return std::move(*snap);
  static constexpr const char* kContext[] = {"create temp manifest", "download manifest", "read manifest",
                                             "decode manifest"};
  return Fail(Error::Wrap(kContext[static_cast<int>(snap.error().step)], snap.error().cause));
}

RestoreOutcome RestoreFromSnapshotContext(const Context& ctx, storage::BackupProvider* provider,
                                          const RestoreProgressFunc& progress, const std::string& snapshot_id,
                                          const std::string& target_dir,
                                          const std::optional<std::vector<std::string>>& selected_paths) {
  if (!provider) return {std::nullopt, Error::New("backup provider is required")};
  if (snapshot_id.empty()) return {std::nullopt, Error::New("snapshot ID is required")};

  RestoreResult r;
  r.snapshotId = snapshot_id;
  Restore restore(ctx, *provider, progress, r);
  if (restore.cancelled()) return {r, Error()};

  auto snap = downloadManifest(*provider, snapshot_id);
  if (!snap) {
    r.status = "failed";
    return {r, Error::Wrap("download manifest", snap.error())};
  }

  const std::vector<std::string> none;
  const std::vector<std::string>& selected = selected_paths ? *selected_paths : none;
  std::vector<SnapshotFile> files = filterFiles(snap->files, selected);
  if (files.empty()) {
    r.status = "completed";
    if (!selected.empty()) r.warnings.push_back("no files matched the selected paths");
    return {r, Error()};
  }

  auto staging = restoreStagingDir(snapshot_id, target_dir, selected_paths);
  if (!staging) {
    r.status = "failed";
    return {r, Error::Wrap("resolve staging dir", staging.error())};
  }
  // The staging folders (which hold the resume state) and the default restore
  // root have fixed names in the shared temporary directory: made for this
  // account alone, and refused when someone else planted them.
  if (auto e = fs::MkdirPrivateBelow(fs::TempDir(), *staging)) {
    r.status = "failed";
    return {r, Error::Wrap("create staging dir", e)};
  }
  if (target_dir.empty()) {
    if (auto e = fs::MkdirPrivateBelow(fs::TempDir(), defaultRestoreRoot())) {
      r.status = "failed";
      return {r, Error::Wrap("create restore root", e)};
    }
  }
  r.stagingDir = *staging;

  ResumeState state;
  state.snapshotId = snapshot_id;
  if (auto loaded = LoadResumeState(*staging); !loaded) {
    log::Warn("failed to load resume state, starting fresh", "error", loaded.error());
  } else if (*loaded) {
    state = std::move(**loaded);
  }

  if (!restore.run(files, restoreRoot(target_dir), state)) return {r, Error()};
  if (restore.cancelled()) return {r, Error()};

  if (r.filesFailed == 0 && r.filesRestored > 0)
    r.status = "completed";
  else
    r.status = r.filesRestored > 0 ? "partial" : "failed";

  if (r.status == "completed") {
    if (auto err = fs::RemoveAll(r.stagingDir)) {
      log::Warn("failed to clean up staging dir", "dir", r.stagingDir, "error", err);
    } else {
      r.stagingDir.clear();
    }
  }
  return {r, Error()};
}

}  // namespace kb::backup
