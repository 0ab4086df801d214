// Directory listings and link-preserving status on POSIX: one listing per
// directory (types from the listing itself) and one lstat per file.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/os/fs.h"

namespace kb::fs {

namespace {

FileType FromMode(mode_t m) {
  if (S_ISREG(m)) return FileType::Regular;
  if (S_ISDIR(m)) return FileType::Directory;
  if (S_ISLNK(m)) return FileType::Symlink;
  return FileType::Other;
}

// Takes the error number as an argument, so a caller can save errno, clean up, and still report
// the original cause.
std::string Errno(const char* op, const std::string& p, int err) {
  return std::string(op) + " " + p + ": " + std::generic_category().message(err);
}

}  // namespace

// Returns the entries sorted by name without "." and "..". Symbolic links are listed as links, not
// as what they point to, and a read error drops the partial list.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(Errno("open", dir, errno));
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared again after each stored entry because the lstat below may have set it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de{std::string(name), FileType::Other};
    switch (e->d_type) {
      case DT_REG:
        de.type = FileType::Regular;
        break;
      case DT_DIR:
        de.type = FileType::Directory;
        break;
      case DT_LNK:
        de.type = FileType::Symlink;
        break;
      // Some file systems do not give a type in the listing. If lstat fails as well, for example
      // because the file has just vanished, the entry stays in the list as Other.
      case DT_UNKNOWN: {
        struct stat st;
        std::string full = dir + "/" + de.name;
        if (::lstat(full.c_str(), &st) == 0) de.type = FromMode(st.st_mode);
        break;
      }
      default:
        break;
    }
    out.push_back(std::move(de));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Errno("readdir", dir, err));
  // Listing order is up to the file system, so sorting makes the result repeatable. The comparison
  // is by bytes: "B" comes before "a".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

namespace {
FileInfo FromStat(const struct stat& st) {
  FileInfo fi;
  fi.type = FromMode(st.st_mode);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mod_time = Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  fi.mode = static_cast<uint32_t>(st.st_mode & 07777);
  fi.change_time = Time::FromUnix(st.st_ctim.tv_sec, static_cast<int32_t>(st.st_ctim.tv_nsec));
  return fi;
}
}  // namespace

Result<FileInfo> Lstat(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Fail(Errno("lstat", p, errno));
  return FromStat(st);
}

// Asks through the descriptor, so it describes the file that is open even if `p` has since been
// renamed or replaced.
Result<FileInfo> OpenFileInfo(std::FILE* f, const std::string& p) {
  struct stat st;
  if (::fstat(::fileno(f), &st) != 0) return Fail(Errno("fstat", p, errno));
  return FromStat(st);
}

// Does a single read that may return fewer than `n` bytes; for a regular file 0 means its end. It
// goes past the stdio buffer, so mixing it with fread on the same stream would skip or reorder
// data.
Result<size_t> ReadSome(std::FILE* f, const std::string& p, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(::fileno(f), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(Errno("read", p, errno));
  }
}

}  // namespace kb::fs
