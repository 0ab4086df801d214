#include "core/os/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/os/scoped_path.h"
#include "core/os/system.h"
#include "core/path.h"

namespace kb::fs {
namespace {

TEST(CommitFile, ReplacesWholeWithExactModeAndLeavesNoTemporary) {
  auto dir = MkdirTemp("", "kb-commit-*");
  ASSERT_TRUE(dir) << dir.error().Message();
  std::string target = path::Native::Join(*dir, "secrets.yaml");
  std::string temp = target + ".partial";
  std::ofstream(FsPath(target)) << "old contents, longer than the new ones\n";
  std::ofstream(FsPath(temp)) << "leftover of a crash";
  Error err = CommitFile(temp, target, "new\n", 0600);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(*ReadFile(target), "new\n");
  EXPECT_FALSE(Exists(temp));
  if (std::string_view(sys::PlatformName()) != "windows") {  // Windows keeps access lists, not modes
    namespace stdfs = std::filesystem;
    EXPECT_EQ(stdfs::status(FsPath(target)).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
  }

  // A temporary name that cannot be made fails before the target is touched.
  std::filesystem::create_directories(FsPath(path::Native::Join(temp, "x")));
  err = CommitFile(temp, target, "newer\n", 0600);
  EXPECT_TRUE(err.Message().starts_with("create " + temp + ": ")) << err.Message();
  EXPECT_EQ(*ReadFile(target), "new\n");
  EXPECT_TRUE(RemoveAll(*dir).ok());
}

// Whole files of every size around the read's piece, and a file whose size
// the system reports as zero while it has contents.
TEST(ReadFile, ReadsEveryByteWhateverTheSize) {
  auto dir = MkdirTemp("", "kb-read-*");
  ASSERT_TRUE(dir) << dir.error().Message();
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 % 251);
    std::string file = path::Native::Join(*dir, "f" + std::to_string(size));
    std::ofstream(FsPath(file), std::ios::binary) << data;
    auto got = ReadFile(file);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == data) << size << " bytes read back as " << got->size();
  }
  if (Exists("/proc/self/status")) {
    auto got = ReadFile("/proc/self/status");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->starts_with("Name:")) << *got;
  }
  auto missing = ReadFile(path::Native::Join(*dir, "none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + path::Native::Join(*dir, "none") + ": no such file or directory");
  EXPECT_TRUE(RemoveAll(*dir).ok());
}

}  // namespace
}  // namespace kb::fs

namespace kb::fs {
namespace {

// One owner removes the whole tree however it ends; Release keeps it; a move
// hands the duty over, and assigning over an owner removes what it held.
TEST(ScopedPath, RemovesTreeOnceUnlessReleased) {
  auto root = MkdirTemp("", "kb-scoped-*");
  ASSERT_TRUE(root.has_value());
  ScopedPath keep_root(*root);
  auto make = [&](const std::string& name) {
    std::string dir = path::Native::Join(*root, name);
    std::error_code ec;
    std::filesystem::create_directories(FsPath(path::Native::Join(dir, "sub")), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(WriteFileAtomic(path::Native::Join(path::Native::Join(dir, "sub"), "f.txt"), "x").ok());
    return dir;
  };
  std::string a = make("a"), b = make("b"), c = make("c"), d = make("d");
  { ScopedPath owner(a); }
  EXPECT_FALSE(Exists(a));
  {
    ScopedPath owner(b);
    EXPECT_EQ(owner.Release(), b);
  }
  EXPECT_TRUE(Exists(b));
  {
    ScopedPath first(c);
    ScopedPath second(std::move(first));
    EXPECT_TRUE(first.Empty());
    ScopedPath third(d);
    third = std::move(second);  // d goes now, c stays with `third`
    EXPECT_FALSE(Exists(d));
    EXPECT_TRUE(Exists(c));
  }
  EXPECT_FALSE(Exists(c));
  ScopedPath gone(path::Native::Join(*root, "never-made"));
  EXPECT_TRUE(gone.Remove().ok());  // nothing there is nothing to fail
  EXPECT_TRUE(gone.Empty());
}

}  // namespace
}  // namespace kb::fs
