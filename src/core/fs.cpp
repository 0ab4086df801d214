/*
 * Offers file helpers that report failures as error values carrying the operation and the path.
 * Paths are UTF-8 strings, converted at the border to the standard library's path type. Temporary
 * files and directories share one naming helper and retry when a name is taken. Atomic writing
 * builds on them: it fills a temporary file beside the target, then renames it into place,
 * removing the temporary if a step after its creation fails.
 */
#include "core/fs.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/crypto.h"
#include "core/path.h"
#include "core/system.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kb::fs {
namespace stdfs = std::filesystem;

namespace {

// The last "*" is replaced by 12 hex digits (6 random bytes): "kb-*" becomes "kb-" plus the
// digits. Without a star they go at the end.
std::string Named(const std::string& dir, std::string_view pattern) {
  std::string random = crypto::RandomHex(6);
  std::string name(pattern);
  auto star = name.rfind('*');
  if (star == std::string::npos) name += random;
  else name.replace(star, 1, random);
  return path::Native::Join(dir.empty() ? TempDir() : dir, name);
}

std::string ErrText(const std::error_code& ec) { return ec.message(); }

}  // namespace

// Going through char8_t makes the library read the bytes as UTF-8; a plain char string would be
// taken in the active code page on Windows.
stdfs::path FsPath(const std::string& p) {
  return stdfs::path(std::u8string(reinterpret_cast<const char8_t*>(p.data()), p.size()));
}

std::string FromFsPath(const stdfs::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string TempDir() {
#ifdef _WIN32
  std::error_code ec;
  auto p = stdfs::temp_directory_path(ec);
  // Trailing separators are trimmed below, but the size limit of 3 keeps a root such as "C:\"
  // whole, since "C:" means something else.
  std::string s = ec ? std::string("C:\\Windows\\Temp") : FromFsPath(p);
  while (s.size() > 3 && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
#else
  std::string t = sys::GetEnv("TMPDIR");
  return t.empty() ? "/tmp" : t;
#endif
}

Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string p = Named(dir, pattern);
    std::error_code ec;
    // A directory that already exists gives false with no error code, which leads to another
    // attempt under a new name; a real error ends the loop at once.
    if (stdfs::create_directory(FsPath(p), ec)) return p;
    if (ec) return Fail("mkdirtemp " + p + ": " + ErrText(ec));
  }
  return Fail("mkdirtemp: too many attempts in " + dir);
}

Result<std::string> CreateTemp(const std::string& dir, std::string_view pattern, unsigned perm) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string p = Named(dir, pattern);
#ifdef _WIN32
    // Only the owner-write bit means anything here: without it the file is read-only.
    int fd = _wopen(FsPath(p).c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, (perm & 0200) ? _S_IREAD | _S_IWRITE : _S_IREAD);
    if (fd >= 0) {
      _close(fd);
      return p;
    }
#else
    // O_EXCL makes the existence check and the creation one step, so two processes cannot both get
    // the same name. The process umask may still clear bits of `perm`.
    int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(perm));
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
#endif
    // Only a name collision is worth another try; a missing directory or denied access would fail
    // the same way each time.
    if (errno != EEXIST) return Fail("createtemp " + p + ": " + std::generic_category().message(errno));
  }
  return Fail("createtemp: too many attempts in " + dir);
}

Result<std::string> ReadFile(const std::string& p) {
  std::ifstream in(FsPath(p), std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!stdfs::exists(FsPath(p), ec)) return Fail("open " + p + ": no such file or directory");
    return Fail("open " + p + ": cannot read");
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail("read " + p + ": read error");
  return data;
}

Error WriteFileAtomic(const std::string& p, std::string_view data) {
  auto [dir, base] = path::Native::Split(p);
  // The temporary must share the target's directory because a rename cannot replace a file across
  // file systems. A bare file name has an empty directory part, which Named() would turn into
  // TempDir(), hence the ".".
  auto tmp = CreateTemp(dir.empty() ? "." : dir, "." + base + ".tmp-*");
  if (!tmp) return tmp.error();
  {
    std::ofstream out(FsPath(*tmp), std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Without the flush a full disk might show only when the destructor closes the stream, after
    // the state was tested.
    out.flush();
    if (!out) {
      std::error_code ec;
      stdfs::remove(FsPath(*tmp), ec);
      return Error::New("write " + *tmp + ": write failed");
    }
  }
#ifndef _WIN32
  // The data is synced before the rename, so that a power loss does not leave the new name on
  // unwritten contents. The stream exposes no descriptor, hence the reopening.
  int fd = ::open(tmp->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
#endif
  if (Error e = Rename(*tmp, p)) {
    std::error_code ec;
    stdfs::remove(FsPath(*tmp), ec);
    return e;
  }
  return Error();
}

// Follows links, so a dangling link counts as absent, as does a path whose status cannot be read.
bool Exists(const std::string& p) {
  std::error_code ec;
  return stdfs::exists(FsPath(p), ec);
}

Error RemoveAll(const std::string& p) {
  std::error_code ec;
  stdfs::remove_all(FsPath(p), ec);
  if (ec) return Error::New("remove " + p + ": " + ErrText(ec));
  return Error();
}

}  // namespace kb::fs
