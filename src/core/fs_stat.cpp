// Directory listings and link-preserving status for tree walks: one listing
// per directory and one status call per file, no more.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/fs.h"

#ifndef _WIN32
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace kb::fs {

#ifndef _WIN32
namespace {

FileType FromMode(mode_t m) {
  if (S_ISREG(m)) return FileType::Regular;
  if (S_ISDIR(m)) return FileType::Directory;
  if (S_ISLNK(m)) return FileType::Symlink;
  return FileType::Other;
}

// Takes the error number as an argument so that callers can save it before another call overwrites
// errno.
std::string Errno(const char* op, const std::string& p, int err) {
  return std::string(op) + " " + p + ": " + std::generic_category().message(err);
}

}  // namespace

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(Errno("open", dir, errno));
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero before each call that may end the loop.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de{std::string(name), FileType::Other};
    switch (e->d_type) {
      case DT_REG: de.type = FileType::Regular; break;
      case DT_DIR: de.type = FileType::Directory; break;
      case DT_LNK: de.type = FileType::Symlink; break;
      // Some file systems do not record the type in the directory entry, so this case costs a
      // status call. If that fails, for example because the file has just vanished, the entry
      // stays listed as Other.
      case DT_UNKNOWN: {
        struct stat st;
        std::string full = dir + "/" + de.name;
        if (::lstat(full.c_str(), &st) == 0) de.type = FromMode(st.st_mode);
        break;
      }
      default: break;
    }
    out.push_back(std::move(de));
    // A failed lstat above may have left errno set, which would otherwise pass for a readdir
    // failure at the end of the listing.
    errno = 0;
  }
  // Saved first because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Errno("readdir", dir, err));
  // The system returns entries in no fixed order; sorting by bytes makes listings repeatable, with
  // "B" before "a".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<FileInfo> Lstat(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Fail(Errno("lstat", p, errno));
  FileInfo fi;
  fi.type = FromMode(st.st_mode);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mod_time = Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  return fi;
}

#else
namespace stdfs = std::filesystem;
namespace {

FileType FromStatus(const stdfs::file_status& s) {
  if (stdfs::is_symlink(s)) return FileType::Symlink;
  if (stdfs::is_regular_file(s)) return FileType::Regular;
  if (stdfs::is_directory(s)) return FileType::Directory;
  return FileType::Other;
}

}  // namespace

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(FsPath(dir), ec), end;
  if (ec) return Fail("open " + dir + ": " + ec.message());
  std::vector<DirEntry> out;
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is picked up after it.
  for (; it != end; it.increment(ec)) {
    // A separate code keeps one unreadable entry from being taken for a failure of the whole
    // listing; that entry is listed as Other.
    std::error_code sec;
    auto st = it->symlink_status(sec);
    out.push_back(DirEntry{FromFsPath(it->path().filename()), sec ? FileType::Other : FromStatus(st)});
  }
  if (ec) return Fail("readdir " + dir + ": " + ec.message());
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<FileInfo> Lstat(const std::string& p) {
  std::error_code ec;
  auto path = FsPath(p);
  auto st = stdfs::symlink_status(path, ec);
  if (ec || st.type() == stdfs::file_type::not_found) return Fail("lstat " + p + ": " + ec.message());
  FileInfo fi;
  fi.type = FromStatus(st);
  // file_size follows links and fails on directories, so only regular files are asked; other types
  // keep the default size.
  if (fi.type == FileType::Regular) {
    fi.size = static_cast<int64_t>(stdfs::file_size(path, ec));
    if (ec) return Fail("lstat " + p + ": " + ec.message());
  }
  // The attribute query does not follow a link either.
  auto t = ModTime(p);
  if (!t) return Fail(t.error());
  fi.mod_time = *t;
  return fi;
}
#endif

}  // namespace kb::fs
