// Incomplete file snapshots: a helper killed during a backup leaves objects
// under "snapshots/<id>/" without a manifest, which no listing shows and no
// retention would ever remove. A later backup job removes them once they are
// old enough that no job can still be writing them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/listing.h"
#include "core/context.h"
#include "core/time.h"
#include "storage/provider.h"

namespace kb::backup {

// How old (by the time in its identifier) a snapshot without a manifest must
// be before it is removed: no backup job runs that long.
inline constexpr Duration kStaleSnapshotAge = std::chrono::hours(24);

// The time in a file snapshot identifier "snapshot-YYYYMMDDTHHMMSSZ-<hex>",
// or nothing for any other identifier (SQL Server and Hyper-V snapshots have
// other prefixes and are never touched).
std::optional<Time> SnapshotIDTime(std::string_view id);

// Removes every object under each file snapshot prefix that has no manifest
// and whose identifier's time lies more than kStaleSnapshotAge before `now`,
// except `in_use` (the running job's own) and the objects that listed
// snapshots still use (`refs`: a snapshot dropped by retention keeps those
// under its prefix). Logs each removal as "[backup] removed incomplete
// snapshot <id> (<n> objects, no manifest)"; listing and deletion failures
// are logged and leave the rest as it is. Returns the identifiers of the
// prefixes emptied.
std::vector<std::string> RemoveStaleIncompleteSnapshots(const Context& ctx, storage::BackupProvider* provider, Time now,
                                                        const References& refs, const std::string& in_use = "");

}  // namespace kb::backup
