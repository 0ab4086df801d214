#include "backup/restore_engine.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "backup/file_meta.h"
#include "backup/move_file.h"
#include "backup/object_content.h"
#include "core/log.h"
#include "core/ordered_parallel.h"
#include "core/os/fs.h"
#include "core/os/scoped_path.h"
#include "core/path.h"
#include "core/text/strings.h"
#include "storage/file_io.h"

namespace kb::backup {
namespace stdfs = std::filesystem;

using P = path::Native;

bool MatchesEntry(const SnapshotFile& f, const std::string& path) {
  auto info = fs::Lstat(path);
  if (!info || info->type != fs::FileType::Regular) return false;
  if (!f.sha256.empty()) {
    auto got = fs::FileSha256(path);
    return got && str::EqualFold(*got, f.sha256);
  }
  // A file system keeps times to its own precision (100 ns on NTFS): the
  // entry's time, cut to that, is what a restored file carries.
  const Duration behind = f.modTime - info->mod_time;
  return info->size == f.size && behind >= Duration(0) && behind < std::chrono::nanoseconds(100);
}

namespace {

PlacedFile FailedAt(PlacedFile::Step step, std::string error) {
  PlacedFile o;
  o.step = step;
  o.error = std::move(error);
  return o;
}

PlacedFile CancelledFile() {
  PlacedFile o;
  o.kind = PlacedFile::Cancelled;
  return o;
}

}  // namespace

struct RestoreEngine::Impl {
  const Context ctx;  // a copy: callers may pass a temporary
  storage::BackupProvider& provider;
  RestoreEngineOptions opt;
  fs::ScopedPath own_staging;  // made by the run and removed after it

  std::mutex dirs_mu;
  std::unordered_set<std::string> made_dirs;
  // Guards the resume state and its saving.
  std::mutex state_mu;
  static constexpr auto kSaveInterval = std::chrono::seconds(1);
  bool unsaved = false;
  std::chrono::steady_clock::time_point last_save = std::chrono::steady_clock::now();

  Impl(const Context& c, storage::BackupProvider& p, RestoreEngineOptions o) : ctx(c), provider(p), opt(std::move(o)) {}

  // Each save writes the whole state, so saving after every file would make a
  // large restore quadratic. Saves come at most once a second and when the run
  // ends; a crash loses at most that second, whose files are restored again.
  void SaveStateLocked(bool now) {
    if (!opt.resume || !unsaved) return;
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - last_save < kSaveInterval) return;
    if (Error err = SaveResumeState(opt.staging_dir, *opt.resume); !err.ok())
      log::Warn("failed to save resume state", "error", err);
    unsaved = false;
    last_save = t;
  }

  // Creates `dir` with its parents once per run; the folders made get the
  // configured mode.
  Error EnsureDir(const std::string& dir) {
    {
      std::lock_guard lk(dirs_mu);
      if (made_dirs.contains(dir)) return Error();
    }
    std::error_code ec;
    if (opt.folder_mode && fs::KeepsModes()) {
      // Topmost missing folder first, each given the mode as it is made.
      std::vector<std::string> missing;
      for (std::string d = dir; !d.empty() && !stdfs::exists(fs::FsPath(d), ec); d = P::Dir(d)) {
        missing.push_back(d);
        if (P::Dir(d) == d) break;
      }
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (stdfs::create_directory(fs::FsPath(*it), ec)) {
          if (Error err = fs::SetMode(*it, *opt.folder_mode); !err.ok()) return err;
        } else if (ec) {
          return Error::New(ec.message());
        }
      }
      if (!stdfs::is_directory(fs::FsPath(dir), ec)) return Error::New("not a directory");
    } else {
      stdfs::create_directories(fs::FsPath(dir), ec);
      if (ec) return Error::New(ec.message());
    }
    std::lock_guard lk(dirs_mu);
    made_dirs.insert(dir);
    return Error();
  }

  // Runs on a worker: puts one file in place, or says why not.
  PlacedFile RestoreOne(const SnapshotFile& f) {
    if (!ctx.Err().ok()) return CancelledFile();
    Result<std::string> destination = opt.destination(f);
    if (!destination) {
      PlacedFile o;
      o.kind = PlacedFile::Refused;
      o.error = destination.error().Message();
      return o;
    }
    const std::string& dest = *destination;
    if (opt.resume) {
      bool listed;
      {
        std::lock_guard lk(state_mu);
        listed = opt.resume->completedFiles.contains(f.backupPath);
      }
      if (listed) {
        // Another restore may have put other bytes there since.
        if (MatchesEntry(f, dest)) {
          PlacedFile o;
          o.kind = PlacedFile::Resumed;
          o.path = dest;
          o.size = f.size;
          return o;
        }
        std::lock_guard lk(state_mu);
        opt.resume->completedFiles.erase(f.backupPath);
        opt.resume->bytesRestored = std::max<int64_t>(0, opt.resume->bytesRestored - f.size);
        unsaved = true;
      }
    }
    std::string dir = P::Dir(dest);
    if (Error err = EnsureDir(dir); !err.ok()) {
      PlacedFile o = FailedAt(PlacedFile::Folder, err.Message());
      o.folder = dir;
      o.path = dest;
      return o;
    }
    // Beside the destination where asked (a recovery's targets span volumes
    // and its temporary directory may be a small RAM disk); the run's folder
    // where that cannot be made (a file system without permissions).
    std::string staging = opt.staging_dir;
    fs::ScopedPath beside;
    if (opt.stage_beside_destination) {
      if (auto made = fs::MkdirPrivateTemp(dir, ".kavrin-restore-*")) {
        beside = fs::ScopedPath(*made);
        staging = *made;
      }
    }
    PlacedFile o = PlaceStreamed(f, dest, staging);
    o.path = dest;
    if (o.kind != PlacedFile::Restored) return o;
    if (opt.resume) {
      std::lock_guard lk(state_mu);
      opt.resume->completedFiles[f.backupPath] = true;
      opt.resume->bytesRestored += f.size;
      unsaved = true;
      SaveStateLocked(false);
    }
    return o;
  }

  std::vector<std::string> TimeAndMode(const SnapshotFile& f, storage::ReplacementFile& out) {
    if (opt.keep_mode_and_attributes) return KeepTimeAndMode(f, out);
    std::vector<std::string> w;
    if (!f.modTime.IsZero())
      if (Error err = out.SetModTime(f.modTime); !err.ok())
        w.push_back("modification time not kept for " + f.sourcePath + ": " + err.Message());
    return w;
  }
  std::vector<std::string> TimeAndMode(const SnapshotFile& f, const std::string& path) {
    if (opt.keep_mode_and_attributes) return KeepTimeAndMode(f, path);
    std::vector<std::string> w;
    if (Error err = KeepModTime(f, path); !err.ok())
      w.push_back("modification time not kept for " + f.sourcePath + ": " + err.Message());
    return w;
  }

  // The content streams into a temporary in the private staging folder and is
  // checked on the way; the finished file is renamed into place.
  PlacedFile PlaceStreamed(const SnapshotFile& f, const std::string& dest, const std::string& staging_dir) {
    auto out = storage::ReplacementFile::Create(dest, staging_dir);
    if (!out) return FailedAt(PlacedFile::Staging, out.error().Message());
    auto got = StreamObjectInto(provider, ctx, f, **out);
    if (!ctx.Err().ok()) return CancelledFile();
    if (!got) return FailedAt(PlacedFile::Download, got.error().Message());
    // The digest alone: a manifest size taken before the file changed under
    // the backup must not keep its content from coming back.
    if (Error mismatch = CheckDigest(f, got->sha256); !mismatch.ok())
      return FailedAt(PlacedFile::Content, mismatch.Message());
    // Time and permission bits through the open handle, before it leaves the private folder.
    std::vector<std::string> warnings = TimeAndMode(f, **out);
    if (Error err = (*out)->Close(); !err.ok()) return FailedAt(PlacedFile::Download, err.Message());
    const std::string staged = (*out)->TempPath();
    return Place(f, staged, dest, got->size, std::move(warnings), [&] { return (*out)->Commit(); });
  }

  // Moves the checked copy at `staged` to `dest` through `rename`. Its time
  // and permission bits were set in the private folder (`warnings` tells how
  // that went; a rename keeps them); when only a copy can move it (another
  // volume), they are set again on the copy. Nothing lands once the run is
  // stopped.
  template <class Rename>
  PlacedFile Place(const SnapshotFile& f, const std::string& staged, const std::string& dest, int64_t size,
                   std::vector<std::string> warnings, Rename rename) {
    if (!ctx.Err().ok()) return CancelledFile();
    PlacedFile o;
    o.kind = PlacedFile::Restored;
    o.size = size;
    o.warnings = std::move(warnings);
    if (!rename().ok()) {
      if (Error err = MoveFile(staged, dest); !err.ok()) return FailedAt(PlacedFile::Move, err.Message());
      o.warnings = TimeAndMode(f, dest);
    }
    if (opt.keep_mode_and_attributes)
      for (std::string& w : KeepAttributes(f, dest)) o.warnings.push_back(std::move(w));
    return o;
  }
};

RestoreEngine::RestoreEngine(const Context& ctx, storage::BackupProvider& provider, RestoreEngineOptions options)
    : impl_(std::make_unique<Impl>(ctx, provider, std::move(options))) {}

RestoreEngine::~RestoreEngine() = default;

Result<bool> RestoreEngine::Run(const std::vector<SnapshotFile>& files,
                                const std::function<void(size_t, PlacedFile&&)>& take) {
  Impl& e = *impl_;
  if (e.opt.staging_dir.empty()) {
    auto made = fs::MkdirPrivateTemp("", "kavrin-restore-staging-*");
    if (!made) return Fail(Error::Wrap("create staging dir", made.error()));
    e.own_staging = fs::ScopedPath(*made);
    e.opt.staging_dir = *made;
  }
  struct SaveAtEnd {
    Impl& e;
    ~SaveAtEnd() {
      std::lock_guard lk(e.state_mu);
      e.SaveStateLocked(true);
    }
  } save_at_end{e};
  const auto threads = static_cast<size_t>(std::max(1, e.provider.DownloadConcurrency()));
  OrderedParallel<PlacedFile> work(files.size(), threads, [&](size_t i) { return e.RestoreOne(files[i]); });
  for (size_t i = 0; i < files.size(); ++i) {
    if (e.ctx.Err().ok()) {
      PlacedFile o = work.Take(i);
      if (o.kind != PlacedFile::Cancelled) {
        take(i, std::move(o));
        continue;
      }
      ++i;
    }
    // Files that workers put in place before the stop still count.
    work.Stop();
    for (size_t j = i, end = work.Claimed(); j < end; ++j) {
      auto done = work.TakeIfDone(j);
      if (done && done->kind != PlacedFile::Cancelled) take(j, std::move(*done));
    }
    return false;
  }
  return true;
}

}  // namespace kb::backup
