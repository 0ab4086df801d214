/*
 * Checks the mapping of source paths through its two outer functions: a table drives
 * VolumeRelativeElements over the accepted path forms and the refusals, and a second test runs
 * MapToVolume against a root native to the platform.
 */
#include "hyperv/volume_path.h"

#include <gtest/gtest.h>

#include "core/path.h"
#include "core/text/strings.h"

namespace kb::hyperv {
namespace {

TEST(VolumePath, SourcePathsMapBelowTheRoot) {
  struct Case {
    std::string source, want;  // want: elements joined by "|", or the refusal
  } cases[] = {
      {"C:\\Windows\\System32\\config\\SYSTEM", "Windows|System32|config|SYSTEM"},
      {"c:/EFI/Boot/bootx64.efi", "EFI|Boot|bootx64.efi"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12\\Windows\\hal.dll", "Windows|hal.dll"},
      {"\\\\?\\C:\\Users\\bob\\a.txt", "Users|bob|a.txt"},
      {"\\\\.\\D:\\data", "data"},
      {"\\\\server\\share\\dir\\f.txt", "dir|f.txt"},
      {"\\\\?\\UNC\\server\\share\\dir\\f.txt", "dir|f.txt"},
      {"/home/u/notes.txt", "home|u|notes.txt"},
      {"C:\\a\\.\\b\\..\\c", "a|c"},
      {"C:\\Users\\Bob\xE2\x80\x99s [1]\\f", "Users|Bob\xE2\x80\x99s [1]|f"},
      {"C:\\..\\escape.txt", "path traversal blocked"},
      {"C:\\a\\..\\..\\escape.txt", "path traversal blocked"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\..\\x", "path traversal blocked"},
      {"C:\\a\\file.txt:hidden", "unsafe path element blocked"},
      {"C:\\a\\D:\\x", "unsafe path element blocked"},
      {"C:\\a\\b?c", "unsafe path element blocked"},
      {"C:\\a\\b*", "unsafe path element blocked"},
      {"C:\\a\\b\x01", "unsafe path element blocked"},
      {"C:\\a\\<b>", "unsafe path element blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // An accepted path and a refusal are compared as one string: the elements joined by "|", or
    // the error message. "|" cannot occur inside an accepted element, so the joined text is
    // unambiguous.
    auto elems = VolumeRelativeElements(c.source);
    EXPECT_EQ(elems ? str::Join(*elems, "|") : elems.error().Message(), c.want);
  }
}

TEST(VolumePath, MappedTargetsStayInsideTheRoot) {
  // The root is absolute in the running platform's own form, so the same test works with either
  // separator.
  const std::string root = path::Native::Join(path::Native::kSeparator == '/' ? "/" : "E:\\", "vol");
  auto target = MapToVolume(root, "C:\\Windows\\System32\\drivers\\x.sys");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, path::Native::Join(root, "Windows", "System32", "drivers", "x.sys"));
  // The sibling "vol2" starts with the text of the root's name, which a plain prefix comparison
  // would take for inside. Here SafeElements already refuses the leading "..", before any join.
  EXPECT_FALSE(MapToVolume(root, "C:\\..\\vol2\\x"));
}

}  // namespace
}  // namespace kb::hyperv
