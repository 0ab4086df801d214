#include "backup/create.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backup/errors.h"
#include "backup/listing.h"
#include "core/fs.h"
#include "core/log.h"

namespace kb::backup {
namespace {

// The manifest records size and time as collected, so a file that changed
// since the walk would be stored with the wrong facts.
Error CheckUnchanged(const backupFile& f) {
  auto info = fs::Lstat(f.ReadPath());
  if (!info) return info.error();
  if (info->type != fs::FileType::Regular) return Error::New("file is no longer a regular file");
  if (info->size != f.size) {
    return Error::New("file changed since it was scanned: size " + std::to_string(info->size) + " bytes, was " +
                      std::to_string(f.size));
  }
  if (info->mod_time != f.modTime) {
    return Error::New("file changed since it was scanned: modified " + FormatRFC3339Nano(info->mod_time) + ", was " +
                      FormatRFC3339Nano(f.modTime));
  }
  return Error();
}

Error UploadCollected(const Context& ctx, storage::BackupProvider* provider, const backupFile& f,
                      const std::string& key) {
  if (auto e = CheckUnchanged(f)) return e;
  if (auto e = uploadSnapshotFile(ctx, provider, f.ReadPath(), key)) return e;
  if (auto e = CheckUnchanged(f)) {
    // The stored object may hold a torn copy; it is not in the manifest either way.
    if (auto d = provider->Delete(key)) {
      log::Plain("[backup] failed to remove changed file object: " + key + ": " + d.Message());
    }
    return e;
  }
  return Error();
}

// Runs the uploads on a few threads while the caller takes the outcomes in
// file order, so the manifest, the log and the errors read as a sequential
// run. Workers stay at most kAhead files ahead of the caller.
class ParallelUploads {
 public:
  static constexpr size_t kAhead = 64;

  ParallelUploads(const Context& ctx, storage::BackupProvider* provider, const std::vector<backupFile>& files,
                  const std::string& snapshot_id, size_t threads)
      : ctx_(ctx), provider_(provider), files_(files), id_(snapshot_id), ring_(kAhead) {
    for (size_t t = 0; t < threads; ++t) workers_.emplace_back([this] { Work(); });
  }
  ~ParallelUploads() { Stop(); }

  // The outcome of file `i`; files are taken in order.
  Error Take(size_t i) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ring_[i % kAhead].done; });
    Slot& s = ring_[i % kAhead];
    Error e = std::move(s.err);
    s = Slot();
    ++taken_;
    cv_.notify_all();
    return e;
  }

  // Ends the workers once their current upload is over.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
  }

 private:
  struct Slot {
    bool done = false;
    Error err;
  };

  void Work() {
    for (;;) {
      size_t i;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || next_ >= files_.size() || next_ < taken_ + kAhead; });
        if (stopping_ || next_ >= files_.size()) return;
        i = next_++;
      }
      const backupFile& f = files_[i];
      Error e = ctx_.Done() ? ErrBackupStopped()
                            : UploadCollected(ctx_, provider_, f, snapshotFileKey(id_, f.snapshotPath));
      {
        std::lock_guard lk(mu_);
        ring_[i % kAhead] = Slot{true, std::move(e)};
      }
      cv_.notify_all();
    }
  }

  const Context& ctx_;
  storage::BackupProvider* provider_;
  const std::vector<backupFile>& files_;
  const std::string id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> ring_;
  size_t next_ = 0, taken_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

Error uploadSnapshotFile(const Context& ctx, storage::BackupProvider* provider, const std::string& local_path,
                         const std::string& key) {
  if (ctx.Done()) return ErrBackupStopped();
  if (auto* cu = dynamic_cast<storage::ContextUploader*>(provider)) {
    Error err = cu->UploadContext(ctx, local_path, key);
    if (Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded())) return ErrBackupStopped();
    return err;
  }
  return provider->Upload(local_path, key);
}

std::pair<std::optional<Snapshot>, Error> CreateSnapshotContext(
    const Context& ctx, storage::BackupProvider* provider, const std::vector<backupFile>& files,
    const std::function<void(const std::string& snapshot_id)>& before_manifest, const JobProgressFunc& progress) {
  if (!provider) return {std::nullopt, Error::New("backup provider is required")};
  if (files.empty()) return {std::nullopt, Error::New("no files provided for snapshot")};
  Snapshot snap;
  snap.id = newSnapshotID();
  snap.timestamp = Time::Now();
  auto stopped = [&]() -> std::pair<std::optional<Snapshot>, Error> {
    cleanupSnapshotPrefix(provider, snap.id);
    return {std::nullopt, ErrBackupStopped()};
  };

  std::optional<ParallelUploads> parallel;
  if (auto* cu = dynamic_cast<storage::ConcurrentUploader*>(provider); cu && cu->UploadConcurrency() > 1) {
    parallel.emplace(ctx, provider, files, snap.id, std::min<size_t>(cu->UploadConcurrency(), files.size()));
  }
  auto stop_uploads = [&] {
    if (parallel) parallel->Stop();  // nothing may land after the clean-up
    return stopped();
  };

  std::vector<Error> errs;
  JobProgress done{"uploading", 0, static_cast<int64_t>(files.size())};
  for (const auto& f : files) done.bytesTotal += f.size;
  for (size_t i = 0; i < files.size(); ++i) {
    const backupFile& f = files[i];
    std::string key = snapshotFileKey(snap.id, f.snapshotPath);
    if (ctx.Done()) return stop_uploads();
    Error err = parallel ? parallel->Take(i) : UploadCollected(ctx, provider, f, key);
    if (progress) {
      ++done.files;
      done.bytes += f.size;
      progress(done);
    }
    if (!err) {
      snap.files.push_back(SnapshotFile{f.sourcePath, key, f.size, f.modTime});
      snap.size += f.size;
      continue;
    }
    if (Is(err, ErrBackupStopped())) return stop_uploads();
    errs.push_back(Error::Wrap("failed to upload " + f.sourcePath, err));
    log::Plain("[backup] upload failed: " + f.sourcePath + ": " + err.Message());
  }
  if (parallel) parallel->Stop();
  if (snap.files.empty()) return {std::nullopt, Join(errs)};
  if (ctx.Done()) return stopped();
  if (before_manifest) {
    before_manifest(snap.id);
    if (ctx.Done()) return stopped();
  }

  auto manifest = writeSnapshotManifest(snap);
  if (!manifest) return {std::move(snap), manifest.error()};
  Error err = uploadSnapshotFile(ctx, provider, *manifest, snapshotManifestKey(snap.id));
  fs::RemoveAll(*manifest);
  if (!err) return {std::move(snap), Error()};
  if (Is(err, ErrBackupStopped())) return stopped();
  return {std::move(snap), Error::Wrap("failed to upload snapshot manifest", err)};
}

}  // namespace kb::backup
