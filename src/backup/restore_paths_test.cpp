/*
 * Checks, from tables of paths and expected results, where a backed-up source path lands below a
 * restore root and whether that place still counts as inside it. DestinationUnder builds the path
 * and InsideRoot judges it afterwards, so a climbing source gives an outside path rather than an
 * error. The path rules are a template argument, which lets the Windows and the POSIX table both
 * run on one platform. The last test fixes the name of the staging folder, which a repeated
 * restore must compute again to find its earlier state.
 */
#include "backup/restore_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/path.h"

namespace kb::backup {
namespace {

// dest is the exact string expected even where inside is false: the mapping does not clamp a
// climbing path to the root, so its caller has to ask InsideRoot before writing.
struct DestCase {
  const char* root;
  const char* source;
  const char* dest;
  bool inside;
};

TEST(RestoreDestination, WindowsVolumesBecomeFolders) {
  const DestCase cases[] = {
      {"D:\\restore", "C:\\data\\a.txt", "D:\\restore\\C\\data\\a.txt", true},
      {"D:\\restore", "c:/data/sub/b.txt", "D:\\restore\\c\\data\\sub\\b.txt", true},
      {"D:\\restore", "\\\\server\\share\\dir\\f.doc", "D:\\restore\\server\\share\\dir\\f.doc", true},
      {"D:\\restore", "\\\\?\\C:\\long\\f", "D:\\restore\\C\\long\\f", true},
      {"D:\\restore", "\\\\.\\UNC\\srv\\sh\\f", "D:\\restore\\srv\\sh\\f", true},
      {"D:\\restore", "\\\\?\\UNC\\srv\\sh\\f", "D:\\restore\\srv\\sh\\f", true},
      {"D:\\restore", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\data\\f",
       "D:\\restore\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\data\\f", true},
      {"D:\\restore", "C:data\\rel.txt", "D:\\restore\\C\\data\\rel.txt", true},
      {"D:\\restore", "C:\\data\\..\\b.txt", "D:\\restore\\C\\b.txt", true},
      {"\\\\nas\\restores", "C:\\x\\y", "\\\\nas\\restores\\C\\x\\y", true},
      // Climbing out of the root stays outside and is refused.
      {"D:\\restore", "C:\\..\\..\\Windows\\evil.dll", "D:\\Windows\\evil.dll", false},
      {"D:\\restore", "C:\\data\\..\\..\\..\\evil", "D:\\evil", false},
      {"D:\\restore", "..\\evil", "D:\\evil", false},
      {"D:\\restore", "\\\\..\\evil", "D:\\evil", false},
      {"D:\\restore", "C:\\..\\..\\restore2\\x", "D:\\restore2\\x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::string dest = DestinationUnder<path::Windows>(c.root, c.source);
    EXPECT_EQ(dest, c.dest);
    // The check needs whole path components: "D:\restore2\x" begins with the characters of
    // "D:\restore" and is still outside.
    EXPECT_EQ(InsideRoot<path::Windows>(c.root, dest), c.inside);
  }
}

TEST(RestoreDestination, PosixDropsTheLeadingSlash) {
  // Backslashes and colons are ordinary characters here, so "C:\data\a.txt" stays a single file
  // name.
  const DestCase cases[] = {
      {"/srv/restore", "/home/ann/a.txt", "/srv/restore/home/ann/a.txt", true},
      {"/srv/restore", "//etc//x", "/srv/restore/etc/x", true},
      {"/srv/restore", "rel/x", "/srv/restore/rel/x", true},
      {"/srv/restore", "C:\\data\\a.txt", "/srv/restore/C:\\data\\a.txt", true},
      {"/srv/restore", "/../../etc/passwd", "/etc/passwd", false},
      {"/srv/restore", "/a/../../restore-other/x", "/srv/restore-other/x", false},
      {"relroot", "/x/y", "relroot/x/y", true},
      {"/", "/etc/x", "/etc/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::string dest = DestinationUnder<path::Posix>(c.root, c.source);
    EXPECT_EQ(dest, c.dest);
    EXPECT_EQ(InsideRoot<path::Posix>(c.root, dest), c.inside);
  }
}

TEST(RestoreStagingDir, KeyFollowsTargetAndSelection) {
#ifdef _WIN32
  GTEST_SKIP() << "the staging root is a POSIX path here";
#endif
  ::setenv("TMPDIR", "/tmp/staging-key-test", 1);
  using Paths = std::optional<std::vector<std::string>>;
  auto dir = [](const std::string& target, const Paths& sel) { return *RestoreStagingDir("snap-1", target, sel); };
  std::string base = dir("/t", std::nullopt);
  ASSERT_TRUE(base.starts_with("/tmp/staging-key-test/kavrin-restore-staging/snap-1/"));
  // 16 hex digits stand for the 8 bytes of the key.
  std::string key = base.substr(base.rfind('/') + 1);
  // The first 8 bytes of the SHA-256 of {"targetPath":"/t","selectedPaths":null}.
  EXPECT_EQ(key, "ae2ae99787f2113f");
  EXPECT_EQ(dir("/t", std::nullopt), base);
  // Absent and empty selections are different requests; so are other targets and selections.
  EXPECT_NE(dir("/t", Paths(std::vector<std::string>{})), base);
  EXPECT_NE(dir("/u", std::nullopt), base);
  EXPECT_NE(dir("/t", Paths(std::vector<std::string>{"/a"})), dir("/t", Paths(std::vector<std::string>{"/b"})));
  // The ID "../x/y" becomes the single folder name "_x_y", so it cannot add levels or climb. The
  // key equals that of "/t" above, so the ID is not part of what is hashed.
  EXPECT_EQ(*RestoreStagingDir("../x/y", "/t", std::nullopt),
            "/tmp/staging-key-test/kavrin-restore-staging/_x_y/" + key);
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace kb::backup
