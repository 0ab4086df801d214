// Finding snapshots by their manifests, deleting whole snapshots, and the
// count-based retention that keeps only the newest ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backup/collect.h"
#include "backup/snapshot.h"
#include "core/context.h"
#include "core/error.h"
#include "storage/provider.h"

namespace kb::backup {

// Every readable snapshot, oldest first, with the unreadable manifests
// reported together; an unreadable manifest skips only that snapshot.
std::pair<std::vector<Snapshot>, Error> ListSnapshots(storage::BackupProvider* provider);

// Deletes every snapshot but the newest `keep`; keep < 1 does nothing.
Error DeleteSnapshotContext(const Context& ctx, storage::BackupProvider* provider, int keep);

// A stored snapshot as retention sees it.
struct SnapshotRef {
  std::string id;
  Time timestamp;
};

// What a backup job needs of the stored snapshots, from one reading of the
// manifests: every snapshot, oldest first, and the files held by the newest
// `keep_newest` of them. Only one manifest is in memory at a time.
struct StoredSnapshots {
  std::vector<SnapshotRef> all;
  HeldFiles held;
  bool listed = false;  // false when the storage could not be listed or no manifest could be read
  Error err;            // the listing's problems, as ListSnapshots reports them
};
StoredSnapshots ScanSnapshots(storage::BackupProvider* provider, size_t keep_newest);

// Retention over a known list (oldest first): deletes all but the newest
// `keep`. A snapshot for which `spare` answers true stays (its identifier is
// logged). Cancellation ends it with ErrBackupStopped.
Error deleteOldestSnapshots(const Context& ctx, storage::BackupProvider* provider,
                            const std::vector<SnapshotRef>& snaps, int keep,
                            const std::function<bool(const SnapshotRef&)>& spare = nullptr);

// A folder under "snapshots/" and whether its manifest is stored.
struct SnapshotDir {
  std::string id;
  bool manifest = false;
};
// Every snapshot folder, in byte order of identifiers. A provider that lists
// one level at a time is asked once for the root and once per folder; any
// other is listed whole, once.
Result<std::vector<SnapshotDir>> listSnapshotDirs(storage::BackupProvider& provider);

// The keys under "snapshots/<id>/", as the provider returns them.
Result<std::vector<std::string>> listSnapshotPrefixItems(storage::BackupProvider* provider, const std::string& id);

// Deletes everything under a snapshot's prefix; failures are only logged.
void cleanupSnapshotPrefix(storage::BackupProvider* provider, const std::string& id);

}  // namespace kb::backup
