// Finding snapshots by their manifests, deleting whole snapshots, and the
// count-based retention that keeps only the newest ones.
#pragma once

#include <string>
#include <utility>
#include <vector>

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

// The keys under "snapshots/<id>/", as the provider returns them.
Result<std::vector<std::string>> listSnapshotPrefixItems(storage::BackupProvider* provider, const std::string& id);

// Deletes everything under a snapshot's prefix; failures are only logged.
void cleanupSnapshotPrefix(storage::BackupProvider* provider, const std::string& id);

}  // namespace kb::backup
