// Finding snapshots by their manifests, deleting whole snapshots, and the
// count-based retention that keeps only the newest ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backup/collect.h"
#include "backup/snapshot.h"
#include "core/context.h"
#include "core/error.h"
#include "core/partial.h"
#include "storage/provider.h"

namespace kb::backup {

// Every readable snapshot, oldest first, with the unreadable manifests
// reported together; an unreadable manifest skips only that snapshot.
Partial<std::vector<Snapshot>> ListSnapshots(const Context& ctx, storage::BackupProvider* provider);

// Deletes every snapshot but the newest `keep`, keeping the objects that the
// ones that stay still use; keep < 1 does nothing.
Error DeleteSnapshotContext(const Context& ctx, storage::BackupProvider* provider, int keep);

// A stored snapshot as retention sees it.
struct SnapshotRef {
  std::string id;
  Time timestamp;
};

// What a snapshot uses of other snapshots' prefixes: the objects its carried
// entries name. Hashes keep it small; a collision only keeps an object longer.
struct SnapshotUses {
  std::vector<std::string> holders;  // identifiers of the snapshots holding them
  std::vector<uint64_t> keys;        // hashes of their keys (KeyHash)
  void Add(std::string_view own_id, const std::string& key);
};
// The hash of a cleaned storage key.
uint64_t KeyHash(std::string_view key);
// The identifier of the snapshot whose prefix holds `key`
// ("snapshots/<id>/..." after "/"-cleaning), or empty.
std::string HolderOf(std::string_view key);

// The objects that a set of listed snapshots still needs from other prefixes.
// `complete` is false when some manifest could not be read: then nothing that
// might be needed is known, and nothing may be removed for want of a user.
struct References {
  std::unordered_set<std::string> holders;
  std::unordered_set<uint64_t> keys;
  bool complete = true;
  void Add(const SnapshotUses& uses);
  bool Holds(const std::string& id) const { return !complete || holders.contains(id); }
  bool Needs(const std::string& key) const { return !complete || keys.contains(KeyHash(key)); }
};

// What a backup job needs of the stored snapshots, from one reading of the
// manifests: every snapshot, oldest first, what each uses of the others, and
// the newest file snapshot's restore point, which the job compares its walk
// with. Only one manifest is in memory at a time.
struct StoredSnapshots {
  std::vector<SnapshotRef> all;
  std::unordered_map<std::string, SnapshotUses> uses;  // by identifier
  HeldFiles held;                                      // the newest file snapshot's restore point, by source path
  std::string baseID;                                  // that snapshot; empty when there is none
  bool listed = false;    // false when the storage could not be listed or no manifest could be read
  bool complete = false;  // every manifest listed was read
  Error err;              // the listing's problems, as ListSnapshots reports them

  // What the snapshots in `staying` use of other prefixes; complete only
  // when every manifest was read.
  References NeededBy(const std::vector<SnapshotRef>& staying) const;
};
StoredSnapshots ScanSnapshots(const Context& ctx, storage::BackupProvider* provider);

// True for the identifiers of file snapshots ("snapshot-..."); SQL Server and
// Hyper-V snapshots have other prefixes.
bool IsFileSnapshotID(std::string_view id);

// Retention over a known list (oldest first): drops all but the newest
// `keep`. A snapshot for which `spare` answers true stays (its identifier is
// logged). A dropped snapshot's manifest goes first; its objects follow,
// except those that `needed` (what the snapshots that stay use) still needs:
// they stay under its prefix, which is then listed no more. Without `needed`
// every object goes. Cancellation ends it with ErrBackupStopped.
Error DeleteOldestSnapshots(const Context& ctx, storage::BackupProvider* provider,
                            const std::vector<SnapshotRef>& snaps, int keep,
                            const std::function<bool(const SnapshotRef&)>& spare = nullptr,
                            const std::function<References(const std::vector<SnapshotRef>& staying)>& needed = nullptr);

// A folder under "snapshots/" and whether its manifest is stored.
struct SnapshotDir {
  std::string id;
  bool manifest = false;
};
// Every snapshot folder, in byte order of identifiers: the root's children,
// then one listing of each folder's manifest key.
Result<std::vector<SnapshotDir>> ListSnapshotDirs(const Context& ctx, storage::BackupProvider& provider);

// The keys under "snapshots/<id>/", as the provider returns them.
Result<std::vector<std::string>> ListSnapshotPrefixItems(const Context& ctx, storage::BackupProvider* provider,
                                                         const std::string& id);

// Deletes everything under a snapshot's prefix; failures are only logged.
// It cleans up after a stopped job, so no context of the job's stops it.
void CleanupSnapshotPrefix(storage::BackupProvider* provider, const std::string& id);

}  // namespace kb::backup
