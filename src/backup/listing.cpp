/*
 * Finds the snapshots in a storage provider, reads their manifests and removes old or aborted
 * ones. Reading runs from ListSnapshotDirs through ForEachManifest and ReadManifest into a decode
 * callback, so ListSnapshots can keep whole snapshots while ScanSnapshots keeps references, uses
 * of other snapshots' objects and one file set to compare with. Retention builds on such a scan:
 * NeededBy gathers what the staying snapshots use, and DeleteOldestSnapshots spares those objects.
 * An unreadable manifest or a failed delete is collected without ending the pass, while a
 * cancelled context ends the deletion.
 */
#include "backup/listing.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "backup/errors.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/os/scoped_path.h"
#include "core/path.h"
#include "core/text/strings.h"

namespace kb::backup {
namespace {

// Reads one manifest through a temporary file that is always removed,
// handing `decode` a reader that streams it: a manifest of any size takes
// about one read window of memory besides what `decode` keeps.
Error ReadManifest(const Context& ctx, storage::BackupProvider* provider, const std::string& key,
                   const std::function<Error(json::Reader& r)>& decode) {
  auto tmp = fs::CreateTemp("", "snapshot-manifest-*.json");
  if (!tmp) {
    Error err = Error::Wrap("failed to create temp manifest", tmp.error());
    log::Plain("[backup] snapshot manifest temp file failed: " + err.Message());
    return err;
  }
  // Declared before the file handle, so it is destroyed after it, on the early returns as well.
  fs::ScopedPath remove(*tmp);
  if (auto e = provider->Download(ctx, key, *tmp); !e.ok()) {
    Error err = Error::Wrap("failed to download manifest " + key, e);
    log::Plain("[backup] snapshot manifest download failed: " + key + ": " + err.Message());
    return err;
  }
  // Closed before the file goes: a file still open cannot be removed on Windows.
  auto close = [](std::FILE* file) { std::fclose(file); };
  std::unique_ptr<std::FILE, decltype(close)> f(fs::OpenFile(*tmp, "rb"), close);
  if (!f) {
    Error err = Error::New("failed to open manifest " + *tmp + ": " + std::strerror(errno));
    log::Plain("[backup] snapshot manifest open failed: " + key + ": " + err.Message());
    return err;
  }
  json::Reader r([&](char* buf, size_t n) -> Result<size_t> {
    size_t got = std::fread(buf, 1, n, f.get());
    // fread returns 0 both at the end of the file and on failure. The error flag tells them apart,
    // so a failed read is not passed on as a normal end.
    if (got == 0 && std::ferror(f.get())) return Fail("failed to read manifest " + *tmp);
    return got;
  });
  if (auto e = decode(r); !e.ok()) {
    Error err = Error::Wrap("failed to decode manifest " + key, e);
    log::Plain("[backup] snapshot manifest decode failed: " + key + ": " + err.Message());
    return err;
  }
  return Error();
}

// Reads every manifest under "snapshots", in identifier order, handing each
// to `decode`, which keeps what it needs of it; manifests that cannot be
// read or decoded are collected in `errs`. False when the storage could not
// be listed (its error is in `errs`).
bool ForEachManifest(const Context& ctx, storage::BackupProvider* provider, std::vector<Error>& errs,
                     const std::function<Error(const std::string& id, json::Reader& r)>& decode,
                     bool newest_first = false) {
  auto dirs = ListSnapshotDirs(ctx, *provider);
  if (!dirs) {
    errs.push_back(dirs.error());
    return false;
  }
  if (newest_first) std::reverse(dirs->begin(), dirs->end());  // identifiers begin with their time
  for (const auto& dir : *dirs) {
    // A folder without a manifest is no snapshot and no error either: it is what an interrupted
    // job or deletion leaves behind.
    if (!dir.manifest) continue;
    auto err =
        ReadManifest(ctx, provider, SnapshotManifestKey(dir.id), [&](json::Reader& r) { return decode(dir.id, r); });
    // One bad manifest does not hide the others; the caller finds its error in `errs` even though
    // the result is true.
    if (!err.ok()) errs.push_back(err);
  }
  return true;
}

}  // namespace

// Returns the snapshots oldest first. The value and the error can both be set: with three
// manifests of which one is damaged, the caller gets two snapshots and the error of the third.
Partial<std::vector<Snapshot>> ListSnapshots(const Context& ctx, storage::BackupProvider* provider) {
  if (!provider) return {{}, Error::New("backup provider is required")};
  std::vector<Snapshot> snaps;
  std::vector<Error> errs;
  auto decode = [&](const std::string&, json::Reader& r) {
    auto snap = DecodeSnapshotManifest(r);
    if (!snap) return snap.error();
    snaps.push_back(std::move(*snap));
    return Error();
  };
  if (!ForEachManifest(ctx, provider, errs, decode)) {
    return {{}, errs.front()};
  }
  std::stable_sort(snaps.begin(), snaps.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.timestamp < b.timestamp; });
  if (snaps.empty() && !errs.empty()) return {{}, Join(errs)};
  return {std::move(snaps), Join(errs)};
}

// The key is cleaned first, so spellings that clean to the same path share a hash. Different keys
// may collide, so equal hashes do not prove equal keys.
uint64_t KeyHash(std::string_view key) { return std::hash<std::string>{}(path::Posix::Clean(key)); }

// Gives the identifier of the snapshot whose folder holds the object: "snapshots/s1/path_0/a"
// gives "s1". A key outside the snapshot root gives an empty string, which SnapshotUses::Add takes
// as nothing to record.
std::string HolderOf(std::string_view key) {
  const std::string clean = path::Posix::Clean(key);
  const std::string root = std::string(kSnapshotRoot) + "/";
  if (!clean.starts_with(root)) return {};
  std::string_view rest = std::string_view(clean).substr(root.size());
  return std::string(rest.substr(0, rest.find('/')));
}

void SnapshotUses::Add(std::string_view own_id, const std::string& key) {
  std::string holder = HolderOf(key);
  // Objects in the snapshot's own folder need no record, since they are dropped together with it.
  // Only objects held by another snapshot can be lost when that one goes.
  if (holder.empty() || holder == own_id) return;
  if (std::find(holders.begin(), holders.end(), holder) == holders.end()) holders.push_back(std::move(holder));
  keys.push_back(KeyHash(key));
}

void References::Add(const SnapshotUses& uses) {
  holders.insert(uses.holders.begin(), uses.holders.end());
  keys.insert(uses.keys.begin(), uses.keys.end());
}

bool IsFileSnapshotID(std::string_view id) { return id.starts_with("snapshot-"); }

// Makes one pass over all manifests and gathers what a job needs: the list of snapshots, the
// foreign objects each one uses, and the files of the newest file snapshot as the base. Entries
// are handled as they stream in, so the full file set is built only for manifests that may become
// the base.
StoredSnapshots ScanSnapshots(const Context& ctx, storage::BackupProvider* provider) {
  StoredSnapshots out;
  if (!provider) {
    out.err = Error::New("backup provider is required");
    return out;
  }
  std::vector<Error> errs;
  Time base_time;
  std::string base_second;  // the time part of the base's identifier
  // Manifests are read newest first, so the restore point the job compares
  // with is usually the first one built; an older one is built only when its
  // identifier's second could hold a newer timestamp.
  auto second_of = [](const std::string& id) {
    // Cuts the identifier after its time, which has a fixed width, so comparing the pieces as text
    // orders them by time.
    return id.substr(0, std::string_view("snapshot-yyyymmddThhmmssZ").size());
  };
  bool listed = ForEachManifest(
      ctx, provider, errs,
      [&](const std::string& id, json::Reader& r) {
        Snapshot head;
        SnapshotUses uses;
        // With a base from 09:30:05, an identifier from 09:30:04 is skipped, while another from
        // 09:30:05 is still built, because its timestamp may be later within that second.
        const bool candidate = IsFileSnapshotID(id) && (out.baseID.empty() || second_of(id) >= base_second);
        HeldFiles files;
        auto err = ScanSnapshotManifest(r, head, [&](SnapshotFile&& f, bool carried) {
          // Uses are recorded for every manifest, base candidate or not, since retention has to
          // know the needs of all snapshots.
          if (carried) uses.Add(id, f.backupPath);
          if (!candidate) return;
          files.Add(std::move(f));
        });
        // A manifest that fails midway leaves no trace: its partial uses and files are local and
        // vanish here, and its error makes the scan incomplete.
        if (!err.ok()) return err;
        out.all.push_back(SnapshotRef{head.id, head.timestamp});
        uses.keys.shrink_to_fit();
        out.uses[head.id] = std::move(uses);
        // The comparison is strict, so of two equal timestamps the one read first stays the base.
        if (candidate && (out.baseID.empty() || base_time < head.timestamp)) {
          // Sealed before it is handed over, because Find works only on sorted entries.
          files.Seal();
          out.held = std::move(files);
          out.baseID = head.id;
          base_time = head.timestamp;
          base_second = second_of(id);
        }
        return Error();
      },
      true);
  std::stable_sort(out.all.begin(), out.all.end(),
                   [](const SnapshotRef& a, const SnapshotRef& b) { return a.timestamp < b.timestamp; });
  // An empty store counts as listed, but one where every manifest failed does not, so damaged
  // storage is not mistaken for having no snapshots. One failure among several leaves this true
  // and only clears `complete`.
  out.listed = listed && (!out.all.empty() || errs.empty());
  out.complete = listed && errs.empty();
  out.err = Join(errs);
  return out;
}

References StoredSnapshots::NeededBy(const std::vector<SnapshotRef>& staying) const {
  References refs;
  // Passed on because a manifest that could not be read may use objects that no recorded use
  // mentions.
  refs.complete = complete;
  for (const auto& ref : staying) {
    if (auto it = uses.find(ref.id); it != uses.end()) refs.Add(it->second);
  }
  return refs;
}

// Lists the folders under the snapshot root and notes for each whether it has a manifest. If any
// of the listing calls fails, the whole call fails, so the result is never a silent part of the
// folders.
Result<std::vector<SnapshotDir>> ListSnapshotDirs(const Context& ctx, storage::BackupProvider& provider) {
  const std::string root = std::string(kSnapshotRoot) + "/";
  auto children = provider.ListChildren(ctx, root);
  if (!children) return Fail(children.error());
  std::vector<SnapshotDir> dirs;
  for (const auto& child : *children) {
    // An empty name makes the length wrap around, which substr clamps to an empty view; the check
    // below then skips it. A name without a trailing slash is an object lying directly under the
    // root and is skipped too.
    std::string_view id = std::string_view(child).substr(0, child.size() - 1);
    if (!child.ends_with('/') || id.empty() || id == "." || id == "..") continue;
    // The manifest alone: a folder may hold thousands of objects.
    const std::string manifest = SnapshotManifestKey(std::string(id));
    auto found = provider.List(ctx, manifest);
    if (!found) return Fail(found.error());
    // Needs an exact match: a longer key that merely begins with the manifest's key does not
    // count.
    dirs.push_back(SnapshotDir{std::string(id), std::find(found->begin(), found->end(), manifest) != found->end()});
  }
  return dirs;
}

// Returns the keys as the provider spells them, ready for Delete. The provider must not be null,
// as this is not checked here.
Result<std::vector<std::string>> ListSnapshotPrefixItems(const Context& ctx, storage::BackupProvider* provider,
                                                         const std::string& id) {
  // Checked before any key is built, because callers delete whatever this returns.
  if (!ValidSnapshotID(id)) return Fail("invalid snapshot id " + str::Quote(id));
  std::string prefix = SnapshotPrefix(id);
  // The trailing slash keeps "s1" from also matching the objects of "s10".
  auto keys = provider->List(ctx, prefix + "/");
  if (!keys) return Fail(keys.error());
  std::vector<std::string> out;
  for (auto& k : *keys) {
    std::string clean = path::Posix::Clean(k);
    // Tests the cleaned form, so a key that only looks as if it lay under the prefix is left out
    // of a deletion.
    if (clean == prefix || clean.starts_with(prefix + "/")) out.push_back(std::move(k));
  }
  return out;
}

void CleanupSnapshotPrefix(storage::BackupProvider* provider, const std::string& id) {
  // The job's context has ended by now; the clean-up must still run.
  const Context ctx = Context::Background();
  auto keys = ListSnapshotPrefixItems(ctx, provider, id);
  if (!keys) {
    log::Error("failed to list aborted snapshot for cleanup", "snapshotId", id, "error", keys.error());
    return;
  }
  for (const auto& k : *keys) {
    // A failed delete is logged and the loop goes on, so one stubborn object does not keep the
    // rest.
    if (auto e = provider->Delete(ctx, k); !e.ok())
      log::Error("failed to clean up aborted snapshot file", "item", k, "error", e);
  }
}

Error DeleteSnapshotContext(const Context& ctx, storage::BackupProvider* provider, int keep) {
  // Below 1 means no limit, so nothing is deleted and neither the context nor the provider is
  // looked at.
  if (keep < 1) return Error();
  if (ctx.Done()) return ErrBackupStopped();
  if (!provider) return Error::New("backup provider is required");
  StoredSnapshots stored = ScanSnapshots(ctx, provider);
  // Without a usable list there is no telling which snapshots are the oldest, so nothing is
  // deleted.
  if (!stored.listed) return stored.err;
  auto needed = [&](const std::vector<SnapshotRef>& staying) { return stored.NeededBy(staying); };
  Error err = DeleteOldestSnapshots(ctx, provider, stored.all, keep, nullptr, needed);
  // A stop is returned by itself, without the scan's errors joined to it.
  if (Is(err, ErrBackupStopped())) return err;
  return Join({stored.err, err});
}

// Expects `snaps` oldest first, since the excess is taken from the front. Errors are collected per
// snapshot and per object, while a cancelled context returns at once and leaves earlier deletions
// in place.
Error DeleteOldestSnapshots(const Context& ctx, storage::BackupProvider* provider,
                            const std::vector<SnapshotRef>& snaps, int keep,
                            const std::function<bool(const SnapshotRef&)>& spare,
                            const std::function<References(const std::vector<SnapshotRef>& staying)>& needed) {
  if (keep < 1 || snaps.size() <= static_cast<size_t>(keep)) return Error();
  std::vector<Error> errs;
  size_t excess = snaps.size() - static_cast<size_t>(keep);
  std::vector<const SnapshotRef*> dropped;
  std::vector<SnapshotRef> staying;
  for (size_t i = 0; i < snaps.size(); ++i) {
    // With 5 snapshots and keep = 3 the excess is 2, so positions 0 and 1 are up for removal. If 0
    // is spared, only 1 goes and four stay: no newer one is dropped in its place.
    if (i < excess && !(spare && spare(snaps[i]))) {
      dropped.push_back(&snaps[i]);
    } else {
      staying.push_back(snaps[i]);
    }
  }
  std::optional<References> refs;
  // Asked once, after the split is final and before the first delete, so the answer covers every
  // snapshot that stays, spared ones included.
  if (needed && !dropped.empty()) refs = needed(staying);
  for (const SnapshotRef* ref : dropped) {
    if (ctx.Done()) return ErrBackupStopped();
    const std::string& id = ref->id;
    auto keys = ListSnapshotPrefixItems(ctx, provider, id);
    if (!keys) {
      Error err = Error::Wrap("failed to list snapshot " + id, keys.error());
      log::Plain("[backup] snapshot list failed: " + id + ": " + err.Message());
      errs.push_back(err);
      // Without its list of keys this snapshot is left alone, and the next one is tried.
      continue;
    }
    // The manifest goes first: a snapshot is listed only while it is whole, so
    // a job killed (or a delete failing) half-way leaves objects without a
    // manifest, which a later job removes, never a listed snapshot missing files.
    std::stable_partition(keys->begin(), keys->end(), [](const std::string& k) { return IsManifestPath(k); });
    const bool holds = refs && refs->Holds(id);
    size_t kept = 0;
    for (const auto& k : *keys) {
      if (ctx.Done()) return ErrBackupStopped();
      // The manifest is exempt from this test: it goes even when other objects stay, so the
      // snapshot is no longer listed.
      if (holds && !IsManifestPath(k) && refs->Needs(k)) {
        ++kept;
        continue;
      }
      if (auto e = provider->Delete(ctx, k); !e.ok()) {
        Error err = Error::Wrap("failed to delete " + k, e);
        log::Plain("[backup] snapshot delete failed: " + k + ": " + err.Message());
        errs.push_back(err);
        // The manifest comes first in the list, so none of the files it describes has been deleted
        // yet. A failure on any other object only records the error and goes on.
        if (IsManifestPath(k)) break;  // still listed: keep it whole
      }
    }
    if (kept > 0) {
      log::Plain("[backup] snapshot " + id + " dropped by retention; " + std::to_string(kept) +
                 " of its objects stay for newer snapshots that use them");
    }
  }
  return Join(errs);
}

}  // namespace kb::backup
