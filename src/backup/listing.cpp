#include "backup/listing.h"

#include <algorithm>

#include "backup/errors.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"

namespace kb::backup {
namespace {

// Reads one manifest through a temporary file that is always removed.
Result<Snapshot> ReadManifest(storage::BackupProvider* provider, const std::string& key) {
  auto tmp = fs::CreateTemp("", "snapshot-manifest-*.json");
  if (!tmp) {
    Error err = Error::Wrap("failed to create temp manifest", tmp.error());
    log::Plain("[backup] snapshot manifest temp file failed: " + err.Message());
    return Fail(err);
  }
  struct Remove {
    std::string p;
    ~Remove() { fs::RemoveAll(p); }
  } remove{*tmp};
  if (auto e = provider->Download(key, *tmp)) {
    Error err = Error::Wrap("failed to download manifest " + key, e);
    log::Plain("[backup] snapshot manifest download failed: " + key + ": " + err.Message());
    return Fail(err);
  }
  auto text = fs::ReadFile(*tmp);
  if (!text) {
    Error err = Error::Wrap("failed to open manifest " + *tmp, text.error());
    log::Plain("[backup] snapshot manifest open failed: " + key + ": " + err.Message());
    return Fail(err);
  }
  auto snap = decodeSnapshotManifest(*text);
  if (!snap) {
    Error err = Error::Wrap("failed to decode manifest " + key, snap.error());
    log::Plain("[backup] snapshot manifest decode failed: " + key + ": " + err.Message());
    return Fail(err);
  }
  return snap;
}

}  // namespace

std::pair<std::vector<Snapshot>, Error> ListSnapshots(storage::BackupProvider* provider) {
  if (!provider) return {{}, Error::New("backup provider is required")};
  auto keys = provider->List(std::string(kSnapshotRoot));
  if (!keys) return {{}, keys.error()};
  std::vector<Snapshot> snaps;
  std::vector<Error> errs;
  for (const auto& key : *keys) {
    if (!isSnapshotManifestKey(key)) continue;
    auto snap = ReadManifest(provider, key);
    if (!snap) {
      errs.push_back(snap.error());
      continue;
    }
    snaps.push_back(std::move(*snap));
  }
  std::stable_sort(snaps.begin(), snaps.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.timestamp < b.timestamp; });
  if (snaps.empty() && !errs.empty()) return {{}, Join(errs)};
  return {std::move(snaps), Join(errs)};
}

Result<std::vector<std::string>> listSnapshotPrefixItems(storage::BackupProvider* provider, const std::string& id) {
  if (!ValidSnapshotID(id)) return Fail("invalid snapshot id " + str::Quote(id));
  std::string prefix = snapshotPrefix(id);
  auto keys = provider->List(prefix + "/");
  if (!keys) return Fail(keys.error());
  std::vector<std::string> out;
  for (auto& k : *keys) {
    std::string clean = path::Posix::Clean(k);
    if (clean == prefix || clean.starts_with(prefix + "/")) out.push_back(std::move(k));
  }
  return out;
}

void cleanupSnapshotPrefix(storage::BackupProvider* provider, const std::string& id) {
  auto keys = listSnapshotPrefixItems(provider, id);
  if (!keys) {
    log::Error("failed to list aborted snapshot for cleanup", "snapshotId", id, "error", keys.error());
    return;
  }
  for (const auto& k : *keys) {
    if (auto e = provider->Delete(k)) log::Error("failed to clean up aborted snapshot file", "item", k, "error", e);
  }
}

Error DeleteSnapshotContext(const Context& ctx, storage::BackupProvider* provider, int keep) {
  if (keep < 1) return Error();
  if (ctx.Done()) return ErrBackupStopped();
  auto [snaps, list_err] = ListSnapshots(provider);
  if (list_err && snaps.empty()) return list_err;
  if (snaps.size() <= static_cast<size_t>(keep)) return list_err;
  std::vector<Error> errs{list_err};
  size_t excess = snaps.size() - static_cast<size_t>(keep);
  for (size_t i = 0; i < excess; ++i) {
    if (ctx.Done()) return ErrBackupStopped();
    const std::string& id = snaps[i].id;
    auto keys = listSnapshotPrefixItems(provider, id);
    if (!keys) {
      Error err = Error::Wrap("failed to list snapshot " + id, keys.error());
      log::Plain("[backup] snapshot list failed: " + id + ": " + err.Message());
      errs.push_back(err);
      continue;
    }
    // The manifest goes first: a snapshot is listed only while it is whole, so
    // a job killed (or a delete failing) half-way leaves objects without a
    // manifest, which a later job removes, never a listed snapshot missing files.
    std::stable_partition(keys->begin(), keys->end(), [](const std::string& k) { return isManifestPath(k); });
    for (const auto& k : *keys) {
      if (ctx.Done()) return ErrBackupStopped();
      if (auto e = provider->Delete(k)) {
        Error err = Error::Wrap("failed to delete " + k, e);
        log::Plain("[backup] snapshot delete failed: " + k + ": " + err.Message());
        errs.push_back(err);
        if (isManifestPath(k)) break;  // still listed: keep it whole
      }
    }
  }
  return Join(errs);
}

}  // namespace kb::backup
