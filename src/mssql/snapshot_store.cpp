/*
 * Moves SQL Server backups to and from backup storage. On the way out, a backup is written to a
 * temporary folder, uploaded as a single file, and then made a snapshot by its manifest. On the
 * way back, a snapshot id or a file reference is resolved, usually through the manifest, to one
 * stored key, which is downloaded into a private folder. The returned record owns that folder, so
 * the file lasts as long as the record does. Both manifest paths and caller-supplied keys are
 * cleaned before the provider is asked for them.
 */
#include "mssql/snapshot_store.h"

#include "backup/artifact_snapshot.h"
#include "backup/manifest_fetch.h"
#include "core/os/fs.h"
#include "core/path.h"
#include "core/text/strings.h"
#include "core/time.h"

namespace kb::mssql {
namespace {

constexpr std::string_view kArtifactPattern = "kavrin-mssql-artifact-*";

// A stored key as it may be fetched: "/"-separated, cleaned, and naming an
// object below the provider's root, never the root itself or a place above it.
Result<std::string> CleanArtifactKey(std::string_view raw) {
  // Backslashes turn into slashes before cleaning, so Windows-style climbing is seen too:
  // "a\..\..\b" cleans to "../b" and is refused below.
  std::string key = path::Posix::Clean(str::ReplaceAll(raw, "\\", "/"));
  // In a cleaned relative key a remaining ".." segment can only stand in front, so a prefix test
  // is enough, and a name such as "..old" still passes. The volume test catches "C:/x", which
  // POSIX rules take for a relative path.
  bool escapes = key.empty() || key == "." || key == ".." || key.starts_with("../") || path::Posix::IsAbs(key) ||
                 !path::Windows::VolumeName(key).empty();
  if (escapes) return Fail("invalid backup file key " + str::Quote(raw));
  return key;
}

// Downloads `key` into a fresh folder under `staging_dir`, under the key's
// base name. A backup's recorded size bounds what a stored object may expand
// to (a database backup may well pass 2 GiB); storage::kUnknownSize when none is known.
Result<StagedArtifact> DownloadArtifact(const Context& ctx, storage::BackupProvider& provider, const std::string& key,
                                        const std::string& staging_dir, int64_t expected_size) {
  auto dir = fs::MkdirPrivateTemp(staging_dir, kArtifactPattern);
  if (!dir) return Fail(dir.error());
  // The folder gets its owner before the download starts, so a failed download removes it together
  // with a partly written file.
  StagedArtifact staged{path::Native::Join(*dir, path::Posix::Base(key)), fs::ScopedPath(*dir)};
  if (auto e = storage::DownloadFile(ctx, provider, key, expected_size, staged.path); !e.ok()) return Fail(e);
  return staged;
}

}  // namespace

Result<DatabaseBackupOutcome> BackupDatabaseToStorage(
    const Context& ctx, storage::BackupProvider& provider, const std::string& staging_dir, const std::string& instance,
    const std::string& database, const std::function<Result<BackupResult>(const std::string& dir)>& run_backup) {
  auto dir = fs::MkdirPrivateTemp(staging_dir, "kavrin-mssql-*");
  if (!dir) return Fail(Error::Wrap("failed to create staging dir", dir.error()));
  // Runs after the upload as well as on early returns. A backup file written in this folder is
  // therefore gone when the caller gets the outcome, and its BackupFile is then a record, not a
  // path to open.
  fs::ScopedPath staging(*dir);

  auto result = run_backup(staging.Path());
  if (!result) return Fail(result.error());
  auto info = fs::Lstat(result->BackupFile);
  if (!info) return Fail(Error::Wrap("failed to stat MSSQL backup file", info.error()));

  // Declared after the staging guard and so destroyed before it.
  backup::ArtifactSnapshotWriter writer(provider, backup::NewArtifactSnapshotId("mssql", {instance, database}, "db"));
  auto file = writer.Add(ctx, result->BackupFile, path::Native::Base(result->BackupFile), *info);
  if (!file) return Fail(Error::Wrap("failed to upload MSSQL backup", file.error()));
  // Full precision, as file snapshots keep it: retention orders snapshots
  // taken within one second by their manifests' times.
  backup::Snapshot snap{.id = writer.Id(), .timestamp = Time::Now(), .files = {*file}, .size = file->size};
  // The manifest goes last, so no manifest is ever published for a file that failed to upload.
  if (auto e = writer.Publish(ctx, backup::EncodeSnapshotManifest(snap)); !e.ok())
    return Fail(Error::Wrap("failed to upload MSSQL manifest", e));
  return DatabaseBackupOutcome{std::move(*result), std::move(snap)};
}

Result<backup::Snapshot> DownloadMssqlSnapshotManifest(const Context& ctx, storage::BackupProvider* provider,
                                                       const std::string& id) {
  if (!provider) return Fail("backup provider is required");
  if (id.empty()) return Fail("snapshotId is required");
  // The id becomes part of a storage path, so it is checked before the fetch.
  if (!backup::ValidSnapshotID(id)) return Fail("invalid snapshot id " + str::Quote(id));
  auto snap = backup::FetchManifest(ctx, *provider, id);
  if (!snap) return Fail(snap.error());
  if (snap->id.empty()) snap->id = id;
  return *snap;
}

std::string MssqlSnapshotIDFromArtifactPath(const std::string& key) {
  // Cleaning first lets "./snapshots//abc/files/x.bak" still give "abc".
  std::string clean = path::Posix::Clean(str::ReplaceAll(key, "\\", "/"));
  if (!clean.starts_with("snapshots/")) return "";
  std::string rest = clean.substr(10);
  // Without a further slash find() returns npos and the whole rest is the id: "snapshots/abc"
  // gives "abc".
  return rest.substr(0, rest.find('/'));
}

Result<StagedArtifact> StageMSSQLSnapshotArtifact(const Context& ctx, storage::BackupProvider* provider,
                                                  const std::string& snapshot_id, const std::string& staging_dir) {
  if (!provider) return Fail("backup provider is required");
  auto snap = DownloadMssqlSnapshotManifest(ctx, provider, snapshot_id);
  if (!snap) return Fail(snap.error());
  if (snap->files.empty()) return Fail("snapshot " + snapshot_id + " has no backup files");
  // The manifest is stored data, so its path passes the same check as a key typed by a caller.
  auto key = CleanArtifactKey(snap->files.front().backupPath);
  if (!key) return Fail(key.error());
  return DownloadArtifact(ctx, *provider, *key, staging_dir, snap->files.front().size);
}

Result<StagedArtifact> ResolveMSSQLBackupArtifact(const Context& ctx, storage::BackupProvider* provider,
                                                  const std::string& snapshot_id, const std::string& backup_file,
                                                  const std::string& staging_dir) {
  if (!snapshot_id.empty()) return StageMSSQLSnapshotArtifact(ctx, provider, snapshot_id, staging_dir);
  std::string ref(str::TrimSpace(backup_file));
  if (ref.empty()) return Fail("backup file path is required");
  // The empty ScopedPath keeps the caller's own file from being deleted with the record. A
  // relative path is never tried locally but read as a key; an absolute one that does not exist
  // falls through and is refused by CleanArtifactKey.
  if (path::Native::IsAbs(ref) && fs::Exists(ref)) return StagedArtifact{ref, fs::ScopedPath()};
  if (!provider) return Fail("backup provider is required");
  auto key = CleanArtifactKey(ref);
  if (!key) return Fail(key.error());
  // Going through the manifest supplies the recorded size. The rest of the key is not used:
  // "snapshots/abc/manifest.json" also stages the backup file of "abc".
  if (std::string id = MssqlSnapshotIDFromArtifactPath(*key); !id.empty())
    return StageMSSQLSnapshotArtifact(ctx, provider, id, staging_dir);
  return DownloadArtifact(ctx, *provider, *key, staging_dir, storage::kUnknownSize);
}

}  // namespace kb::mssql
