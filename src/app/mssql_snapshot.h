// SQL Server backups as snapshots: one backup file per snapshot, stored under
// "snapshots/<id>/files/<file name>" beside the usual manifest, so listing,
// retention and the vault treat them like file snapshots. And the way back:
// a snapshot or a stored key fetched into a local staging folder.
#pragma once

#include <functional>
#include <string>

#include "backup/snapshot.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "storage/provider.h"

namespace kb::app {

// "mssql-<slug>-<unix seconds>-<8 hex digits>", the slug made from
// "<instance>-<database>": lower-cased, every character outside a-z and 0-9
// turned into "-", "-" trimmed from both ends, "db" when nothing is left.
std::string newMssqlSnapshotID(const std::string& instance, const std::string& database);

// Writes the manifest through a temporary file to snapshots/<id>/manifest.json.
Error uploadMssqlSnapshotManifest(const Context& ctx, storage::BackupProvider* provider, const std::string& id,
                                  Time timestamp, const std::vector<backup::SnapshotFile>& files, int64_t size);
// Reads snapshots/<id>/manifest.json; an empty id in it becomes `id`.
// "backup provider is required", "snapshotId is required",
// "invalid snapshot id "<id>"" or the failing step's error.
Result<backup::Snapshot> downloadMssqlSnapshotManifest(const Context& ctx, storage::BackupProvider* provider,
                                                       const std::string& id);
// Deletes every object of snapshot `id`, best effort (failures are logged).
// It cleans up after a failed upload, so no context of the command's stops it.
void cleanupMssqlSnapshot(storage::BackupProvider* provider, const std::string& id);

// A local file ready for the engine, and what removes it afterwards (empty
// when the file is the caller's own).
struct StagedArtifact {
  std::string path;
  std::function<void()> cleanup;
};

// The backup file to restore or verify: the snapshot's file when `snapshot_id`
// is set; else an existing absolute local path as it is; else `backup_file` as
// a storage key (a key inside "snapshots/<id>/" stands for that snapshot's
// file), downloaded into a fresh folder under `staging_dir`.
Result<StagedArtifact> resolveMSSQLBackupArtifact(const Context& ctx, storage::BackupProvider* provider,
                                                  const std::string& snapshot_id, const std::string& backup_file,
                                                  const std::string& staging_dir);
// Downloads the first file of SQL snapshot `snapshot_id` into a fresh folder.
Result<StagedArtifact> stageMSSQLSnapshotArtifact(const Context& ctx, storage::BackupProvider* provider,
                                                  const std::string& snapshot_id, const std::string& staging_dir);
// The snapshot a key "snapshots/<id>/..." belongs to ("\" read as "/"), or "".
std::string mssqlSnapshotIDFromArtifactPath(const std::string& key);

}  // namespace kb::app
