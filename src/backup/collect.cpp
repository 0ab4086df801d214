/*
 * Walks each configured path depth first and turns the regular files it finds into a list sorted
 * by snapshot path. One collector holds the files, the errors and the snapshot paths already used
 * for the whole run. The directory walk hands each regular file to Take, which carries it, leaves
 * it out or adds it. What cannot be read is noted and the walk goes on; only an ended context cuts
 * it short. The two volume helpers at the end work on strings alone, through the volume function
 * they are given.
 */
#include "backup/collect.h"

#include <algorithm>
#include <unordered_set>

#include "backup/errors.h"
#include "backup/file_meta.h"
#include "backup/snapshot.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/path.h"

namespace kb::backup {

bool ShouldIncludeFile(const Time& mod_time, const Time& since) { return since.IsZero() || mod_time > since; }

namespace {

using Native = path::Native;

// A root such as "/" or "C:\" already ends in a separator: "/" and "etc" must give "/etc", since a
// doubled separator would miss in the lookup of held files by source path.
std::string ChildPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && Native::IsSeparator(dir.back())) return dir + name;
  return dir + Native::kSeparator + name;
}

// State of one collection run.
class Collector {
 public:
  // The context and the options are kept by reference and must outlive the collector.
  Collector(const Context& ctx, const Time& since, const CollectOptions& opts)
      : ctx_(ctx), since_(since), opts_(opts) {}

  // Walks one configured directory; false when the context ended. `source` is
  // the directory's live path (the same as `dir` without a shadow copy).
  bool WalkDir(const std::string& dir, const std::string& source, const std::string& rel, size_t group) {
    auto entries = fs::ReadDir(dir);
    if (!entries) {
      errs_.push_back(Error::Wrap("walk error for " + dir, entries.error()));
      // The directory's live path stands for everything below it. The answer is still true, so the
      // siblings are walked.
      Unread(source);
      return true;
    }
    const bool shadowed = source != dir;
    for (const auto& e : *entries) {
      // Asked for each entry, so that one very large flat directory can be stopped too.
      if (ctx_.Done()) return false;
      std::string full = ChildPath(dir, e.name);
      std::string child_source = shadowed ? ChildPath(source, e.name) : full;
      std::string child_rel = rel.empty() ? e.name : rel + Native::kSeparator + e.name;
      if (e.type == fs::FileType::Directory) {
        if (!WalkDir(full, child_source, child_rel, group)) return false;
        continue;
      }
      // Links, junctions and special files are neither followed nor collected.
      if (e.type != fs::FileType::Regular) continue;
      auto info = fs::Lstat(full);
      if (!info) {
        errs_.push_back(Error::Wrap("failed to read info for " + full, info.error()));
        Unread(child_source);
        continue;
      }
      // An empty live path tells Take that the file was found at its live path.
      Take(full, shadowed ? child_source : std::string(), SnapshotPath(group, child_rel), *info);
    }
    return true;
  }

  void Take(const std::string& found, const std::string& live, std::string snap_path, const fs::FileInfo& info) {
    // The entry may have been replaced since the listing, and a configured path that is neither
    // file nor directory comes here unfiltered.
    if (info.type != fs::FileType::Regular) return;
    const std::string& source = live.empty() ? found : live;
    if (opts_.held) {
      // Looked up by live path, because that is what manifests record; a path inside a shadow copy
      // would not match.
      const HeldFiles::Entry* held = opts_.held->Find(source);
      if (held && Unchanged(*held, info)) {
        held->seen = true;
        if (opts_.carried) {
          opts_.carried->held = opts_.held;
          // These pointers lead into the caller's HeldFiles, which must outlive the carried list.
          opts_.carried->entries.push_back(held);
        }
        return;
      }
    } else if (!ShouldIncludeFile(info.mod_time, since_)) {
      return;
    }
    // The path group is part of the name, so a file reached through two configured paths is taken
    // twice, as path_0/... and path_1/...; only a repeat within one group is dropped, and the
    // first one stays.
    if (!taken_.insert(snap_path).second) {
      log::Plain("[backup] duplicate backup path skipped: " + snap_path);
      return;
    }
    BackupFile f;
    f.snapshotPath = std::move(snap_path);
    f.size = info.size;
    f.modTime = info.mod_time;
    f.info = info;
    if (live.empty()) {
      f.sourcePath = found;
    } else {
      f.sourcePath = live;
      f.readPath = found;
    }
    files_.push_back(std::move(f));
    if (progress_) progress_({"scanning", static_cast<int64_t>(files_.size())});
  }

  // True when the stored copy describes the file as it is now.
  bool Unchanged(const HeldFiles::Entry& h, const fs::FileInfo& info) const {
    // Compared for difference, not for later: a file put back with an older time is taken again,
    // though the `since` rule would leave it out.
    if (h.modTime != info.mod_time || h.size != info.size) return false;
    // An edit that put the modification time back still moved the change time.
    if (h.hasChangeTime && info.change_time && h.changeTime != *info.change_time) return false;
    // A mode or attribute change alone leaves the time as it was. Entries of
    // older manifests record neither: they do not make every file new.
    SnapshotFile now;
    // Puts the current mode and attributes in the form manifests use, so the strings compare like
    // with like.
    RecordFileMeta(info, now);
    const std::string& mode = opts_.held->Mode(h);
    const std::string& attributes = opts_.held->Attributes(h);
    return (mode.empty() || mode == now.mode) && (attributes.empty() || attributes == now.attributes);
  }
  void Unread(const std::string& source) {
    if (opts_.unread) opts_.unread->push_back(source);
  }

  const Context& ctx_;
  const Time since_;
  const CollectOptions& opts_;
  std::vector<BackupFile> files_;
  std::vector<Error> errs_;
  // Snapshot paths of the files in files_; carried files are not entered here.
  std::unordered_set<std::string> taken_;
  JobProgressFunc progress_;
};

}  // namespace

Partial<std::vector<BackupFile>> CollectBackupFilesFromPaths(const Context& ctx, const std::vector<std::string>& paths,
                                                             const Time& since, const CollectOptions& opts,
                                                             const JobProgressFunc& progress) {
  Collector c(ctx, since, opts);
  c.progress_ = progress;
  const std::vector<std::string>* live_paths = opts.livePaths;
  // The index names the path group, so a skipped path must not renumber the later ones: with an
  // empty path at 1, the files of path 2 stay under path_2.
  for (size_t n = 0; n < paths.size(); ++n) {
    // A stopped walk returns what it had found so far, unsorted, and drops the scan errors
    // gathered until then.
    if (ctx.Done()) return {std::move(c.files_), ErrBackupStopped()};
    if (paths[n].empty()) {
      c.errs_.push_back(Error::New("backup path at index " + std::to_string(n) + " is empty"));
      continue;
    }
    std::string root = Native::Clean(paths[n]);
    std::string live_root;
    // When both paths are equal live_root stays empty, and files are recorded without a separate
    // read path.
    if (live_paths && n < live_paths->size() && (*live_paths)[n] != paths[n]) {
      live_root = Native::Clean((*live_paths)[n]);
    }
    const std::string& source_root = live_root.empty() ? root : live_root;
    auto info = fs::Lstat(root);
    // A configured path that links to a directory is walked; links below it are not followed.
    if (info && info->type == fs::FileType::Symlink) {
      // The added "." makes the system look through the link, which Lstat alone does not. A link
      // to a file stays a link here, and Take drops it.
      auto target = fs::Lstat(root + Native::kSeparator + ".");
      if (target && target->type == fs::FileType::Directory) info = target;
    }
    if (!info) {
      c.errs_.push_back(Error::Wrap("failed to stat backup path " + root, info.error()));
      c.Unread(source_root);
      continue;
    }
    if (info->type == fs::FileType::Directory) {
      if (!c.WalkDir(root, source_root, "", n)) return {std::move(c.files_), ErrBackupStopped()};
      continue;
    }
    c.Take(root, live_root, SnapshotPath(n, Native::Base(root)), *info);
  }
  // Byte order, not numeric order: path_10/a comes before path_2/a. The result does not depend on
  // how the system lists directories.
  std::sort(c.files_.begin(), c.files_.end(),
            [](const BackupFile& a, const BackupFile& b) { return a.snapshotPath < b.snapshotPath; });
  return {std::move(c.files_), Join(c.errs_)};
}

std::vector<std::string> ExtractVolumes(const std::vector<std::string>& paths, const VolumeNameFunc& volume_name) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::string v = volume_name(p);
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  }
  return out;
}

// The result keeps the length and order of `paths`, so the two lists can be paired by index as
// read and live paths. With "C:" mapped to S, "C:\data\a" becomes "S\data\a".
std::vector<std::string> RewritePathsForVSS(const std::vector<std::string>& paths,
                                            const std::map<std::string, std::string>& shadow_paths,
                                            const VolumeNameFunc& volume_name) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    std::string v = volume_name(p);
    auto it = v.empty() ? shadow_paths.end() : shadow_paths.find(v);
    // The min keeps substr from throwing should the volume function return a name longer than the
    // path.
    out.push_back(it == shadow_paths.end() ? p : it->second + p.substr(std::min(v.size(), p.size())));
  }
  return out;
}

}  // namespace kb::backup
