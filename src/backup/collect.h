// Finding the files a backup job uploads: the walk of the configured paths,
// the incremental filter, and the shadow-copy path rewrite.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backup/held_files.h"
#include "backup/progress.h"
#include "backup/snapshot.h"
#include "core/context.h"
#include "core/error.h"
#include "core/os/fs.h"
#include "core/partial.h"
#include "core/time.h"

namespace kb::backup {

// One collected file before upload.
struct BackupFile {
  std::string sourcePath;    // recorded in the manifest: the live path of the file
  std::string snapshotPath;  // "path_<n>/<relative path>"
  int64_t size = 0;
  Time modTime;
  std::string readPath;  // where the bytes are read; empty means sourcePath (set when reading a shadow copy)
  fs::FileInfo info;     // what the walk found at readPath; type Other when it did not look

  const std::string& ReadPath() const { return readPath.empty() ? sourcePath : readPath; }
};

// True when `since` is zero or `mod_time` is strictly later.
bool ShouldIncludeFile(const Time& mod_time, const Time& since);

// Source paths of files or directories (the manifests' `sourcePath`).
using PathSet = std::unordered_set<std::string>;

// The files a walk found unchanged: each keeps using the copy its restore
// point names.
struct CarriedFiles {
  const HeldFiles* held = nullptr;
  std::vector<const HeldFiles::Entry*> entries;
};

// What decides, besides the modification time, which files a walk takes.
struct CollectOptions {
  // Same length as the path list when that points into a shadow copy: the
  // live paths, which become each file's sourcePath (readPath is where it was found).
  const std::vector<std::string>* livePaths = nullptr;
  // The newest restore point, by source path. When set, it alone decides: a
  // file it holds with the same size, modification time, mode and attributes
  // (where the entry records them) goes to `carried` and is marked seen; any
  // other is taken, whatever its time. Null: `since` decides.
  const HeldFiles* held = nullptr;
  CarriedFiles* carried = nullptr;
  // Filled with the source paths (files or directories) this walk could not read.
  std::vector<std::string>* unread = nullptr;
};

// Walks `paths` in order and returns the files to back up, sorted by snapshot
// path, with the scan problems joined. A cancelled context stops the walk with
// ErrBackupStopped. `progress` hears of each file taken.
Partial<std::vector<BackupFile>> CollectBackupFilesFromPaths(const Context& ctx, const std::vector<std::string>& paths,
                                                             const Time& since, const CollectOptions& opts = {},
                                                             const JobProgressFunc& progress = {});

// The volume part of a path ("C:", "\\server\share"); the platform's rules by default.
using VolumeNameFunc = std::function<std::string(std::string_view)>;

// Distinct non-empty volume names of `paths`, in order of first appearance.
std::vector<std::string> ExtractVolumes(const std::vector<std::string>& paths, const VolumeNameFunc& volume_name);
// Each path whose volume is a key of `shadow_paths` gets that value in place of its volume.
std::vector<std::string> RewritePathsForVSS(const std::vector<std::string>& paths,
                                            const std::map<std::string, std::string>& shadow_paths,
                                            const VolumeNameFunc& volume_name);

}  // namespace kb::backup
