/*
 * Runs a whole-file commit against a real temporary directory, checking the contents, the mode and
 * the clean-up, then forces a failure and checks that the target is unchanged.
 */
#include "core/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/path.h"
#include "core/system.h"

namespace kb::fs {
namespace {

TEST(CommitFile, ReplacesWholeWithExactModeAndLeavesNoTemporary) {
  auto dir = MkdirTemp("", "kb-commit-*");
  ASSERT_TRUE(dir) << dir.error().Message();
  std::string target = path::Native::Join(*dir, "secrets.yaml");
  std::string temp = target + ".partial";
  // The old text is longer on purpose: an overwrite without truncation would leave its tail
  // behind.
  std::ofstream(FsPath(target)) << "old contents, longer than the new ones\n";
  // A stale temporary from an earlier run must not block the commit.
  std::ofstream(FsPath(temp)) << "leftover of a crash";
  Error err = CommitFile(temp, target, "new\n", 0600);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*ReadFile(target), "new\n");
  EXPECT_FALSE(Exists(temp));
  if (std::string_view(sys::PlatformName()) != "windows") {  // Windows keeps access lists, not modes
    namespace stdfs = std::filesystem;
    EXPECT_EQ(stdfs::status(FsPath(target)).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
  }

  // A temporary name that cannot be made fails before the target is touched.
  std::filesystem::create_directories(FsPath(path::Native::Join(temp, "x")));
  // The temporary's name now belongs to a non-empty directory, so it can be neither opened as a
  // file nor simply unlinked.
  err = CommitFile(temp, target, "newer\n", 0600);
  EXPECT_TRUE(err.Message().starts_with("create " + temp + ": ")) << err.Message();
  EXPECT_EQ(*ReadFile(target), "new\n");
  RemoveAll(*dir);
}

}  // namespace
}  // namespace kb::fs
