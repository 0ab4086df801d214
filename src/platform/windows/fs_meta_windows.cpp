// File attributes on Windows; POSIX permission bits do not exist here.
#include <windows.h>

#include "core/os/fs.h"
#include "win_util.h"

namespace kb::fs {
namespace {

constexpr DWORD kKept =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
// What SetFileAttributesW can set besides the four above; left as they are.
constexpr DWORD kOthers = FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

}  // namespace

Error SetMode(const std::string&, uint32_t) { return Error(); }

Error SetAttributes(const std::string& path, uint32_t attributes) {
  std::wstring wide = win::Wide(path);
  DWORD current = GetFileAttributesW(wide.c_str());
  if (current == INVALID_FILE_ATTRIBUTES) return win::LastError("set attributes " + path);
  DWORD next = current & kOthers;
  if (attributes & kAttrReadOnly) next |= FILE_ATTRIBUTE_READONLY;
  if (attributes & kAttrHidden) next |= FILE_ATTRIBUTE_HIDDEN;
  if (attributes & kAttrSystem) next |= FILE_ATTRIBUTE_SYSTEM;
  if (attributes & kAttrArchive) next |= FILE_ATTRIBUTE_ARCHIVE;
  if (next == (current & (kKept | kOthers))) return Error();
  if (!SetFileAttributesW(wide.c_str(), next == 0 ? FILE_ATTRIBUTE_NORMAL : next))
    return win::LastError("set attributes " + path);
  return Error();
}

bool KeepsModes() { return false; }

}  // namespace kb::fs
