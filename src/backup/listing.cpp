#include "backup/listing.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "backup/errors.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"

namespace kb::backup {
namespace {

// Reads one manifest's text through a temporary file that is always removed.
Result<std::string> ReadManifestText(storage::BackupProvider* provider, const std::string& key) {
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
  return text;
}

// Reads every manifest under "snapshots", in identifier order, handing each
// text to `decode`, which keeps what it needs of it; manifests that cannot be
// read or decoded are collected in `errs`. False when the storage could not
// be listed (its error is in `errs`).
bool forEachManifest(storage::BackupProvider* provider, std::vector<Error>& errs,
                     const std::function<Error(std::string_view text)>& decode) {
  auto dirs = listSnapshotDirs(*provider);
  if (!dirs) {
    errs.push_back(dirs.error());
    return false;
  }
  for (const auto& dir : *dirs) {
    if (!dir.manifest) continue;
    const std::string key = snapshotManifestKey(dir.id);
    auto text = ReadManifestText(provider, key);
    if (!text) {
      errs.push_back(text.error());
      continue;
    }
    if (auto e = decode(*text)) {
      Error err = Error::Wrap("failed to decode manifest " + key, e);
      log::Plain("[backup] snapshot manifest decode failed: " + key + ": " + err.Message());
      errs.push_back(err);
    }
  }
  return true;
}

}  // namespace

std::pair<std::vector<Snapshot>, Error> ListSnapshots(storage::BackupProvider* provider) {
  if (!provider) return {{}, Error::New("backup provider is required")};
  std::vector<Snapshot> snaps;
  std::vector<Error> errs;
  auto decode = [&](std::string_view text) {
    auto snap = decodeSnapshotManifest(text);
    if (!snap) return snap.error();
    snaps.push_back(std::move(*snap));
    return Error();
  };
  if (!forEachManifest(provider, errs, decode)) {
    return {{}, errs.front()};
  }
  std::stable_sort(snaps.begin(), snaps.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.timestamp < b.timestamp; });
  if (snaps.empty() && !errs.empty()) return {{}, Join(errs)};
  return {std::move(snaps), Join(errs)};
}

StoredSnapshots ScanSnapshots(storage::BackupProvider* provider, size_t keep_newest) {
  StoredSnapshots out;
  if (!provider) {
    out.err = Error::New("backup provider is required");
    return out;
  }
  // What a job needs of a manifest's file: its path and what the walk compares.
  using Entries = std::vector<std::pair<std::string, HeldFile>>;
  // Keeps the copy from the newest snapshot when several hold a path.
  auto hold = [&out](Entries& entries, const Time& snap_time) {
    for (auto& [path, held] : entries) {
      held.snapshotTime = snap_time;
      // try_emplace leaves both arguments untouched when the path is there.
      auto [it, added] = out.held.try_emplace(std::move(path), std::move(held));
      if (!added && it->second.snapshotTime < snap_time) it->second = std::move(held);
    }
    Entries().swap(entries);
  };
  struct Kept {
    SnapshotRef ref;
    size_t order;
    Entries files;
  };
  // Newest last, in the order retention sorts: by time, then as listed.
  auto older = [](const Kept& a, const Kept& b) {
    return a.ref.timestamp != b.ref.timestamp ? a.ref.timestamp < b.ref.timestamp : a.order < b.order;
  };
  std::vector<Kept> newest;  // at most keep_newest, so memory follows what stays
  std::vector<Error> errs;
  size_t order = 0;
  // Each manifest is read entry by entry into compact records, so a large
  // one is never in memory twice over; its entries count only once the whole
  // manifest has decoded (a damaged one holds nothing).
  bool listed = forEachManifest(provider, errs, [&](std::string_view text) {
    Snapshot head;
    Entries files;
    auto err = scanSnapshotManifest(text, head, [&](SnapshotFile&& f, bool) {
      if (keep_newest == 0) return;
      files.emplace_back(std::move(f.sourcePath),
                         HeldFile{f.modTime, f.size, Time{}, std::move(f.mode), std::move(f.attributes)});
    });
    if (err) return err;
    out.all.push_back(SnapshotRef{head.id, head.timestamp});
    if (keep_newest == 0) return Error();
    if (keep_newest == SIZE_MAX) {  // everything stays: no need to know which is newest
      hold(files, head.timestamp);
      return Error();
    }
    files.shrink_to_fit();
    newest.push_back(Kept{out.all.back(), order++, std::move(files)});
    if (newest.size() > keep_newest) newest.erase(std::min_element(newest.begin(), newest.end(), older));
    return Error();
  });
  std::stable_sort(out.all.begin(), out.all.end(),
                   [](const SnapshotRef& a, const SnapshotRef& b) { return a.timestamp < b.timestamp; });
  for (auto& k : newest) hold(k.files, k.ref.timestamp);
  out.listed = listed && (!out.all.empty() || errs.empty());
  out.err = Join(errs);
  return out;
}

Result<std::vector<SnapshotDir>> listSnapshotDirs(storage::BackupProvider& provider) {
  const std::string root = std::string(kSnapshotRoot) + "/";
  auto usable = [](std::string_view id) { return !id.empty() && id != "." && id != ".."; };
  std::vector<SnapshotDir> dirs;
  if (!dynamic_cast<storage::ChildLister*>(&provider)) {
    auto keys = provider.List(std::string(kSnapshotRoot));
    if (!keys) return Fail(keys.error());
    std::map<std::string, bool, std::less<>> found;  // identifier -> manifest stored
    for (const auto& key : *keys) {
      if (!key.starts_with(root)) continue;
      std::string_view rest = std::string_view(key).substr(root.size());
      auto slash = rest.find('/');
      if (slash == std::string_view::npos || !usable(rest.substr(0, slash))) continue;
      bool& manifest = found[std::string(rest.substr(0, slash))];
      manifest = manifest || isSnapshotManifestKey(key);
    }
    for (auto& [id, manifest] : found) dirs.push_back(SnapshotDir{id, manifest});
    return dirs;
  }
  auto children = storage::ListChildren(provider, root);
  if (!children) return Fail(children.error());
  for (const auto& child : *children) {
    if (!child.ends_with('/') || !usable(std::string_view(child).substr(0, child.size() - 1))) continue;
    auto inside = storage::ListChildren(provider, root + child);
    if (!inside) return Fail(inside.error());
    bool manifest = std::binary_search(inside->begin(), inside->end(), std::string(kManifestName));
    dirs.push_back(SnapshotDir{child.substr(0, child.size() - 1), manifest});
  }
  return dirs;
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
  std::vector<SnapshotRef> refs;
  refs.reserve(snaps.size());
  for (const auto& s : snaps) refs.push_back(SnapshotRef{s.id, s.timestamp});
  Error err = deleteOldestSnapshots(ctx, provider, refs, keep);
  if (Is(err, ErrBackupStopped())) return err;
  return Join({list_err, err});
}

Error deleteOldestSnapshots(const Context& ctx, storage::BackupProvider* provider,
                            const std::vector<SnapshotRef>& snaps, int keep,
                            const std::function<bool(const SnapshotRef&)>& spare) {
  if (keep < 1 || snaps.size() <= static_cast<size_t>(keep)) return Error();
  std::vector<Error> errs;
  size_t excess = snaps.size() - static_cast<size_t>(keep);
  for (size_t i = 0; i < excess; ++i) {
    if (ctx.Done()) return ErrBackupStopped();
    const std::string& id = snaps[i].id;
    if (spare && spare(snaps[i])) continue;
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
