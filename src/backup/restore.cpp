#include "backup/restore.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "backup/file_meta.h"
#include "backup/manifest_fetch.h"
#include "backup/move_file.h"
#include "backup/object_content.h"
#include "backup/restore_paths.h"
#include "backup/resume_state.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/ordered_parallel.h"
#include "core/path.h"
#include "storage/file_io.h"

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

// What became of one file; applied to the result in manifest order.
struct FileOutcome {
  enum Kind { Restored, Skipped, Failed, Blocked, Cancelled } kind = Failed;
  std::vector<std::string> warnings;
};

// Restores files on several threads when the provider serves concurrent
// downloads. Workers put files in place and record them in the resume state
// (under stateMu_); the calling thread takes their outcomes in manifest
// order, so counts, lists, warnings and progress read as a sequential run.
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
    size_t threads = 1;
    if (auto* cd = dynamic_cast<storage::ConcurrentDownloader*>(&provider_)) {
      threads = static_cast<size_t>(std::max(1, cd->DownloadConcurrency()));
    }
    streaming_ = dynamic_cast<storage::ContentDownloader*>(&provider_);
    OrderedParallel<FileOutcome> work(files.size(), threads,
                                      [&](size_t i) { return restoreOne(files[i], root, state); });
    for (size_t i = 0; i < files.size(); ++i) {
      if (!ctx_.Err()) {
        FileOutcome o = work.Take(i);
        if (o.kind != FileOutcome::Cancelled) {
          apply(files[i], i, total, std::move(o));
          continue;
        }
        ++i;
      }
      // Files that workers put in place before the stop still count.
      work.Stop();
      for (size_t j = i; auto done = work.TakeIfDone(j); ++j) apply(files[j], j, total, std::move(*done));
      cancelled();
      return false;
    }
    return true;
  }

 private:
  void apply(const SnapshotFile& f, size_t i, int64_t total, FileOutcome o) {
    for (std::string& w : o.warnings) r_.warnings.push_back(std::move(w));
    switch (o.kind) {
      case FileOutcome::Restored:
      case FileOutcome::Skipped:
        ++r_.filesRestored;
        r_.bytesRestored += f.size;
        report(static_cast<int64_t>(i) + 1, total,
               (o.kind == FileOutcome::Skipped ? "skipped (resumed): " : "restored: ") + f.sourcePath);
        break;
      case FileOutcome::Failed:
        ++r_.filesFailed;
        r_.failedFiles.push_back(f.sourcePath);
        break;
      case FileOutcome::Blocked:
        ++r_.filesFailed;
        break;
      case FileOutcome::Cancelled:
        break;
    }
  }

  // Each save writes the whole state, so saving after every file would make a
  // large restore quadratic. Saves come at most once a second and when the run
  // ends; a crash loses at most that second, whose files are restored again.
  void saveState(const ResumeState& state, bool now) {
    std::lock_guard lk(stateMu_);
    saveStateLocked(state, now);
  }
  void saveStateLocked(const ResumeState& state, bool now) {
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

  // Creates `dir` with its parents once per restore.
  Error ensureDir(const std::string& dir) {
    {
      std::lock_guard lk(dirsMu_);
      if (madeDirs_.contains(dir)) return Error();
    }
    std::error_code ec;
    stdfs::create_directories(fs::FsPath(dir), ec);
    if (ec) return Error::New(ec.message());
    std::lock_guard lk(dirsMu_);
    madeDirs_.insert(dir);
    return Error();
  }

  // Runs on a worker: puts one file in place, or says why not.
  FileOutcome restoreOne(const SnapshotFile& f, const std::string& root, ResumeState& state) {
    if (ctx_.Err()) return {FileOutcome::Cancelled, {}};
    std::string dest = destinationUnder<P>(root, f.sourcePath);
    bool listed;
    {
      std::lock_guard lk(stateMu_);
      listed = state.completedFiles.contains(f.backupPath);
    }
    if (listed) {
      if (inPlace(dest, f.size)) return {FileOutcome::Skipped, {}};
      std::lock_guard lk(stateMu_);
      state.completedFiles.erase(f.backupPath);
    }
    // Checked before anything is fetched: a refused file is never written anywhere.
    if (!insideRoot<P>(root, dest)) return {FileOutcome::Blocked, {"path traversal blocked: " + f.sourcePath}};
    std::string dir = P::Dir(dest);
    if (auto err = ensureDir(dir)) {
      log::Warn("failed to create target dir", "target", dir, "error", err);
      return {};
    }
    FileOutcome o = streaming_ ? placeStreamed(f, dest) : placeDownloaded(f, dest);
    if (o.kind != FileOutcome::Restored) return o;
    std::lock_guard lk(stateMu_);
    state.completedFiles[f.backupPath] = true;
    state.bytesRestored += f.size;
    unsaved_ = true;
    saveStateLocked(state, false);
    return o;
  }

  // The content streams into a temporary in the private staging folder and is
  // checked on the way; the finished file is renamed into place.
  FileOutcome placeStreamed(const SnapshotFile& f, const std::string& dest) {
    auto out = storage::ReplacementFile::Create(dest, r_.stagingDir);
    if (!out) {
      log::Warn("failed to create staging file", "file", f.sourcePath, "error", out.error());
      return {};
    }
    auto got = streamObjectInto(*streaming_, ctx_, f, **out);
    if (ctx_.Err()) return {FileOutcome::Cancelled, {}};
    if (!got) {
      log::Warn("failed to download file", "backupPath", f.backupPath, "error", got.error());
      return {};
    }
    // The digest alone: a manifest size taken before the file changed under
    // the backup must not keep its content from coming back.
    if (Error mismatch = checkDigest(f, got->sha256)) return contentMismatch(f, mismatch);
    // Time and permission bits through the open handle, before it leaves the private folder.
    std::vector<std::string> warnings = keepTimeAndMode(f, **out);
    if (Error err = (*out)->Close()) {
      log::Warn("failed to download file", "backupPath", f.backupPath, "error", err);
      return {};
    }
    const std::string staged = (*out)->temp_path();
    return place(f, staged, dest, std::move(warnings), [&] { return (*out)->Commit(); });
  }

  // For providers that only download to a file: the staging file is read
  // again for the content check.
  FileOutcome placeDownloaded(const SnapshotFile& f, const std::string& dest) {
    std::string staging = P::Join(r_.stagingDir, stagingFileName(f.backupPath));
    if (auto err = provider_.Download(f.backupPath, staging)) {
      log::Warn("failed to download file", "backupPath", f.backupPath, "error", err);
      removeQuietly(staging);  // a partial download is of no use to a later run
      return {};
    }
    if (ctx_.Err()) {
      removeQuietly(staging);
      return {FileOutcome::Cancelled, {}};
    }
    if (auto mismatch = checkContent(f, staging)) {
      removeQuietly(staging);
      return contentMismatch(f, mismatch);
    }
    FileOutcome o = place(f, staging, dest, keepTimeAndMode(f, staging), [&] { return fs::Rename(staging, dest); });
    if (o.kind != FileOutcome::Restored) removeQuietly(staging);
    return o;
  }

  FileOutcome contentMismatch(const SnapshotFile& f, const Error& err) {
    log::Warn("restored file does not match the manifest", "backupPath", f.backupPath, "error", err);
    return {FileOutcome::Failed, {err.Message() + ": " + f.sourcePath}};
  }

  // Moves the checked copy at `staged` to `dest` through `rename`. Its time
  // and permission bits were set in the private folder (`warnings` tells how
  // that went; a rename keeps them); when only a copy can move it (another
  // volume), they are set again on the copy. Nothing lands once the restore
  // is stopped.
  template <class Rename>
  FileOutcome place(const SnapshotFile& f, const std::string& staged, const std::string& dest,
                    std::vector<std::string> warnings, Rename rename) {
    FileOutcome o{FileOutcome::Restored, std::move(warnings)};
    if (ctx_.Err()) return {FileOutcome::Cancelled, {}};
    if (rename()) {
      if (auto err = moveFile(staged, dest)) {
        log::Warn("failed to move file to target", "staging", staged, "target", dest, "error", err);
        return {};
      }
      o.warnings = keepTimeAndMode(f, dest);
    }
    for (std::string& w : keepAttributes(f, dest)) o.warnings.push_back(std::move(w));
    for (const std::string& w : o.warnings) log::Warn("restored file metadata", "warning", w);
    return o;
  }

  const Context& ctx_;
  storage::BackupProvider& provider_;
  const RestoreProgressFunc& progress_;
  RestoreResult& r_;
  storage::ContentDownloader* streaming_ = nullptr;
  std::mutex dirsMu_;
  std::unordered_set<std::string> madeDirs_;
  // Guards the resume state and its saving.
  std::mutex stateMu_;
  static constexpr auto kSaveInterval = std::chrono::seconds(1);
  bool unsaved_ = false;
  std::chrono::steady_clock::time_point last_save_ = std::chrono::steady_clock::now();
};

}  // namespace

std::vector<SnapshotFile> filterFiles(std::vector<SnapshotFile> files, const std::vector<std::string>& selected) {
  if (selected.empty()) return files;
  std::erase_if(files, [&](const SnapshotFile& f) {
    return std::none_of(selected.begin(), selected.end(),
                        [&](const std::string& s) { return f.sourcePath.starts_with(s); });
  });
  return files;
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
  std::vector<SnapshotFile> files = filterFiles(RestorePointFiles(std::move(*snap)), selected);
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
