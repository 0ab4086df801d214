// Where restored files land: the destination of a manifest source path under
// a restore root, the containment check on it, and the fixed directories of
// restores and test restores.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/path.h"
#include "core/text/strings.h"

namespace kb::backup {

// The beginning of a source path (its volume) as plain folder names:
// "C:" -> "C", "\\server\share" -> "server\share", "\\?\C:" -> "C",
// "\\.\UNC\server\share" -> "server\share"; POSIX paths have none.
template <class F>
std::string VolumeFolder(std::string_view source_path) {
  std::string vol = F::VolumeName(source_path);
  std::string_view v = vol;
  auto word_then_sep = [&v](std::string_view w) {
    return v.size() >= w.size() && str::EqualFold(v.substr(0, w.size()), w) &&
           (v.size() == w.size() || F::IsSeparator(v[w.size()]));
  };
  while (!v.empty() && F::IsSeparator(v.front())) v.remove_prefix(1);
  // Device prefixes ("\\?\", "\\.\", "\??\") say how the volume is reached, not where it is.
  for (std::string_view dev : {"??", "?", "."}) {
    if (v.size() > dev.size() && word_then_sep(dev)) {
      v.remove_prefix(dev.size() + 1);
      break;
    }
  }
  if (word_then_sep("UNC")) v.remove_prefix(std::min<size_t>(v.size(), 4));
  std::string out;
  for (char c : v)
    if (c != ':') out += c;  // a colon is not allowed in a folder name
  return out;
}

// The destination of a file under `root`: the volume becomes a folder, the
// rest of the source path is kept below it. ".." elements are resolved after
// joining, so a path that climbs out of the root stays outside and the
// containment check refuses it.
template <class F>
std::string DestinationUnder(std::string_view root, std::string_view source_path) {
  std::string vol = F::VolumeName(source_path);
  std::string_view rest = source_path.substr(vol.size());
  while (!rest.empty() && F::IsSeparator(rest.front())) rest.remove_prefix(1);
  std::string folder = VolumeFolder<F>(source_path);
  std::vector<std::string_view> elems{root};
  if (!folder.empty()) elems.push_back(folder);
  if (!rest.empty()) elems.push_back(rest);
  return F::Join(elems);
}

// True when `dest` is `root` or lies below it, both cleaned.
template <class F>
bool InsideRoot(std::string_view root, std::string_view dest) {
  return F::Contains(root, dest);
}

// The system temporary directory joined with "kavrin-restore".
std::string DefaultRestoreRoot();
// The system temporary directory joined with "kavrin-restore-test".
std::string TestRestoreRoot();
// The test-restore directory of one snapshot, directly inside TestRestoreRoot().
std::string TestRestoreDir(const std::string& snapshot_id);

// `target_dir`, or the default restore root when it is empty.
std::string RestoreRoot(const std::string& target_dir);
// The destination of a file with `source_path` when restoring to `target_dir`.
std::string ResolveTargetPath(const std::string& target_dir, const std::string& source_path);

// The staging directory of one restore: the same snapshot, target and
// selection always give the same directory. `selected_paths` is absent when
// the request carried none, which is not the same as an empty list.
Result<std::string> RestoreStagingDir(const std::string& snapshot_id, const std::string& target_dir,
                                      const std::optional<std::vector<std::string>>& selected_paths);

}  // namespace kb::backup
