/*
 * Stores a SQL Server backup's manifest in backup storage and brings a backup file back to local
 * disk. A restore enters at resolveMSSQLBackupArtifact, which picks between a snapshot, a local
 * file and a bare storage key. Snapshots go through the manifest to learn the file's key and size;
 * both storage routes then pass cleanArtifactKey before downloadArtifact fetches into a private
 * folder. The returned StagedArtifact carries the removal of that folder, which the caller has to
 * run when done with the file.
 */
#include "app/mssql_snapshot.h"

#include <cinttypes>
#include <cstdio>

#include "backup/manifest_fetch.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"

namespace kb::app {
namespace {

constexpr std::string_view kManifestPattern = "mssql-manifest-*.json";
constexpr std::string_view kArtifactPattern = "kavrin-mssql-artifact-*";

// A stored key as it may be fetched: "/"-separated, cleaned, and naming an
// object below the provider's root, never the root itself or a place above it.
Result<std::string> cleanArtifactKey(std::string_view raw) {
  // Cleaning comes before the checks so that a ".." in the middle of a key moves to the front:
  // "a\..\..\b" becomes "../b" and is refused, while "a/../b" becomes "b" and passes.
  std::string key = path::Posix::Clean(str::ReplaceAll(raw, "\\", "/"));
  // The Windows volume check runs on each platform, so "C:/x.bak" is refused even where it would
  // count as a relative path.
  bool escapes = key.empty() || key == "." || key == ".." || key.starts_with("../") || path::Posix::IsAbs(key) ||
                 !path::Windows::VolumeName(key).empty();
  if (escapes) return Fail("invalid backup file key " + str::Quote(raw));
  return key;
}

// Downloads `key` into a fresh folder under `staging_dir`, under the key's
// base name. A backup's recorded size bounds what a stored object may expand
// to (a database backup may well pass 2 GiB); storage::kUnknownSize when none is known.
Result<StagedArtifact> downloadArtifact(const Context& ctx, storage::BackupProvider& provider, const std::string& key,
                                        const std::string& staging_dir, int64_t expected_size) {
  auto dir = fs::MkdirPrivateTemp(staging_dir, kArtifactPattern);
  if (!dir) return Fail(dir.error());
  std::string local = path::Native::Join(*dir, path::Posix::Base(key));
  if (auto e = storage::DownloadFile(ctx, provider, key, expected_size, local); !e.ok()) {
    static_cast<void>(fs::RemoveAll(*dir));  // best effort: a temporary folder of ours
    return Fail(e);
  }
  // The folder's name is copied into the closure because the cleanup runs after this function has
  // returned. It removes the whole folder, not just the file.
  std::string owned = *dir;
  return StagedArtifact{local, [owned] {
                          if (auto e = fs::RemoveAll(owned); !e.ok())
                            log::Warn("failed to clean up staging dir", "dir", owned, "error", e);
                        }};
}

}  // namespace

std::string newMssqlSnapshotID(const std::string& instance, const std::string& database) {
  std::string lower = str::ToLower(str::TrimSpace(instance + "-" + database));
  std::string slug;
  // DecodeRune sets len to the bytes of the character at i, so a two-byte letter gives one "-".
  // Its first byte lies outside a-z and 0-9, which makes testing c alone enough. "SQL01\Prod" with
  // "Sales DB" gives "sql01-prod-sales-db".
  for (size_t i = 0, len = 1; i < lower.size(); i += len) {  // one "-" per character, not per byte
    char c = lower[i];
    str::DecodeRune(lower, i, len);
    slug += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '-';
  }
  size_t first = slug.find_first_not_of('-');
  // The npos test must come first, since substr throws on a start past the end. For "--a-b-",
  // first is 2 and the last kept index is 4, so three characters remain: "a-b".
  slug = first == std::string::npos ? "" : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.empty()) slug = "db";

  Time now = Time::Now();
  unsigned char random[4];
  char buf[64];
  // Without random bytes the identifier ends in the time in nanoseconds alone, in place of seconds
  // and hex digits, so a backup need not fail for this.
  if (!crypto::RandomBytes(random, sizeof random).ok()) {
    std::snprintf(buf, sizeof buf, "-%" PRId64, now.UnixNano());
    return "mssql-" + slug + buf;
  }
  std::snprintf(buf, sizeof buf, "-%" PRId64 "-", now.unix_sec);
  return "mssql-" + slug + buf + crypto::HexEncode(random, sizeof random);
}

Error uploadMssqlSnapshotManifest(const Context& ctx, storage::BackupProvider* provider, const std::string& id,
                                  Time timestamp, const std::vector<backup::SnapshotFile>& files, int64_t size) {
  backup::Snapshot snap{.id = id, .timestamp = timestamp, .files = files, .size = size};
  auto tmp = backup::writeSnapshotManifest(snap);
  if (!tmp) return tmp.error();
  // The error is held rather than returned at once, so the temporary manifest is removed after a
  // failed upload too.
  Error err = provider->Upload(ctx, *tmp, backup::snapshotManifestKey(id));
  static_cast<void>(fs::RemoveAll(*tmp));  // best effort: a temporary file of ours
  return err;
}

Result<backup::Snapshot> downloadMssqlSnapshotManifest(const Context& ctx, storage::BackupProvider* provider,
                                                       const std::string& id) {
  if (!provider) return Fail("backup provider is required");
  if (id.empty()) return Fail("snapshotId is required");
  if (!backup::ValidSnapshotID(id)) return Fail("invalid snapshot id " + str::Quote(id));
  auto snap = backup::fetchManifest(ctx, *provider, id, kManifestPattern);
  if (!snap) return Fail(snap.error());
  // Callers can then rely on the snapshot having an identifier, even if the stored manifest lacks
  // one.
  if (snap->id.empty()) snap->id = id;
  return *snap;
}

void cleanupMssqlSnapshot(storage::BackupProvider* provider, const std::string& id) {
  // The identifier forms the prefix of what gets deleted, so an invalid one must stop here, before
  // anything is listed.
  if (!provider || !backup::ValidSnapshotID(id)) return;
  const Context ctx = Context::Background();  // see the header: the clean-up must run
  // The trailing "/" keeps a longer identifier sharing this one's prefix out.
  auto keys = provider->List(ctx, backup::snapshotPrefix(id) + "/");
  if (!keys) {
    log::Warn("failed to list MSSQL snapshot for cleanup", "snapshotId", id, "error", keys.error());
    return;
  }
  // A failed delete is logged and the loop goes on, so one stuck object does not keep the others.
  for (const auto& key : *keys)
    if (auto e = provider->Delete(ctx, key); !e.ok())
      log::Warn("failed to delete MSSQL snapshot item", "item", key, "error", e);
}

std::string mssqlSnapshotIDFromArtifactPath(const std::string& key) {
  std::string clean = path::Posix::Clean(str::ReplaceAll(key, "\\", "/"));
  if (!clean.starts_with("snapshots/")) return "";
  // 10 is the length of "snapshots/". "snapshots/abc/files/x.bak" leaves "abc/files/x.bak" and
  // gives "abc"; with no further "/", the whole rest is the identifier.
  std::string rest = clean.substr(10);
  return rest.substr(0, rest.find('/'));
}

Result<StagedArtifact> stageMSSQLSnapshotArtifact(const Context& ctx, storage::BackupProvider* provider,
                                                  const std::string& snapshot_id, const std::string& staging_dir) {
  if (!provider) return Fail("backup provider is required");
  auto snap = downloadMssqlSnapshotManifest(ctx, provider, snapshot_id);
  if (!snap) return Fail(snap.error());
  if (snap->files.empty()) return Fail("snapshot " + snapshot_id + " has no backup files");
  // The path comes from a stored manifest, so it gets the same check as a key given by a command.
  auto key = cleanArtifactKey(snap->files.front().backupPath);
  if (!key) return Fail(key.error());
  return downloadArtifact(ctx, *provider, *key, staging_dir, snap->files.front().size);
}

Result<StagedArtifact> resolveMSSQLBackupArtifact(const Context& ctx, storage::BackupProvider* provider,
                                                  const std::string& snapshot_id, const std::string& backup_file,
                                                  const std::string& staging_dir) {
  // A snapshot identifier wins: backup_file is not looked at, even when both are given.
  if (!snapshot_id.empty()) return stageMSSQLSnapshotArtifact(ctx, provider, snapshot_id, staging_dir);
  std::string ref(str::TrimSpace(backup_file));
  if (ref.empty()) return Fail("backup file path is required");
  // The null cleanup marks the caller's own file, which must not be deleted; test it before
  // calling, as an empty std::function throws. An absolute path with no file there goes on and is
  // refused as a key.
  if (path::Native::IsAbs(ref) && fs::Exists(ref)) return StagedArtifact{ref, nullptr};
  if (!provider) return Fail("backup provider is required");
  auto key = cleanArtifactKey(ref);
  if (!key) return Fail(key.error());
  // Going through the manifest gives the download a recorded size as its limit. The file fetched
  // is the manifest's first, whatever file name the key had.
  if (std::string id = mssqlSnapshotIDFromArtifactPath(*key); !id.empty())
    return stageMSSQLSnapshotArtifact(ctx, provider, id, staging_dir);
  return downloadArtifact(ctx, *provider, *key, staging_dir, storage::kUnknownSize);
}

}  // namespace kb::app
