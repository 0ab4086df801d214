// File names, renames and modification times on POSIX: paths are bytes.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/fs.h"

namespace kb::fs {
namespace {

std::string Reason() { return std::generic_category().message(errno); }

}  // namespace

std::FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::New("rename " + from + " " + to + ": " + Reason());
  return Error();
}

Result<Time> ModTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail("stat " + path + ": " + Reason());
  return Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

Error SetModTime(const std::string& path, Time t) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(t.unix_sec);
  times[0].tv_nsec = t.nsec;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return Error::New("chtimes " + path + ": " + Reason());
  return Error();
}

}  // namespace kb::fs
