// Turning collected files into a stored snapshot: file objects first, the
// manifest last, so a snapshot without a manifest is never listed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/collect.h"
#include "backup/snapshot.h"
#include "core/context.h"
#include "core/error.h"
#include "core/partial.h"
#include "storage/provider.h"

namespace kb::backup {

// Uploads the files (several at once when the provider takes concurrent
// uploads, their outcomes taken in file order) and then the manifest. A per-file failure
// leaves that file out; no snapshot comes back when none was uploaded or the
// job was stopped (the partial snapshot is then deleted). A snapshot with an
// error means the manifest could not be stored. `before_manifest`, when
// set, runs once the file objects are stored, just before the manifest, with
// the snapshot's identifier (the job stores its system state there).
// `progress` hears of each file's outcome, in file order. `failed`, when
// given, receives the source path and error of each file that could not be stored.
// The manifest is written to disk as files are stored. Once its entries pass
// kFilesKeptInMemory bytes, the returned snapshot keeps none of them in memory
// (`filesLeftOut` counts them): they could not go into one answer anyway.
// `carried` are the files the walk found unchanged: the manifest names them
// in "carriedFiles" with the objects older snapshots stored, and the returned
// snapshot counts them (carriedSize) without keeping them in memory. A
// snapshot is made when there is something to upload or to carry; when every
// upload failed, none is.
using FileFailures = std::vector<std::pair<std::string, Error>>;
inline constexpr size_t kFilesKeptInMemory = size_t{16} << 20;
Partial<std::optional<Snapshot>> CreateSnapshotContext(
    const Context& ctx, storage::BackupProvider* provider, std::vector<BackupFile> files,
    const std::function<void(const std::string& snapshot_id)>& before_manifest = nullptr,
    const JobProgressFunc& progress = {}, FileFailures* failed = nullptr, const CarriedFiles& carried = {});

// One upload of an object of a snapshot not yet published, reporting what
// was read when the provider can (else its size is kUnknownSize); a
// cancellation becomes ErrBackupStopped.
Result<storage::UploadedContent> UploadSnapshotContent(const Context& ctx, storage::BackupProvider* provider,
                                                       const std::string& local_path, const std::string& key);
// One upload; a cancellation becomes ErrBackupStopped.
Error UploadSnapshotFile(const Context& ctx, storage::BackupProvider* provider, const std::string& local_path,
                         const std::string& key);

}  // namespace kb::backup
