/*
 * Pins down the path functions with tables of inputs and expected texts, run through the POSIX and
 * the Windows flavour on whichever platform builds the tests. Each loop prints the row's input, so
 * a failure names its case. The tables cover Clean first, then Join and the functions that take a
 * path apart, then Rel and Contains, which depend on Clean. The tests share no state and can run
 * in any order.
 */
#include "core/path.h"

#include <gtest/gtest.h>

namespace kb::path {
namespace {

// Rows fill the fields by position; both are strings, so swapping them would still compile.
struct Pair {
  std::string in, want;
};

// Covers the ".." that must be kept as well as those that cancel. In
// "abc/def/../../../ghi/jkl/../../../mno" the first two ".." use up "abc/def" and the third is
// kept; "ghi/jkl" goes the same way and leaves another, hence "../../mno". Above a root the extra
// ones vanish. "..." is an ordinary name.
TEST(PathPosix, Clean) {
  const Pair cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"a/../b:/../../c", "../c"},
      {"abc/./../def", "def"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Posix::Clean(c.in), c.want) << c.in;
    // Cleaning a clean path must change nothing: Contains hands cleaned text to Rel, which cleans
    // it again.
    EXPECT_EQ(Posix::Clean(c.want), c.want) << c.want;
  }
}

TEST(PathWindows, Clean) {
  const Pair cases[] = {
      {"c:", "c:."},
      {"c:\\", "c:\\"},
      {"c:\\abc", "c:\\abc"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\abc", "c:\\abc"},
      {"c:..\\abc", "c:..\\abc"},
      {"c:\\b:\\..\\..\\..\\d", "c:\\d"},
      {"\\", "\\"},
      {"/", "\\"},
      {"a/b/../c", "a\\c"},
      {"\\\\i\\..\\c$", "\\\\i\\..\\c$"},
      {"\\\\i\\..\\i\\c$", "\\\\i\\..\\i\\c$"},
      {"\\\\host\\share\\foo\\..\\bar", "\\\\host\\share\\bar"},
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {"\\\\host\\share\\foo\\..\\..\\..\\..\\bar", "\\\\host\\share\\bar"},
      {"\\\\.\\C:\\a\\..\\..\\..\\..\\bar", "\\\\.\\C:\\bar"},
      {"\\\\.\\C:\\\\\\\\a", "\\\\.\\C:\\a"},
      {"\\\\a\\b\\..\\c", "\\\\a\\b\\c"},
      {"\\\\a\\b", "\\\\a\\b"},
      {".\\c:", ".\\c:"},
      {".\\c:\\foo", ".\\c:\\foo"},
      {".\\c:foo", ".\\c:foo"},
      {"//abc", "\\\\abc"},
      {"///abc", "\\\\\\abc"},
      {"//abc//", "\\\\abc\\\\"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\"},
      {"\\\\?\\C:\\a", "\\\\?\\C:\\a"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\a\\..\\b",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\b"},
      // Cleaning must not move an element with a colon to the front, nor
      // make a rooted path into a device path.
      {"a/../c:", ".\\c:"},
      {"a\\..\\c:", ".\\c:"},
      {"a/../c:/a", ".\\c:\\a"},
      {"a/../../c:", "..\\c:"},
      {"foo:bar", "foo:bar"},
      {"/a/../\?\?/a", "\\.\\??\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Windows::Clean(c.in), c.want) << c.in;
}

// Join only concatenates and leaves the rest to Clean: "a/", "/b/" and "../c" become
// "a///b//../c", then "a/c".
TEST(PathPosix, JoinAndParts) {
  EXPECT_EQ(Posix::Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Posix::Join("", "a", "", "b"), "a/b");
  EXPECT_EQ(Posix::Join("/", "a"), "/a");
  EXPECT_EQ(Posix::Join("a/", "/b/", "../c"), "a/c");
  EXPECT_EQ(Posix::Join("", ""), "");
  // A vector argument selects the plain overload, not the template, so the empty list arrives as a
  // list.
  EXPECT_EQ(Posix::Join(std::vector<std::string_view>{}), "");

  // Base ignores trailing separators but Dir does not: "/a/b/" gives "b" and "/a/b", so joining
  // the two does not restore the input. A name that starts with its only dot is all extension.
  const struct {
    std::string in, base, dir, ext;
  } cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"a/b/c.tar.gz", "c.tar.gz", "a/b", ".gz"},
      {"/a/b/", "b", "/a/b", ""},
      {"//x", "x", "/", ""},
      {"x", "x", ".", ""},
      {"a.dir/b", "b", "a.dir", ""},
      {".hidden", ".hidden", ".", ".hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Posix::Base(c.in), c.base) << c.in;
    EXPECT_EQ(Posix::Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Posix::Ext(c.in), c.ext) << c.in;
  }
  EXPECT_TRUE(Posix::IsAbs("/a"));
  EXPECT_FALSE(Posix::IsAbs("a/b"));
  EXPECT_FALSE(Posix::IsAbs(""));
  // Without volumes or backslash separators, a Windows path is just a relative name under POSIX
  // rules.
  EXPECT_FALSE(Posix::IsAbs("C:\\a"));
  EXPECT_EQ(Posix::VolumeName("C:/a"), "");
  // Split does not clean: the two parts put together are the input again.
  EXPECT_EQ(Posix::Split("a/b/c"), std::make_pair(std::string("a/b/"), std::string("c")));
  EXPECT_EQ(Posix::Split("c"), std::make_pair(std::string(""), std::string("c")));
  EXPECT_EQ(Posix::FromSlash("a/b\\c"), "a/b\\c");
}

// Only the first element can open a UNC path: "\\" and "a" give "\\a", but "\" and "\\a\b" give
// "\a\b", because Join strips leading separators from later elements once the text ends in one. An
// element such as "\a" after "C:" keeps its separator and makes the path rooted.
TEST(PathWindows, JoinAndParts) {
  const struct {
    // The views point into string literals, which outlive the table.
    std::vector<std::string_view> elems;
    std::string want;
  } joins[] = {
      {{"directory", "file"}, "directory\\file"},
      {{"C:\\Windows\\", "System32"}, "C:\\Windows\\System32"},
      {{"C:\\Windows\\", ""}, "C:\\Windows"},
      {{"C:\\", "Windows"}, "C:\\Windows"},
      {{"C:", "a"}, "C:a"},
      {{"C:", "a\\b"}, "C:a\\b"},
      {{"C:", "", "", "b"}, "C:b"},
      {{"C:", ""}, "C:."},
      {{"C:", "", ""}, "C:."},
      {{"C:", "\\a"}, "C:\\a"},
      {{"C:.", "a"}, "C:a"},
      {{"C:a", "b"}, "C:a\\b"},
      {{"\\\\host\\share", "foo"}, "\\\\host\\share\\foo"},
      {{"\\\\host\\share\\foo"}, "\\\\host\\share\\foo"},
      {{"//host/share", "foo/bar"}, "\\\\host\\share\\foo\\bar"},
      {{"\\"}, "\\"},
      {{"\\", ""}, "\\"},
      {{"\\", "a"}, "\\a"},
      {{"\\\\", "a"}, "\\\\a"},
      {{"\\", "a", "b"}, "\\a\\b"},
      {{"\\\\", "a", "b"}, "\\\\a\\b"},
      {{"\\", "\\\\a\\b", "c"}, "\\a\\b\\c"},
      {{"\\\\a", "b", "c"}, "\\\\a\\b\\c"},
      {{"\\\\a\\", "b", "c"}, "\\\\a\\b\\c"},
      {{"//", "a"}, "\\\\a"},
      {{"a:\\b\\c", "x\\..\\y:\\..\\..\\z"}, "a:\\b\\z"},
      {{"\\", "??\\a"}, "\\.\\??\\a"},
  };
  // elems[0] labels the failure, so every row needs at least one element.
  for (const auto& j : joins) EXPECT_EQ(Windows::Join(j.elems), j.want) << j.elems[0];

  // `vol` shows where the volume ends, and the other two columns follow from it. After
  // "\\?\GLOBALROOT" the rest is ordinary folders, while "\\.\UNC" takes in host and share, in any
  // case of letters. In "\\\host\share" the third separator already counts as the first of two, so
  // the volume is "\\\host".
  const struct {
    std::string in, vol, base, dir;
  } cases[] = {
      {"c:/foo/bar", "c:", "bar", "c:\\foo"},
      {"c:", "c:", "\\", "c:."},
      {"c:\\", "c:", "\\", "c:\\"},
      {"c:file", "c:", "file", "c:."},
      {"", "", ".", "."},
      {"\\\\host\\share", "\\\\host\\share", "\\", "\\\\host\\share"},
      {"//host/share/", "\\\\host\\share", "\\", "\\\\host\\share\\"},
      {"\\\\host\\share\\foo", "\\\\host\\share", "foo", "\\\\host\\share\\"},
      {"//host/share/foo/../bar", "\\\\host\\share", "bar", "\\\\host\\share\\"},
      {"\\\\host", "\\\\host", "\\", "\\\\host"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1", "\\\\?\\GLOBALROOT", "HarddiskVolumeShadowCopy1",
       "\\\\?\\GLOBALROOT\\Device"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\Users\\a.txt", "\\\\?\\GLOBALROOT", "a.txt",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\Users"},
      {"\\\\?\\C:\\a", "\\\\?\\C:", "a", "\\\\?\\C:\\"},
      {"//./UNC/host/share/a/b/c", "\\\\.\\UNC\\host\\share", "c", "\\\\.\\UNC\\host\\share\\a\\b"},
      {"\\\\.\\unc\\host", "\\\\.\\unc\\host", "\\", "\\\\.\\unc\\host"},
      {"//./NUL", "\\\\.\\NUL", "\\", "\\\\.\\NUL"},
      {"//?", "\\\\?", "\\", "\\\\?"},
      {"/\?\?/x", "\\??\\x", "\\", "\\??\\x"},
      {"\\\\\\host\\share", "\\\\\\host", "share", "\\\\\\host\\"},
      {"a\\b.txt", "", "b.txt", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Windows::VolumeName(c.in), c.vol) << c.in;
    EXPECT_EQ(Windows::Base(c.in), c.base) << c.in;
    EXPECT_EQ(Windows::Dir(c.in), c.dir) << c.in;
  }

  // Absolute takes both a volume and a root: "\Windows" lacks the first and "c:a\b" the second.
  // UNC volumes need no root behind them.
  const struct {
    std::string in;
    bool abs;
  } abs[] = {{"C:\\", true},
             {"c\\", false},
             {"c::", false},
             {"c:", false},
             {"/", false},
             {"\\", false},
             {"\\Windows", false},
             {"c:a\\b", false},
             {"c:\\a\\b", true},
             {"c:/a/b", true},
             {"\\\\host\\share", true},
             {"\\\\host\\share\\", true},
             {"\\\\host\\share\\foo", true},
             {"//host/share/foo/bar", true},
             {"\\\\?\\a\\b\\c", true},
             {"\\??\\a\\b\\c", true},
             {"", false}};
  for (const auto& a : abs) EXPECT_EQ(Windows::IsAbs(a.in), a.abs) << a.in;

  // The search stops at the last separator, so the dot in the folder "a.b" does not count.
  EXPECT_EQ(Windows::Ext("C:\\a.b\\c"), "");
  EXPECT_EQ(Windows::Ext("C:\\a\\c.TXT"), ".TXT");
  EXPECT_EQ(Windows::Split("c:\\a\\b"), std::make_pair(std::string("c:\\a\\"), std::string("b")));
  EXPECT_EQ(Windows::Split("c:b"), std::make_pair(std::string("c:"), std::string("b")));
  EXPECT_EQ(Windows::FromSlash("a/b\\c"), "a\\b\\c");
  EXPECT_EQ(Windows::ToSlash("a/b\\c"), "a/b/c");
}

// Successes and failures share one table, so a relative path spelled "err" cannot be an expected
// result.
struct RelCase {
  std::string base, targ, want;  // want "err" for an error
};

// Elements are compared whole: "ab/cd" and "ab/c" share only "ab", giving "../c". Both sides are
// cleaned first, so "a/b/../c" acts as "a/c". A base of ".." fails for "a", since the way back
// down has no known name, yet "../../a/b" works when the target shares those leading elements.
TEST(PathPosix, Rel) {
  const RelCase cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {"a/b/c/d/", "a/b", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/../../a/b", "/a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"/", "/a", "a"},
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
  };
  for (const auto& c : cases) {
    auto r = Posix::Rel(c.base, c.targ);
    if (c.want == "err") {
      ASSERT_FALSE(r) << c.base << " " << c.targ;
      // The message quotes the arguments as passed, not their cleaned form.
      EXPECT_EQ(r.error().Message(), "Rel: can't make " + c.targ + " relative to " + c.base);
    } else {
      // ASSERT leaves the whole test, so later rows do not run; the next line needs a value to
      // read.
      ASSERT_TRUE(r) << c.base << " " << c.targ << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
    }
  }
}

// Volumes and elements match without regard to case, but the part returned is spelled as in the
// target. "//host/share" with nothing behind it acts as a root, so "x" below it is found. "C:\a"
// and "\a" fail because one has a volume and the other has none.
TEST(PathWindows, Rel) {
  const RelCase cases[] = {
      {"C:a\\b\\c", "C:a/b/d", "..\\d"},
      {"C:\\", "D:\\", "err"},
      {"C:", "D:", "err"},
      {"C:\\Projects", "c:\\projects\\src", "src"},
      {"C:\\Projects", "c:\\projects", "."},
      {"C:\\Projects\\a\\..", "c:\\projects", "."},
      {"\\\\host\\share", "\\\\host\\share\\file.txt", "file.txt"},
      {"//host/share", "\\\\host\\share\\x", "x"},
      {"\\\\host\\share", "\\\\other\\share\\x", "err"},
      {"C:\\a", "\\a", "err"},
      {"C:\\restore", "C:\\data\\x", "..\\data\\x"},
  };
  for (const auto& c : cases) {
    auto r = Windows::Rel(c.base, c.targ);
    if (c.want == "err") {
      // EXPECT is enough here, as nothing reads `r` afterwards.
      EXPECT_FALSE(r) << c.base << " " << c.targ;
    } else {
      ASSERT_TRUE(r) << c.base << " " << c.targ << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
    }
  }
}

// Containment goes by elements after cleaning, not by leading characters: "C:\restore2\a" is
// outside "C:\restore", and "C:\restore\a\..\..\x" is too, because it cleans to "C:\x" and yields
// "..\x". "..foo" is a plain name and stays inside. "a\..\c:\x" cleans to ".\c:\x", which is not
// below "dst".
TEST(Path, Contains) {
  const struct {
    std::string root, p;
    bool want;
  } win[] = {
      {"C:\\restore", "C:\\restore\\a", true},
      {"C:\\restore", "C:\\restore", true},
      {"C:\\restore\\", "C:\\restore\\a\\b.txt", true},
      {"C:\\restore", "c:\\RESTORE\\a", true},
      {"C:\\restore", "C:/restore/a", true},
      {"C:\\restore", "C:\\restore2\\a", false},
      {"C:\\restore", "C:\\restore\\..\\x", false},
      {"C:\\restore", "C:\\restore\\a\\..\\..\\x", false},
      {"C:\\restore", "C:\\", false},
      {"C:\\restore", "D:\\restore\\a", false},
      {"C:\\restore", "restore\\a", false},
      {"C:\\restore", "\\\\host\\share\\restore", false},
      {"C:\\restore", "C:\\restore\\..foo", true},
      {"\\\\host\\share\\dst", "\\\\host\\share\\dst\\a", true},
      {"\\\\host\\share\\dst", "\\\\host\\share\\other", false},
      {"dst", "dst\\a\\..\\..\\..\\x", false},
      {"dst", "a\\..\\c:\\x", false},
  };
  for (const auto& c : win) EXPECT_EQ(Windows::Contains(c.root, c.p), c.want) << c.root << " " << c.p;

  // Case matters here, unlike in the Windows table, and "/" contains every absolute path.
  const struct {
    std::string root, p;
    bool want;
  } posix[] = {
      {"/restore", "/restore/a", true},  {"/restore", "/restore", true},     {"/restore/", "/restore/a/", true},
      {"/restore", "/Restore/a", false}, {"/restore", "/restore2/a", false}, {"/restore", "/restore/../x", false},
      {"/restore", "/", false},          {"/restore", "restore/a", false},   {"/", "/anything", true},
      {"rel", "rel/./a", true},          {"rel", "rel/../../x", false},
  };
  for (const auto& c : posix) EXPECT_EQ(Posix::Contains(c.root, c.p), c.want) << c.root << " " << c.p;
}

}  // namespace
}  // namespace kb::path
