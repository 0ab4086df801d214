// Directory listings and link-preserving status on Windows, through the
// standard library's wide-path calls.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/os/fs.h"
#include "win_util.h"

namespace kb::fs {

namespace stdfs = std::filesystem;
namespace {

// Lstat and ReadDir pass in a status taken without following links, so a link shows up as Symlink
// and not as the type of its target.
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
  for (; it != end; it.increment(ec)) {
    // The entry's own error stays apart from ec: an entry whose status cannot be read is still
    // listed, as Other, while a failed increment makes the iterator equal end and is reported
    // after the loop.
    std::error_code sec;
    auto st = it->symlink_status(sec);
    out.push_back(DirEntry{FromFsPath(it->path().filename()), sec ? FileType::Other : FromStatus(st)});
  }
  if (ec) return Fail("readdir " + dir + ": " + ec.message());
  // The order in which entries arrive depends on the file system; sorting by name makes it
  // predictable.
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
  // file_size follows links, so it is asked just for regular files; other types keep the size
  // FileInfo starts with.
  if (fi.type == FileType::Regular) {
    fi.size = static_cast<int64_t>(stdfs::file_size(path, ec));
    if (ec) return Fail("lstat " + p + ": " + ec.message());
  }
  // The attribute queries do not follow a link either.
  auto t = ModTime(p);
  if (!t) return Fail(t.error());
  fi.mod_time = *t;
  DWORD attrs = GetFileAttributesW(win::Wide(p).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(win::LastError("lstat " + p));
  fi.attributes = win::KeptAttributes(attrs);
  return fi;
}
}  // namespace kb::fs
