#include "backup/create.h"

#include <algorithm>
#include <mutex>

#include "backup/errors.h"
#include "backup/file_meta.h"
#include "backup/listing.h"
#include "core/log.h"
#include "core/ordered_parallel.h"
#include "core/os/fs.h"

namespace kb::backup {
namespace {

// What the manifest says of a stored file: the bytes as they were read.
struct Stored {
  int64_t size = 0;
  Time modTime;
  std::string sha256;  // empty when the provider cannot report it
  fs::FileInfo info;   // as found before the read: mode and attributes
};

Result<fs::FileInfo> RegularFile(const std::string& path) {
  auto info = fs::Lstat(path);
  if (!info) return info;
  if (info->type != fs::FileType::Regular) return Fail("file is no longer a regular file");
  return info;
}

// Stores one file as it is now, whatever changed since the walk. A file that
// changes while it is read is read once more; if it changes again, what was
// read is stored and described, with a warning: an active log file is backed
// up rather than left out every time.
Result<Stored> UploadCollected(const Context& ctx, storage::BackupProvider* provider, const BackupFile& f,
                               const std::string& key) {
  for (int attempt = 1;; ++attempt) {
    // The walk's look at the file serves the first attempt: a change since
    // then shows in the look after the read, and the next attempt looks anew.
    auto before =
        attempt == 1 && f.info.type == fs::FileType::Regular ? Result<fs::FileInfo>(f.info) : RegularFile(f.ReadPath());
    if (!before) return Fail(before.error());
    auto content = UploadSnapshotContent(ctx, provider, f.ReadPath(), key);
    if (!content && Is(content.error(), ErrBackupStopped())) return Fail(content.error());
    // Where the provider looked at the source as its end was read, that look serves.
    auto after = content && content->source ? Result<fs::FileInfo>(*content->source) : RegularFile(f.ReadPath());
    bool read_whole = !content || content->size < 0 || content->size == before->size;
    bool stable = after && after->size == before->size && after->mod_time == before->mod_time && read_whole;
    Stored stored{before->size, before->mod_time, content ? content->sha256 : "", *before};
    if (stable) return content ? Result<Stored>(stored) : Fail(content.error());
    if (attempt == 1) continue;
    if (!content) return Fail(content.error());
    if (content->size < 0) {
      // Without the provider's account of what it read, the stored copy cannot be described.
      if (auto d = provider->Delete(ctx, key); !d.ok()) {
        log::Plain("[backup] failed to remove changed file object: " + key + ": " + d.Message());
      }
      return Fail("file changed while it was read");
    }
    stored.size = content->size;
    log::Warn("file changed while it was read, stored as read", "file", f.sourcePath, "size", stored.size);
    return stored;
  }
}

// Keys are handed out in file order, as the uploads reach them (from several
// threads); each is taken into its manifest entry once the file is.
class SnapshotKeysInOrder {
 public:
  SnapshotKeysInOrder(const std::string& snapshot_id, const std::vector<BackupFile>& files)
      : files_(files), keys_(files.size()), next_(snapshot_id) {}
  std::string For(size_t i) {
    std::lock_guard lk(mu_);
    for (; keyed_ <= i; ++keyed_) keys_[keyed_] = next_.Next(files_[keyed_].snapshotPath);
    return keys_[i];
  }
  std::string Take(size_t i) {
    std::lock_guard lk(mu_);
    return std::move(keys_[i]);
  }

 private:
  const std::vector<BackupFile>& files_;
  std::mutex mu_;
  std::vector<std::string> keys_;
  size_t keyed_ = 0;
  SnapshotKeys next_;
};

SnapshotFile EntryOf(std::string source_path, std::string key, Stored stored) {
  SnapshotFile entry;
  entry.sourcePath = std::move(source_path);
  entry.backupPath = std::move(key);
  entry.size = stored.size;
  entry.modTime = stored.modTime;
  entry.sha256 = std::move(stored.sha256);
  RecordFileMeta(stored.info, entry);
  KeepExactName(entry);
  return entry;
}

// The entry goes into the manifest on disk, and into the snapshot's own list
// while that stays small enough for one answer.
Error AddToSnapshot(ManifestWriter& manifest, Snapshot& snap, size_t& manifest_bytes, SnapshotFile entry) {
  snap.size += entry.size;
  auto n = manifest.Add(entry);
  if (!n) return n.error();
  manifest_bytes += *n;
  if (snap.filesLeftOut > 0) {
    ++snap.filesLeftOut;
  } else if (manifest_bytes > kFilesKeptInMemory) {
    // The list could not go into one answer anyway: the manifest alone keeps it.
    snap.filesLeftOut = snap.files.size() + 1;
    std::vector<SnapshotFile>().swap(snap.files);
  } else {
    snap.files.push_back(std::move(entry));
  }
  return Error();
}

}  // namespace

Result<storage::UploadedContent> UploadSnapshotContent(const Context& ctx, storage::BackupProvider* provider,
                                                       const std::string& local_path, const std::string& key) {
  if (ctx.Done()) return Fail(ErrBackupStopped());
  // Nothing reads the snapshot's prefix before its manifest is written.
  auto content = provider->UploadDigest(ctx, local_path, key, storage::Placement::Unpublished);
  if (!content && (Is(content.error(), ErrCanceled()) || Is(content.error(), ErrDeadlineExceeded()))) {
    return Fail(ErrBackupStopped());
  }
  return content;
}

Error UploadSnapshotFile(const Context& ctx, storage::BackupProvider* provider, const std::string& local_path,
                         const std::string& key) {
  if (ctx.Done()) return ErrBackupStopped();
  Error err = provider->Upload(ctx, local_path, key);
  if (Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded())) return ErrBackupStopped();
  return err;
}

Partial<std::optional<Snapshot>> CreateSnapshotContext(
    const Context& ctx, storage::BackupProvider* provider, std::vector<BackupFile> files,
    const std::function<void(const std::string& snapshot_id)>& before_manifest, const JobProgressFunc& progress,
    FileFailures* failed, const CarriedFiles& carried) {
  if (!provider) return {std::nullopt, Error::New("backup provider is required")};
  if (files.empty() && carried.entries.empty()) return {std::nullopt, Error::New("no files provided for snapshot")};
  Snapshot snap;
  snap.id = NewSnapshotID();
  snap.timestamp = Time::Now();
  auto stopped = [&]() -> Partial<std::optional<Snapshot>> {
    CleanupSnapshotPrefix(provider, snap.id);
    return {std::nullopt, ErrBackupStopped()};
  };
  // The manifest grows on disk as files are stored.
  auto manifest = ManifestWriter::Create(snap.id, snap.timestamp);
  if (!manifest) return {std::nullopt, manifest.error()};
  size_t manifest_bytes = 0;
  for (const HeldFiles::Entry* c : carried.entries) {
    if (auto e = (*manifest)->AddCarried(carried.held->EntryOf(*c)); !e.ok()) return {std::nullopt, e};
    snap.carriedSize += c->size;
  }

  SnapshotKeysInOrder keys(snap.id, files);

  // Uploads run ahead on a few threads when the provider takes them; their
  // outcomes are taken in file order, so the manifest reads as a sequential run.
  const size_t threads = std::max(1, provider->UploadConcurrency());
  OrderedParallel<Result<Stored>> uploads(files.size(), threads, [&](size_t i) {
    return ctx.Done() ? Fail(ErrBackupStopped()) : UploadCollected(ctx, provider, files[i], keys.For(i));
  });
  auto stop_uploads = [&] {
    uploads.Stop();  // nothing may land after the clean-up
    return stopped();
  };

  std::vector<Error> errs;
  JobProgress done{"uploading", 0, static_cast<int64_t>(files.size())};
  for (const auto& f : files) done.bytesTotal += f.size;
  for (size_t i = 0; i < files.size(); ++i) {
    BackupFile& f = files[i];
    if (ctx.Done()) return stop_uploads();
    Result<Stored> o = uploads.Take(i);
    const Error err = o.ok() ? Error() : o.error();
    if (progress) {
      ++done.files;
      done.bytes += f.size;
      progress(done);
    }
    if (err.ok()) {
      SnapshotFile entry = EntryOf(std::move(f.sourcePath), keys.Take(i), std::move(*o));
      if (auto e = AddToSnapshot(**manifest, snap, manifest_bytes, std::move(entry)); !e.ok()) {
        uploads.Stop();
        CleanupSnapshotPrefix(provider, snap.id);
        return {std::nullopt, e};
      }
    } else {
      if (Is(err, ErrBackupStopped())) return stop_uploads();
      errs.push_back(Error::Wrap("failed to upload " + f.sourcePath, err));
      if (failed) failed->emplace_back(f.sourcePath, errs.back());
      log::Plain("[backup] upload failed: " + f.sourcePath + ": " + err.Message());
      static_cast<void>(keys.Take(i));  // no entry names it
    }
    // The workers are past this file: what the walk knew of it is no longer needed.
    f = BackupFile();
  }
  uploads.Stop();
  // Every upload failed: a snapshot of the rest would only hide the older copies.
  if (snap.FileCount() == 0 && (!errs.empty() || carried.entries.empty())) return {std::nullopt, Join(errs)};
  if (ctx.Done()) return stopped();
  if (before_manifest) {
    before_manifest(snap.id);
    if (ctx.Done()) return stopped();
  }

  auto path = (*manifest)->Finish(snap.size);
  if (!path) return {std::move(snap), path.error()};
  Error err = UploadSnapshotFile(ctx, provider, *path, SnapshotManifestKey(snap.id));
  static_cast<void>(fs::RemoveAll(*path));  // best effort: a temporary file of ours
  if (err.ok()) return {std::move(snap), Error()};
  if (Is(err, ErrBackupStopped())) return stopped();
  return {std::move(snap), Error::Wrap("failed to upload snapshot manifest", err)};
}

}  // namespace kb::backup
