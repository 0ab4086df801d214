#include "backup/stale_snapshots.h"

#include <map>
#include <optional>

#include "backup/snapshot.h"
#include "core/log.h"
#include "core/path.h"

namespace kb::backup {

std::optional<Time> snapshotIDTime(std::string_view id) {
  // snapshot-20260101T000000Z-0a1b2c3d
  constexpr std::string_view kPrefix = "snapshot-";
  if (!id.starts_with(kPrefix) || id.size() < kPrefix.size() + 17) return std::nullopt;
  std::string_view s = id.substr(kPrefix.size(), 16);
  if (id[kPrefix.size() + 16] != '-') return std::nullopt;
  std::string rfc = std::string(s.substr(0, 4)) + "-" + std::string(s.substr(4, 2)) + "-" +
                    std::string(s.substr(6, 2)) + "T" + std::string(s.substr(9, 2)) + ":" +
                    std::string(s.substr(11, 2)) + ":" + std::string(s.substr(13, 2)) + "Z";
  if (s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  auto t = ParseRFC3339(rfc);
  if (!t) return std::nullopt;
  return *t;
}

std::vector<std::string> removeStaleIncompleteSnapshots(const Context& ctx, storage::BackupProvider* provider, Time now,
                                                        const std::string& in_use) {
  std::vector<std::string> removed;
  if (!provider) return removed;
  auto keys = provider->List(std::string(kSnapshotRoot));
  if (!keys) {
    log::Plain("[backup] listing for incomplete snapshots failed: " + keys.error().Message());
    return removed;
  }
  // Keys by snapshot identifier, and whether each has its manifest.
  struct Prefix {
    std::vector<std::string> keys;
    bool manifest = false;
  };
  std::map<std::string, Prefix> prefixes;
  const std::string root = std::string(kSnapshotRoot) + "/";
  for (const auto& key : *keys) {
    if (!key.starts_with(root)) continue;
    std::string_view rest = std::string_view(key).substr(root.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) continue;
    auto& p = prefixes[std::string(rest.substr(0, slash))];
    p.keys.push_back(key);
    if (rest.substr(slash + 1) == kManifestName) p.manifest = true;
  }
  for (const auto& [id, p] : prefixes) {
    if (p.manifest || id == in_use || ctx.Done()) continue;
    auto t = snapshotIDTime(id);
    if (!t || now - *t <= kStaleSnapshotAge) continue;
    int deleted = 0;
    for (const auto& key : p.keys) {
      if (auto e = provider->Delete(key)) {
        log::Plain("[backup] failed to remove object of incomplete snapshot " + id + ": " + e.Message());
      } else {
        ++deleted;
      }
    }
    log::Plain("[backup] removed incomplete snapshot " + id + " (" + std::to_string(deleted) +
               " objects, no manifest)");
    removed.push_back(id);
  }
  return removed;
}

}  // namespace kb::backup
