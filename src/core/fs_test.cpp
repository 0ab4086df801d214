#include "core/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/path.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kb::fs {
namespace {

TEST(CommitFile, ReplacesWholeWithExactModeAndLeavesNoTemporary) {
  auto dir = MkdirTemp("", "kb-commit-*");
  ASSERT_TRUE(dir) << dir.error().Message();
  std::string target = path::Native::Join(*dir, "secrets.yaml");
  std::string temp = target + ".partial";
  std::ofstream(FsPath(target)) << "old contents, longer than the new ones\n";
  std::ofstream(FsPath(temp)) << "leftover of a crash";
#ifndef _WIN32
  mode_t old_umask = ::umask(0);  // the mode must not depend on the umask
#endif
  Error err = CommitFile(temp, target, "new\n", 0600);
#ifndef _WIN32
  ::umask(old_umask);
#endif
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*ReadFile(target), "new\n");
  EXPECT_FALSE(Exists(temp));
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif

  // A temporary name that cannot be made fails before the target is touched.
  std::filesystem::create_directories(FsPath(path::Native::Join(temp, "x")));
  err = CommitFile(temp, target, "newer\n", 0600);
  EXPECT_TRUE(err.Message().starts_with("create " + temp + ": ")) << err.Message();
  EXPECT_EQ(*ReadFile(target), "new\n");
  RemoveAll(*dir);
}

}  // namespace
}  // namespace kb::fs
