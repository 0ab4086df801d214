// Permission bits on POSIX; Windows attributes do not exist here.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/os/fs.h"

namespace kb::fs {

Error SetMode(const std::string& path, uint32_t mode) {
  auto fail = [&] { return Error::New("chmod " + path + ": " + std::generic_category().message(errno)); };
  const auto bits = static_cast<mode_t>(mode & 07777);
  // A link planted where the file was is never followed to change another file.
  if (::fchmodat(AT_FDCWD, path.c_str(), bits, AT_SYMLINK_NOFOLLOW) == 0) return Error();
  if (errno != EOPNOTSUPP && errno != ENOSYS) return fail();
  // Without /proc the C library cannot change a file by its O_PATH handle.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail();
  if (S_ISLNK(st.st_mode)) return Error::New("chmod " + path + ": it is a symbolic link");
  if (::chmod(path.c_str(), bits) != 0) return fail();
  return Error();
}

Error SetAttributes(const std::string&, uint32_t) { return Error(); }

bool KeepsModes() { return true; }

}  // namespace kb::fs
