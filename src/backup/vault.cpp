#include "backup/vault.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "backup/listing.h"
#include "backup/manifest_fetch.h"
#include "backup/object_content.h"
#include "backup/snapshot.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/os/scoped_path.h"
#include "core/path.h"
#include "core/text/strings.h"
#include "core/time.h"
#include "storage/file_io.h"

namespace kb::backup {
namespace {

constexpr int kDefaultVaultRetention = 3;

// The absolute form of `p` with every existing symbolic link resolved, so two
// spellings of one folder compare equal.
std::string Resolved(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::weakly_canonical(std::filesystem::absolute(fs::FsPath(p), ec), ec);
  return ec ? path::Native::Clean(p) : path::Native::Clean(fs::FromFsPath(abs));
}

// Vault retention deletes whole snapshots under the vault folder: a vault
// that is, holds or sits inside the local backup folder would delete primary
// snapshots with them.
Error CheckApartFromPrimary(const std::string& vault_path, const storage::BackupProvider& primary) {
  const std::string folder = primary.LocalFolder();
  if (folder.empty()) return Error();
  std::string vault = Resolved(vault_path), backups = Resolved(folder);
  if (path::Native::Contains(vault, backups) || path::Native::Contains(backups, vault))
    return Error::New("vault path " + str::Quote(vault_path) + " overlaps the backup folder " + str::Quote(folder) +
                      ": it must be a separate folder");
  return Error();
}

// The snapshots of each vault folder that a sync of this process is copying
// or its retention is removing: the two never work on one snapshot at once.
// Retention deleting a copy that a sync has already found in part would leave
// the sync to write a manifest over objects that are gone; a sync starting on
// a snapshot that retention is half-way through deleting would do the same.
class SnapshotClaims {
 public:
  static SnapshotClaims& Get() {
    static auto* claims = new SnapshotClaims();
    return *claims;
  }
  // Waits while the snapshot is claimed (another sync of it, or its removal).
  void Claim(const std::pair<std::string, std::string>& key) {
    std::unique_lock lock(mu_);
    released_.wait(lock, [&] { return held_.count(key) == 0; });
    held_.insert(key);
  }
  bool TryClaim(const std::pair<std::string, std::string>& key) {
    std::lock_guard lock(mu_);
    return held_.insert(key).second;
  }
  void Release(const std::pair<std::string, std::string>& key) {
    {
      std::lock_guard lock(mu_);
      held_.erase(key);
    }
    released_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::set<std::pair<std::string, std::string>> held_;
};

// One claim on a snapshot of a vault folder, released when it goes out of
// scope. A sync waits for its claim; retention takes one only if it is free
// and leaves a claimed snapshot for a later run.
class SnapshotClaim {
 public:
  enum Mode { Wait, IfFree };
  SnapshotClaim(std::string vault, std::string id, Mode mode) : key_(std::move(vault), std::move(id)) {
    if (mode == Wait) {
      SnapshotClaims::Get().Claim(key_);
      held_ = true;
    } else {
      held_ = SnapshotClaims::Get().TryClaim(key_);
    }
  }
  ~SnapshotClaim() {
    if (held_) SnapshotClaims::Get().Release(key_);
  }
  SnapshotClaim(const SnapshotClaim&) = delete;
  SnapshotClaim& operator=(const SnapshotClaim&) = delete;
  bool Held() const { return held_; }

 private:
  std::pair<std::string, std::string> key_;
  bool held_ = false;
};

}  // namespace

Result<std::shared_ptr<VaultManager>> NewVaultManager(const std::string& vault_path, int retention_count, bool enabled,
                                                      std::shared_ptr<storage::BackupProvider> primary) {
  if (vault_path.empty()) return Fail("vault path is required");
  if (!primary) return Fail("primary provider is required");
  if (Error err = CheckApartFromPrimary(vault_path, *primary); !err.ok()) return Fail(err);
  std::string base = path::Native::Clean(vault_path);
  if (Error err = storage::MkdirAll(base); !err.ok()) return Fail(Error::Wrap("failed to create vault directory", err));
  VaultConfig config{vault_path, retention_count > 0 ? retention_count : kDefaultVaultRetention, enabled};
  return std::make_shared<VaultManager>(std::move(config), std::move(primary),
                                        std::make_shared<storage::LocalProvider>(base));
}

int64_t VaultManager::StoredBytes(const std::vector<std::string>& keys) const {
  int64_t total = 0;
  for (const auto& key : keys) {
    auto file = storage::ContainedPath(vault_->base_path, key);
    if (!file) continue;
    auto info = fs::Lstat(*file);
    if (info && info->type == fs::FileType::Regular) total += info->size;
  }
  return total;
}

namespace {

// Claims, in identifier order so that two syncs never wait on each other,
// the snapshots whose folders a sync writes or relies on: its own and the
// older ones holding the objects it carries.
class ClaimSet {
 public:
  ClaimSet(const std::string& vault, std::set<std::string> ids) {
    for (const auto& id : ids) claims_.push_back(std::make_unique<SnapshotClaim>(vault, id, SnapshotClaim::Wait));
  }

 private:
  std::vector<std::unique_ptr<SnapshotClaim>> claims_;
};

}  // namespace

Error VaultManager::CheckCopy(const Context& ctx, const SnapshotFile& f) const {
  auto got = StreamObject(*vault_, ctx, f, nullptr);
  if (!got) return got.error();
  return CheckStreamed(f, *got);
}

namespace {

// What a snapshot's manifest says of each object: copies already in the vault
// are checked against it, and the objects its carried files name (stored
// under older snapshots) are copied too, so the vault alone restores the tree.
struct ManifestIndex {
  std::unordered_map<std::string, SnapshotFile> entries;  // by cleaned key
  std::vector<std::string> carried_keys;
  std::set<std::string> holders;  // the older snapshots the carried objects sit under

  const SnapshotFile* Find(const std::string& key) const {
    auto it = entries.find(path::Posix::Clean(key));
    return it == entries.end() ? nullptr : &it->second;
  }
};

// An unreadable manifest leaves the index empty: copies are then not checked.
ManifestIndex IndexManifest(const std::string& manifest_path, const std::string& snapshot_id) {
  ManifestIndex index;
  auto text = fs::ReadFile(manifest_path);
  auto snap = text ? DecodeSnapshotManifest(*text) : Result<Snapshot>(Fail(text.error()));
  if (!snap) {
    log::Warn("vault sync: manifest could not be read, copies are not checked", "snapshotId", snapshot_id, "error",
              snap.error());
    return index;
  }
  for (SnapshotFile& f : snap->carried) {
    std::string key = f.backupPath;
    if (index.entries.try_emplace(path::Posix::Clean(key), std::move(f)).second) {
      if (std::string h = HolderOf(key); !h.empty() && h != snapshot_id) index.holders.insert(h);
      index.carried_keys.push_back(std::move(key));
    }
  }
  for (SnapshotFile& f : snap->files) {
    std::string key = path::Posix::Clean(f.backupPath);
    index.entries.try_emplace(std::move(key), std::move(f));
  }
  return index;
}

}  // namespace

std::set<std::string> VaultManager::PresentInVault(const Context& ctx, const std::string& snapshot_id,
                                                   const std::vector<std::string>& carried_keys) const {
  std::set<std::string> present;
  if (auto listed = ListSnapshotPrefixItems(ctx, vault_.get(), snapshot_id)) {
    present.insert(listed->begin(), listed->end());
  } else {
    log::Warn("vault: failed to list existing vault files, will re-download all", "prefix", SnapshotPrefix(snapshot_id),
              "error", listed.error());
  }
  for (const auto& key : carried_keys) {
    auto file = storage::ContainedPath(vault_->base_path, key);
    if (file && fs::Exists(*file)) present.insert(key);
  }
  return present;
}

Error VaultManager::CopyFromPrimary(const Context& ctx, const std::string& staging, const std::string& key,
                                    int64_t expected_size) {
  auto tmp = fs::CreateTemp(staging, "vault-sync-*");
  if (!tmp) return Error::Wrap("temp file for " + key, tmp.error());
  fs::ScopedPath remove_tmp(*tmp);
  if (Error err = storage::DownloadFile(ctx, *primary_, key, expected_size, *tmp); !err.ok()) {
    log::Warn("vault sync: failed to download from primary", "file", key, "error", err);
    return Error::Wrap("download " + key, err);
  }
  if (Error err = vault_->Upload(ctx, *tmp, key); !err.ok()) {
    log::Warn("vault sync: failed to upload to vault", "file", key, "error", err);
    return Error::Wrap("upload " + key + " to vault", err);
  }
  return Error();
}

Partial<std::optional<VaultSyncResult>> VaultManager::SyncSnapshot(const Context& ctx, const std::string& snapshot_id) {
  if (!ValidSnapshotID(snapshot_id))
    return {std::nullopt, Error::New("invalid snapshot id " + str::Quote(snapshot_id))};
  const std::string manifest_key = SnapshotManifestKey(snapshot_id);
  VaultSyncResult result;
  result.SnapshotID = snapshot_id;
  result.VaultPath = config_.VaultPath;

  // Objects pass through a folder only this account can read.
  auto staging = fs::MkdirPrivateTemp("", "vault-sync-*");
  if (!staging) return {std::nullopt, Error::Wrap("failed to create temp manifest", staging.error())};
  fs::ScopedPath remove_staging(*staging);
  auto manifest = fs::CreateTemp(*staging, "vault-manifest-*.json");
  if (!manifest) return {std::nullopt, Error::Wrap("failed to create temp manifest", manifest.error())};
  if (Error err = primary_->Download(ctx, manifest_key, *manifest); !err.ok())
    return {std::nullopt, Error::Wrap("failed to download manifest from primary", err)};
  ManifestIndex index = IndexManifest(*manifest, snapshot_id);

  // Vault retention leaves the snapshot and its holders alone while this sync
  // relies on them; all are claimed in one order, so two syncs never deadlock.
  index.holders.insert(snapshot_id);
  ClaimSet claims(vault_->base_path, std::move(index.holders));

  auto primary_keys = ListSnapshotPrefixItems(ctx, primary_.get(), snapshot_id);
  if (!primary_keys) return {std::nullopt, Error::Wrap("failed to list primary snapshot files", primary_keys.error())};
  std::vector<std::string> keys = std::move(*primary_keys);
  keys.insert(keys.end(), index.carried_keys.begin(), index.carried_keys.end());
  result.FileCount = static_cast<int>(keys.size());
  const std::set<std::string> present = PresentInVault(ctx, snapshot_id, index.carried_keys);

  std::vector<Error> noted;
  for (const auto& key : keys) {
    // The manifest goes last, once everything it names is in the vault.
    if (key == manifest_key) continue;
    const SnapshotFile* entry = index.Find(key);
    if (present.count(key)) {
      if (!entry) continue;
      Error damaged = CheckCopy(ctx, *entry);
      if (damaged.ok()) continue;
      // A damaged copy is copied again: a restore must not meet it once the primary copy is gone.
      log::Warn("vault sync: vault copy does not match the manifest, copying it again", "file", key, "error", damaged);
      ++result.Repaired;
    }
    // The manifest's size bounds the object's expansion: files over 2 GiB copy too.
    if (Error err = CopyFromPrimary(ctx, *staging, key, entry ? entry->size : storage::kUnknownSize); !err.ok())
      noted.push_back(err);
  }

  if (!noted.empty()) {
    // Without every object the snapshot must not look complete in the vault:
    // restores would trust it and vault retention would count it.
    result.TotalBytes = StoredBytes(keys);
    log::Warn("vault sync: manifest not written, snapshot incomplete in vault", "snapshotId", snapshot_id);
    return {result, Error::Wrap("vault sync completed with errors", Join(noted))};
  }
  if (Error err = vault_->Upload(ctx, *manifest, manifest_key); !err.ok()) {
    log::Warn("vault: manifest upload failed, cleaning up partial snapshot", "snapshotId", snapshot_id);
    // Only this snapshot's own objects: the carried ones may serve other vault
    // snapshots. Not under `ctx`, which may be what ended the upload.
    const Context cleanup = Context::Background();
    if (auto own = ListSnapshotPrefixItems(cleanup, vault_.get(), snapshot_id)) {
      for (const auto& key : *own) static_cast<void>(vault_->Delete(cleanup, key));  // best effort: clean-up
    }
    return {std::nullopt, Error::Wrap("vault sync failed at manifest upload", err)};
  }
  result.ManifestVerified = true;
  result.TotalBytes = StoredBytes(keys);
  log::Info("vault sync completed", "snapshotId", snapshot_id);
  return {result, Error()};
}

Error VaultManager::EnforceRetention(const Context& ctx) {
  StoredSnapshots stored = ScanSnapshots(ctx, vault_.get());
  if (!stored.listed) return stored.err;
  const std::vector<SnapshotRef>& snaps = stored.all;
  const size_t keep = static_cast<size_t>(config_.RetentionCount);
  std::vector<Error> noted;
  size_t excess = snaps.size() > keep ? snaps.size() - keep : 0;
  // What the snapshots that stay use of the dropped ones' folders.
  const References needed = stored.NeededBy(std::vector<SnapshotRef>(snaps.begin() + excess, snaps.end()));
  for (size_t i = 0; i < excess; ++i) {
    const std::string& id = snaps[i].id;
    SnapshotClaim claim(vault_->base_path, id, SnapshotClaim::IfFree);
    if (!claim.Held()) {
      log::Info("vault retention: snapshot is being copied, kept until a later run", "snapshotId", id);
      continue;
    }
    auto keys = ListSnapshotPrefixItems(ctx, vault_.get(), id);
    if (!keys) {
      noted.push_back(Error::Wrap("list snapshot " + id, keys.error()));
      continue;
    }
    // The manifest first: an interrupted deletion leaves no visible, partial snapshot.
    std::string manifest_key = SnapshotManifestKey(id);
    std::stable_partition(keys->begin(), keys->end(), [&](const std::string& k) { return k == manifest_key; });
    const bool holds = needed.Holds(id);
    for (const auto& key : *keys) {
      if (holds && key != manifest_key && needed.Needs(key)) continue;
      if (Error err = vault_->Delete(ctx, key); !err.ok()) noted.push_back(Error::Wrap("delete " + key, err));
    }
    log::Info("vault retention: deleted snapshot", "snapshotId", id);
  }
  if (keep > 0 && snaps.size() >= keep) RemoveAbandonedCopies(ctx, snaps[excess].timestamp, needed);
  return Join(noted);
}

void VaultManager::RemoveAbandonedCopies(const Context& ctx, Time oldest_kept, const References& needed) {
  auto dirs = ListSnapshotDirs(ctx, *vault_);
  if (!dirs) {
    log::Warn("vault: failed to list for abandoned copies", "error", dirs.error());
    return;
  }
  for (const auto& dir : *dirs) {
    if (dir.manifest || !ValidSnapshotID(dir.id)) continue;
    // Only a copy that could never be kept goes: its snapshot is gone from
    // the primary storage, or older than every snapshot the vault keeps.
    // Whatever the primary storage cannot tell for sure stays.
    auto primary_keys = ListSnapshotPrefixItems(ctx, primary_.get(), dir.id);
    if (!primary_keys) continue;
    const std::string manifest_key = SnapshotManifestKey(dir.id);
    bool in_primary = std::find(primary_keys->begin(), primary_keys->end(), manifest_key) != primary_keys->end();
    if (in_primary) {
      auto snap = FetchManifest(ctx, *primary_, dir.id);
      if (!snap || !(snap->timestamp < oldest_kept)) continue;
    }
    // Claimed only now, so a sync does not wait on the checks above; listed
    // again under the claim, as a sync that ended since may have completed it.
    SnapshotClaim claim(vault_->base_path, dir.id, SnapshotClaim::IfFree);
    if (!claim.Held()) continue;
    auto keys = ListSnapshotPrefixItems(ctx, vault_.get(), dir.id);
    if (!keys || std::find(keys->begin(), keys->end(), manifest_key) != keys->end()) continue;
    // A dropped snapshot's folder keeps the objects the vault's snapshots still use.
    const bool holds = needed.Holds(dir.id);
    size_t removed = 0;
    for (const auto& key : *keys) {
      if (holds && needed.Needs(key)) continue;
      removed += vault_->Delete(ctx, key).ok();
    }
    if (removed > 0)
      log::Info("vault: removed abandoned copy", "snapshotId", dir.id, "objects", static_cast<int64_t>(removed));
  }
}

Partial<std::optional<VaultSyncResult>> VaultManager::SyncAfterBackup(const Context& ctx,
                                                                      const std::string& snapshot_id) {
  auto [result, err] = SyncSnapshot(ctx, snapshot_id);
  if (!err.ok()) return {result, err};
  return {result, EnforceRetention(ctx)};
}

Partial<VaultStatus> VaultManager::GetStatus(const Context& ctx) {
  VaultStatus status;
  status.Enabled = config_.Enabled;
  status.VaultPath = config_.VaultPath;
  auto [snaps, list_err] = ListSnapshots(ctx, vault_.get());
  if (!list_err.ok() && snaps.empty()) return {status, list_err};
  status.SnapshotCount = static_cast<int>(snaps.size());
  status.FallbackReads = fallback_reads_->Count();
  if (!snaps.empty()) status.LastSyncAt = FormatUTC(snaps.back().timestamp, "%Y-%m-%dT%H:%M:%SZ");
  if (auto keys = vault_->List(ctx, std::string(kSnapshotRoot))) status.TotalSizeBytes = StoredBytes(*keys);
  return {status, Error()};
}

}  // namespace kb::backup
