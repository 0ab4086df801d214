#include "backup/create.h"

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

std::pair<std::optional<Snapshot>, Error> CreateSnapshotContext(const Context& ctx, storage::BackupProvider* provider,
                                                                const std::vector<backupFile>& files) {
  if (!provider) return {std::nullopt, Error::New("backup provider is required")};
  if (files.empty()) return {std::nullopt, Error::New("no files provided for snapshot")};
  Snapshot snap;
  snap.id = newSnapshotID();
  snap.timestamp = Time::Now();
  auto stopped = [&]() -> std::pair<std::optional<Snapshot>, Error> {
    cleanupSnapshotPrefix(provider, snap.id);
    return {std::nullopt, ErrBackupStopped()};
  };

  std::vector<Error> errs;
  for (const auto& f : files) {
    if (ctx.Done()) return stopped();
    std::string key = snapshotFileKey(snap.id, f.snapshotPath);
    Error err = UploadCollected(ctx, provider, f, key);
    if (!err) {
      snap.files.push_back(SnapshotFile{f.sourcePath, key, f.size, f.modTime});
      snap.size += f.size;
      continue;
    }
    if (Is(err, ErrBackupStopped())) return stopped();
    errs.push_back(Error::Wrap("failed to upload " + f.sourcePath, err));
    log::Plain("[backup] upload failed: " + f.sourcePath + ": " + err.Message());
  }
  if (snap.files.empty()) return {std::nullopt, Join(errs)};
  if (ctx.Done()) return stopped();

  auto manifest = writeSnapshotManifest(snap);
  if (!manifest) return {std::move(snap), manifest.error()};
  Error err = uploadSnapshotFile(ctx, provider, *manifest, snapshotManifestKey(snap.id));
  fs::RemoveAll(*manifest);
  if (!err) return {std::move(snap), Error()};
  if (Is(err, ErrBackupStopped())) return stopped();
  return {std::move(snap), Error::Wrap("failed to upload snapshot manifest", err)};
}

}  // namespace kb::backup
