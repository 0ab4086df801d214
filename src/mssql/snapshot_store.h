// SQL Server backups as snapshots: one backup file per snapshot, stored under
// "snapshots/<id>/files/<file name>" beside a file snapshot's manifest, so
// listing, retention and the vault treat them like file snapshots. And the
// way back: a snapshot or a stored key fetched into a local staging folder.
#pragma once

#include <functional>
#include <string>

#include "backup/snapshot.h"
#include "core/context.h"
#include "core/error.h"
#include "core/os/scoped_path.h"
#include "mssql/records.h"
#include "storage/provider.h"

namespace kb::mssql {

struct DatabaseBackupOutcome {
  BackupResult backup;      // the engine's record
  backup::Snapshot stored;  // the snapshot holding its file
};

// Runs `run_backup` on a fresh private "kavrin-mssql-*" folder inside
// `staging_dir` (the system temporary directory when empty), then stores the
// backup file it names as a snapshot "mssql-<slug of instance-database, or
// db>-..." (backup::ArtifactSnapshotWriter: the file with its digest, then
// the manifest). The folder goes on every path; a snapshot whose upload fails
// or stops is deleted again. Errors: "failed to create staging dir: ...",
// `run_backup`'s error, "failed to stat MSSQL backup file: ...", "failed to
// upload MSSQL backup: ...", "failed to upload MSSQL manifest: ...".
Result<DatabaseBackupOutcome> BackupDatabaseToStorage(
    const Context& ctx, storage::BackupProvider& provider, const std::string& staging_dir, const std::string& instance,
    const std::string& database, const std::function<Result<BackupResult>(const std::string& dir)>& run_backup);

// Reads snapshots/<id>/manifest.json; an empty id in it becomes `id`.
// "backup provider is required", "snapshotId is required",
// "invalid snapshot id "<id>"" or the failing step's error.
Result<backup::Snapshot> DownloadMssqlSnapshotManifest(const Context& ctx, storage::BackupProvider* provider,
                                                       const std::string& id);

// A local file ready for the engine, and the folder of ours that holds it
// (removed with the record; empty when the file is the caller's own).
struct StagedArtifact {
  std::string path;
  fs::ScopedPath folder;
};

// The backup file to restore or verify: the snapshot's file when `snapshot_id`
// is set; else an existing absolute local path as it is; else `backup_file` as
// a storage key (a key inside "snapshots/<id>/" stands for that snapshot's
// file), downloaded into a fresh folder under `staging_dir`.
Result<StagedArtifact> ResolveMSSQLBackupArtifact(const Context& ctx, storage::BackupProvider* provider,
                                                  const std::string& snapshot_id, const std::string& backup_file,
                                                  const std::string& staging_dir);
// Downloads the first file of SQL snapshot `snapshot_id` into a fresh folder.
Result<StagedArtifact> StageMSSQLSnapshotArtifact(const Context& ctx, storage::BackupProvider* provider,
                                                  const std::string& snapshot_id, const std::string& staging_dir);
// The snapshot a key "snapshots/<id>/..." belongs to ("\" read as "/"), or "".
std::string MssqlSnapshotIDFromArtifactPath(const std::string& key);

}  // namespace kb::mssql
