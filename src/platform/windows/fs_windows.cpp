// File names, renames and modification times on Windows: UTF-16 names, file
// times in 100 ns ticks (the C runtime's would be whole seconds).
#include <windows.h>

#include <cstdio>

#include "core/fs.h"
#include "win_util.h"

namespace kb::fs {
namespace {

// FILETIME counts 100 ns ticks from 1601-01-01.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kSecondsTo1970 = 11644473600LL;

Time FromFileTime(const FILETIME& ft) {
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  int64_t sec = ticks / kTicksPerSecond, rem = ticks % kTicksPerSecond;
  return Time::FromUnix(sec - kSecondsTo1970, static_cast<int32_t>(rem * 100));
}

FILETIME ToFileTime(Time t) {
  auto ticks = static_cast<uint64_t>((t.unix_sec + kSecondsTo1970) * kTicksPerSecond + t.nsec / 100);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

std::FILE* OpenFile(const std::string& path, const char* mode) {
  return ::_wfopen(win::Wide(path).c_str(), win::Wide(mode).c_str());
}

Error Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::Wide(from).c_str(), win::Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Error::New("rename " + from + " " + to + ": " + win::ErrorText(GetLastError()));
  }
  return Error();
}

Result<Time> ModTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(win::Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    return Fail("stat " + path + ": " + win::ErrorText(GetLastError()));
  }
  return FromFileTime(data.ftLastWriteTime);
}

Error SetModTime(const std::string& path, Time t) {
  // Directories open only with backup semantics.
  win::Handle h(CreateFileW(win::Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Error::New("chtimes " + path + ": " + win::ErrorText(GetLastError()));
  FILETIME ft = ToFileTime(t);
  if (!SetFileTime(h.get(), nullptr, &ft, &ft)) {
    return Error::New("chtimes " + path + ": " + win::ErrorText(GetLastError()));
  }
  return Error();
}

}  // namespace kb::fs
