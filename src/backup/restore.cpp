#include "backup/restore.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "backup/manifest_fetch.h"
#include "backup/restore_engine.h"
#include "backup/restore_paths.h"
#include "backup/resume_state.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/path.h"

namespace kb::backup {
namespace {

using P = path::Native;

// Restores the chosen files through the restore engine and keeps the count:
// outcomes arrive in manifest order, so counts, lists, warnings and progress
// read as a sequential run.
class Restore {
 public:
  Restore(const Context& ctx, storage::BackupProvider& provider, const RestoreProgressFunc& progress,
          RestoreResult& result)
      : ctx_(ctx), provider_(provider), progress_(progress), r_(result) {}

  // Stops the restore when the context has ended; the status says whether anything is in place.
  bool Cancelled() {
    Error err = ctx_.Err();
    if (err.ok()) return false;
    r_.error = "operation cancelled: " + err.Message();
    r_.status = r_.filesRestored == 0 ? "failed" : "partial";
    return true;
  }

  // Restores the chosen files; false when cancelled part-way. Whatever the
  // ending, the resume state on disk holds every file put in place.
  bool Run(const std::vector<SnapshotFile>& files, const std::string& root, ResumeState& state) {
    const int64_t total = static_cast<int64_t>(files.size());
    if (progress_) progress_("starting", 0, total, "restoring " + std::to_string(total) + " files");
    RestoreEngine engine(ctx_, provider_,
                         {.destination = [&root](const SnapshotFile& f) -> Result<std::string> {
                            std::string dest = DestinationUnder<P>(root, f.sourcePath);
                            // Checked before anything is fetched: a refused file is never written anywhere.
                            if (!InsideRoot<P>(root, dest)) return Fail("path traversal blocked: " + f.sourcePath);
                            return dest;
                          },
                          .staging_dir = r_.stagingDir,
                          .resume = &state});
    auto done = engine.Run(files, [&](size_t i, PlacedFile&& o) { Apply(files[i], i, total, std::move(o)); });
    if (done && *done) return true;
    if (!done) log::Warn("restore failed", "error", done.error());
    Cancelled();
    return false;
  }

 private:
  void Apply(const SnapshotFile& f, size_t i, int64_t total, PlacedFile o) {
    for (const std::string& w : o.warnings) log::Warn("restored file metadata", "warning", w);
    switch (o.kind) {
      case PlacedFile::Restored:
      case PlacedFile::Resumed:
        for (std::string& w : o.warnings) r_.warnings.push_back(std::move(w));
        ++r_.filesRestored;
        r_.bytesRestored += f.size;
        Report(static_cast<int64_t>(i) + 1, total,
               (o.kind == PlacedFile::Resumed ? "skipped (resumed): " : "restored: ") + f.sourcePath);
        break;
      case PlacedFile::Failed:
        LogFailure(f, o);
        if (o.step == PlacedFile::Content) r_.warnings.push_back(o.error + ": " + f.sourcePath);
        ++r_.filesFailed;
        r_.failedFiles.push_back(f.sourcePath);
        break;
      case PlacedFile::Refused:
        r_.warnings.push_back(std::move(o.error));
        ++r_.filesFailed;
        break;
      case PlacedFile::Cancelled:
        break;
    }
  }

  static void LogFailure(const SnapshotFile& f, const PlacedFile& o) {
    switch (o.step) {
      case PlacedFile::Folder:
        log::Warn("failed to create target dir", "target", o.folder, "error", o.error);
        break;
      case PlacedFile::Staging:
        log::Warn("failed to create staging file", "file", f.sourcePath, "error", o.error);
        break;
      case PlacedFile::Download:
        log::Warn("failed to download file", "backupPath", f.backupPath, "error", o.error);
        break;
      case PlacedFile::Content:
        log::Warn("restored file does not match the manifest", "backupPath", f.backupPath, "error", o.error);
        break;
      case PlacedFile::Move:
        log::Warn("failed to move file to target", "target", o.path, "error", o.error);
        break;
    }
  }

  void Report(int64_t i, int64_t total, const std::string& msg) {
    if (progress_) progress_("restoring", i, total, msg);
  }

  const Context& ctx_;
  storage::BackupProvider& provider_;
  const RestoreProgressFunc& progress_;
  RestoreResult& r_;
};

}  // namespace

std::vector<SnapshotFile> FilterFiles(std::vector<SnapshotFile> files, const std::vector<std::string>& selected) {
  if (selected.empty()) return files;
  std::erase_if(files, [&](const SnapshotFile& f) {
    return std::none_of(selected.begin(), selected.end(),
                        [&](const std::string& s) { return f.sourcePath.starts_with(s); });
  });
  return files;
}

Result<Snapshot> DownloadManifest(const Context& ctx, storage::BackupProvider& provider,
                                  const std::string& snapshot_id) {
  return FetchManifest(ctx, provider, snapshot_id, {.download = "download manifest", .decode = "decode manifest"});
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
  if (restore.Cancelled()) return {r, Error()};

  auto snap = DownloadManifest(ctx, *provider, snapshot_id);
  if (!snap) {
    r.status = "failed";
    return {r, Error::Wrap("download manifest", snap.error())};
  }

  const std::vector<std::string> none;
  const std::vector<std::string>& selected = selected_paths ? *selected_paths : none;
  // The whole restore point: the files the snapshot stored and those it carried from older ones.
  std::vector<SnapshotFile> files = FilterFiles(RestorePointFiles(std::move(*snap)), selected);
  if (files.empty()) {
    r.status = "completed";
    if (!selected.empty()) r.warnings.push_back("no files matched the selected paths");
    return {r, Error()};
  }

  auto staging = RestoreStagingDir(snapshot_id, target_dir, selected_paths);
  if (!staging) {
    r.status = "failed";
    return {r, Error::Wrap("resolve staging dir", staging.error())};
  }
  // The staging folders (which hold the resume state) and the default restore
  // root have fixed names in the shared temporary directory: made for this
  // account alone, and refused when someone else planted them.
  if (auto e = fs::MkdirPrivateBelow(fs::TempDir(), *staging); !e.ok()) {
    r.status = "failed";
    return {r, Error::Wrap("create staging dir", e)};
  }
  if (target_dir.empty()) {
    if (auto e = fs::MkdirPrivateBelow(fs::TempDir(), DefaultRestoreRoot()); !e.ok()) {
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

  const bool ran = restore.Run(files, RestoreRoot(target_dir), state);
  if (ran && !restore.Cancelled()) {
    if (r.filesFailed == 0 && r.filesRestored > 0)
      r.status = "completed";
    else
      r.status = r.filesRestored > 0 ? "partial" : "failed";
  }

  // The staging folder stays only while it holds something to resume: a
  // finished restore, or one that put nothing in place, leaves none behind.
  if (r.status == "completed" || state.completedFiles.empty()) {
    if (auto err = fs::RemoveAll(r.stagingDir); !err.ok()) {
      log::Warn("failed to clean up staging dir", "dir", r.stagingDir, "error", err);
    } else {
      // The snapshot's folder too, unless a restore of it to another target still resumes there.
      std::error_code ec;
      std::filesystem::remove(fs::FsPath(P::Dir(r.stagingDir)), ec);
      r.stagingDir.clear();
    }
  }
  return {r, Error()};
}

}  // namespace kb::backup
