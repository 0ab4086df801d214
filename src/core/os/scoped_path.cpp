/*
 * Gives up ownership before removing, so a failed removal is reported once and not tried again by
 * the destructor.
 */
#include "core/os/scoped_path.h"

#include "core/log.h"
#include "core/os/fs.h"

namespace kb::fs {

Error ScopedPath::Remove() {
  std::string path = Release();
  if (path.empty()) return Error();
  return RemoveAll(path);
}

void ScopedPath::RemoveNow() {
  // Copied first: Remove() empties path_ before the warning needs it.
  std::string path = path_;
  if (Error err = Remove(); !err.ok()) log::Warn("failed to remove", "path", path, "error", err);
}

}  // namespace kb::fs
