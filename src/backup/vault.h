// The local vault: a second copy of snapshots in a local or network folder,
// with exactly the storage layout of the primary storage. A sync copies one
// snapshot object by object from the primary storage, the manifest last, so a
// snapshot becomes visible in the vault only once all of it is there; the
// vault is then trimmed to its newest snapshots. Restores read through the
// vault first (its provider is handed out for that).
//
// Thread safety: a VaultManager holds only its settings and two providers, so
// any number of syncs, retention runs and status queries may run at once;
// they share the vault folder, and a key copied twice is simply written twice.
// Syncs record the copies they are making in a process-wide set (under its
// own lock), which retention consults before removing abandoned copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backup/listing.h"
#include "core/context.h"
#include "core/error.h"
#include "core/partial.h"
#include "core/text/json_record.h"
#include "core/time.h"
#include "storage/fallback.h"
#include "storage/local.h"
#include "storage/provider.h"

namespace kb::backup {

struct VaultConfig {
  std::string VaultPath;   // as configured
  int RetentionCount = 3;  // newest snapshots kept in the vault
  bool Enabled = false;
};

// What one sync did.
struct VaultSyncResult {
  std::string SnapshotID;
  std::string VaultPath;          // as configured
  int FileCount = 0;              // keys the snapshot uses in the primary storage, manifest included
  int64_t TotalBytes = 0;         // bytes the vault holds for the snapshot, as stored on disk
  bool ManifestVerified = false;  // the manifest was written into the vault
  int Repaired = 0;               // vault copies that did not match the manifest and were copied again

  static constexpr auto Fields() {
    using R = VaultSyncResult;
    return std::make_tuple(json::F("snapshotId", &R::SnapshotID), json::F("vaultPath", &R::VaultPath, json::kOmitEmpty),
                           json::F("fileCount", &R::FileCount), json::F("totalBytes", &R::TotalBytes),
                           json::F("manifestVerified", &R::ManifestVerified),
                           json::F("repaired", &R::Repaired, json::kOmitEmpty));
  }
};

struct VaultStatus {
  bool Enabled = false;
  std::string VaultPath;
  int SnapshotCount = 0;       // snapshots whose manifest the vault holds
  int64_t TotalSizeBytes = 0;  // everything under the vault's "snapshots" folder, as stored on disk
  std::string LastSyncAt;      // timestamp of the newest snapshot, RFC 3339 in whole seconds
  // Reads of restores and verifications that the vault could not serve and
  // the backup storage did, since the vault was set up in this process.
  int64_t FallbackReads = 0;

  static constexpr auto Fields() {
    using R = VaultStatus;
    return std::make_tuple(json::F("enabled", &R::Enabled), json::F("vaultPath", &R::VaultPath),
                           json::F("snapshotCount", &R::SnapshotCount), json::F("totalSizeBytes", &R::TotalSizeBytes),
                           json::F("lastSyncAt", &R::LastSyncAt, json::kOmitEmpty),
                           json::F("fallbackReads", &R::FallbackReads));
  }
};

class VaultManager {
 public:
  VaultManager(VaultConfig config, std::shared_ptr<storage::BackupProvider> primary,
               std::shared_ptr<storage::LocalProvider> vault)
      : config_(std::move(config)), primary_(std::move(primary)), vault_(std::move(vault)) {}

  // Copies snapshot `snapshot_id` from the primary storage into the vault:
  // every object of its restore point that the vault lacks or holds damaged
  // (not matching the manifest), then the manifest. Objects its carried files
  // use keep their keys under the older snapshots' folders. When objects fail, the
  // manifest is not written (the snapshot stays invisible in the vault) and
  // the result comes with "vault sync completed with errors: ...". Other
  // failures give no result: "invalid snapshot id ...", "failed to create
  // temp manifest: ...", "failed to download manifest from primary: ...",
  // "failed to list primary snapshot files: ...", "vault sync failed at
  // manifest upload: ..." (the snapshot's objects are then removed from the vault).
  Partial<std::optional<VaultSyncResult>> SyncSnapshot(const Context& ctx, const std::string& snapshot_id);
  // Deletes the oldest vault snapshots beyond RetentionCount, each manifest
  // first. Errors: "list snapshot <id>: ...", "delete <key>: ...", joined.
  // Once the vault holds RetentionCount snapshots, it also removes the
  // copies that syncs ended by a crash left without a manifest, when they
  // could never be kept (see RemoveAbandonedCopies); failures there are
  // only logged.
  Error EnforceRetention(const Context& ctx);
  // SyncSnapshot, then EnforceRetention when the sync had no error.
  Partial<std::optional<VaultSyncResult>> SyncAfterBackup(const Context& ctx, const std::string& snapshot_id);
  // Snapshot count, bytes stored and the newest snapshot's time; an error
  // only when the vault could not be listed at all.
  Partial<VaultStatus> GetStatus(const Context& ctx);

  const VaultConfig& Config() const { return config_; }
  // The vault's own provider, read first by restores and verifications.
  std::shared_ptr<storage::LocalProvider> VaultProvider() const { return vault_; }
  // Counts the reads that fall back to the backup storage: every reader over
  // the vault and the backup storage is given it, and the status reports it.
  const std::shared_ptr<storage::FallbackReadCounter>& ReadsFromPrimary() const { return fallback_reads_; }

 private:
  int64_t StoredBytes(const std::vector<std::string>& keys) const;
  // The keys of the snapshot's objects the vault already holds: its own
  // listed, and the carried ones found in place.
  std::set<std::string> PresentInVault(const Context& ctx, const std::string& snapshot_id,
                                       const std::vector<std::string>& carried_keys) const;
  // One object from the primary storage into the vault, through `staging`.
  Error CopyFromPrimary(const Context& ctx, const std::string& staging, const std::string& key, int64_t expected_size);
  // The vault's copy of `f` against its manifest entry (content digest, else size).
  Error CheckCopy(const Context& ctx, const SnapshotFile& f) const;
  // Removes every vault folder without a manifest whose snapshot the primary
  // storage no longer holds or holds with a timestamp before `oldest_kept`,
  // unless a sync of this process is copying it now, but for the objects
  // that the vault's snapshots use (`needed`). A sync ended by a crash
  // leaves such a copy, and no later sync would touch it again.
  void RemoveAbandonedCopies(const Context& ctx, Time oldest_kept, const References& needed);

  const VaultConfig config_;
  const std::shared_ptr<storage::BackupProvider> primary_;
  const std::shared_ptr<storage::LocalProvider> vault_;
  const std::shared_ptr<storage::FallbackReadCounter> fallback_reads_ =
      std::make_shared<storage::FallbackReadCounter>();
};

// A vault manager over the folder `vault_path` (created with its parents),
// keeping `retention_count` snapshots (3 when 0 or less). Errors: "vault path
// is required", "primary provider is required", "failed to create vault
// directory: ...", and "vault path <p> overlaps the backup folder <q>" when
// the primary storage is a local folder that equals, contains or lies inside
// the vault folder (vault retention would delete primary snapshots).
Result<std::shared_ptr<VaultManager>> NewVaultManager(const std::string& vault_path, int retention_count, bool enabled,
                                                      std::shared_ptr<storage::BackupProvider> primary);

}  // namespace kb::backup
