/*
 * Deletes what is left of snapshots that have no manifest and are older than kStaleSnapshotAge.
 * The age comes from the id itself, through SnapshotIDTime. Objects that the references still need
 * are kept, and failures are logged without ending the run, so one bad folder does not hold up the
 * others.
 */
#include "backup/stale_snapshots.h"

#include <map>
#include <optional>

#include "backup/listing.h"
#include "backup/snapshot.h"
#include "core/log.h"
#include "core/path.h"

namespace kb::backup {

std::optional<Time> SnapshotIDTime(std::string_view id) {
  // snapshot-20260101T000000Z-0a1b2c3d
  constexpr std::string_view kPrefix = "snapshot-";
  // The 17 characters are the 16 of the stamp and the dash after it; what follows the dash is not
  // checked.
  if (!id.starts_with(kPrefix) || id.size() < kPrefix.size() + 17) return std::nullopt;
  std::string_view s = id.substr(kPrefix.size(), 16);
  if (id[kPrefix.size() + 16] != '-') return std::nullopt;
  std::string rfc = std::string(s.substr(0, 4)) + "-" + std::string(s.substr(4, 2)) + "-" +
                    std::string(s.substr(6, 2)) + "T" + std::string(s.substr(9, 2)) + ":" +
                    std::string(s.substr(11, 2)) + ":" + std::string(s.substr(13, 2)) + "Z";
  // The substrings above pass over these two separators, so they are checked here; the digits are
  // left to ParseRFC3339.
  if (s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  auto t = ParseRFC3339(rfc);
  if (!t) return std::nullopt;
  return *t;
}

std::vector<std::string> RemoveStaleIncompleteSnapshots(const Context& ctx, storage::BackupProvider* provider, Time now,
                                                        const References& refs, const std::string& in_use) {
  std::vector<std::string> removed;
  if (!provider) return removed;
  auto dirs = ListSnapshotDirs(ctx, *provider);
  if (!dirs) {
    log::Plain("[backup] listing for incomplete snapshots failed: " + dirs.error().Message());
    return removed;
  }
  // Only the folders to remove are listed whole.
  for (const auto& [id, manifest] : *dirs) {
    if (manifest || id == in_use || ctx.Done()) continue;
    auto t = SnapshotIDTime(id);
    // A folder whose id holds no readable time has no known age and stays, as does one exactly at
    // the limit.
    if (!t || now - *t <= kStaleSnapshotAge) continue;
    auto keys = provider->List(ctx, SnapshotPrefix(id) + "/");
    if (!keys) {
      log::Plain("[backup] listing of incomplete snapshot " + id + " failed: " + keys.error().Message());
      continue;
    }
    if (keys->empty()) continue;  // an empty folder holds nothing to remove
    const bool holds = refs.Holds(id);
    int deleted = 0;
    size_t kept = 0;
    for (const auto& key : *keys) {
      if (holds && refs.Needs(key)) {
        ++kept;
        continue;
      }
      if (auto e = provider->Delete(ctx, key); !e.ok()) {
        log::Plain("[backup] failed to remove object of incomplete snapshot " + id + ": " + e.Message());
      } else {
        ++deleted;
      }
    }
    if (deleted == 0) continue;
    log::Plain("[backup] removed incomplete snapshot " + id + " (" + std::to_string(deleted) +
               " objects, no manifest)");
    // An id with objects kept for references is not reported as removed.
    if (kept == 0) removed.push_back(id);
  }
  return removed;
}

}  // namespace kb::backup
