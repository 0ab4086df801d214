/*
 * Walks a directory tree depth first, handing each entry that is not a directory to a callback;
 * the first error ends the walk.
 */
#include "hyperv/files.h"

#include "core/path.h"

namespace kb::hyperv {
namespace {

Error WalkDir(const std::string& dir, const std::string& rel_dir, const FileVisitor& fn) {
  auto entries = fs::ReadDir(dir);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    std::string p = path::Native::Join(dir, e.name);
    std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
    if (e.type == fs::FileType::Directory) {
      if (auto err = WalkDir(p, rel, fn); !err.ok()) return err;
      continue;
    }
    // A failed Lstat goes to fn as well, which decides whether the walk ends.
    if (auto err = fn(p, rel, fs::Lstat(p)); !err.ok()) return err;
  }
  return Error();
}

}  // namespace

Error WalkFiles(const std::string& root, const FileVisitor& fn) { return WalkDir(root, "", fn); }

}  // namespace kb::hyperv
