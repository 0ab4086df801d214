// File names, renames and modification times on POSIX: paths are bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/os/fs.h"

namespace kb::fs {
namespace {

// Reads errno at the moment of the call, so it must run before any cleanup that could overwrite
// the value.
std::string Reason() { return std::generic_category().message(errno); }

}  // namespace

// An empty TMPDIR counts as unset.
std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Returns true if this call created the file and false if the name was taken; only other failures
// are errors. O_EXCL makes the test and the creation one step, and even a dangling symbolic link
// counts as taken. The umask may remove bits from `perm`.
Result<bool> CreateNew(const std::string& path, unsigned perm) {
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == EEXIST) return false;
  return Fail(Reason());
}

// Has three outcomes: an open stream owned by the caller, a null stream in a successful result
// when the path already exists, and an error. Callers must test for null before using the stream.
Result<std::FILE*> CreateNewFile(const std::string& path, unsigned perm) {
  if (perm == 0666) {
    // fopen's own exclusive creation: the same open(2), without the fcntl that fdopen adds.
    std::FILE* f = std::fopen(path.c_str(), "wbxe");
    if (!f) {
      if (errno == EEXIST) return static_cast<std::FILE*>(nullptr);
      return Fail(Reason());
    }
    // Without a stdio buffer a failed write is reported by the call that made it, not later by
    // fclose, and calls on the descriptor see the same data and position.
    std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
  }
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd < 0) {
    if (errno == EEXIST) return static_cast<std::FILE*>(nullptr);
    return Fail(Reason());
  }
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    // The reason is taken before close and unlink can change errno. Removing the file is right
    // here because this call has just created it.
    Error err = Error::New(Reason());
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(err);
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// Works on the descriptor, so the change reaches the open file even if the name now points
// elsewhere; `path` serves only the message. Unlike creation, fchmod ignores the umask.
Error SetOpenFileMode(std::FILE* f, const std::string& path, uint32_t mode) {
  if (::fchmod(::fileno(f), static_cast<mode_t>(mode & 07777)) != 0)
    return Error::New("chmod " + path + ": " + Reason());
  return Error();
}

// Sets access and modification time alike. Call it after the last write, since a later write moves
// the modification time again.
Error SetOpenFileModTime(std::FILE* f, const std::string& path, Time t) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(t.unix_sec);
  times[0].tv_nsec = t.nsec;
  times[1] = times[0];
  if (::futimens(::fileno(f), times) != 0) return Error::New("chtimes " + path + ": " + Reason());
  return Error();
}

Error SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("sync " + path + ": " + Reason());
  int rc = ::fsync(fd);
  // Saved before close, which may replace errno.
  std::string why = rc != 0 ? Reason() : "";
  ::close(fd);
  if (rc != 0) return Error::New("sync " + path + ": " + why);
  return Error();
}

Error MkdirPrivate(const std::string& path) {
  auto unsafe = [&](const std::string& why) { return Error::New("unsafe directory " + path + ": " + why); };
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::New("mkdir " + path + ": " + Reason());
  // Opened without following a link, then checked through the descriptor, so
  // the checks and the mode change apply to what was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Kept aside because lstat may overwrite it; it is put back below when the friendlier message
    // does not apply.
    int err = errno;
    struct stat lst;
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &lst) == 0)
      return unsafe(S_ISLNK(lst.st_mode) ? "it is a symbolic link" : "it is not a directory");
    errno = err;
    return Error::New("open " + path + ": " + Reason());
  }
  // Ownership is tested before the mode, so only a directory of the effective user is changed:
  // 0755 becomes 0700, while one already at 0700 is left alone.
  struct stat st;
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Error::New("stat " + path + ": " + Reason());
  } else if (st.st_uid != ::geteuid()) {
    err = unsafe("it is owned by user " + std::to_string(st.st_uid));
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    err = Error::New("chmod " + path + ": " + Reason());
  }
  ::close(fd);
  return err;
}

std::FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

// Replaces an existing target file in one step. Both names must be on the same file system;
// otherwise rename fails and nothing is copied.
Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::New("rename " + from + " " + to + ": " + Reason());
  return Error();
}

// Readers of `path` see either the old content or all of the new one: the data goes to `temp`, is
// flushed and closed, and only then takes the name. `temp` must therefore be on the same file
// system as `path`. It is removed when a step after its creation fails.
Error CommitFile(const std::string& temp, const std::string& path, std::string_view data, unsigned perm) {
  // A leftover from an interrupted run would make the exclusive creation below fail; a missing one
  // is the normal case.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Error::New("create " + temp + ": " + Reason());
  // Created with its final permission bits: the file is never more open than `perm`,
  // and fchmod makes it exactly `perm` whatever the umask.
  int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(perm));
  if (fd < 0) return Error::New("create " + temp + ": " + Reason());
  auto fail = [&](const std::string& op) {
    Error err = Error::New(op + " " + temp + ": " + Reason());
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };
  if (::fchmod(fd, static_cast<mode_t>(perm)) != 0) return fail("create");
  // write may take only part of the data: if 4 of 10 bytes are accepted, the next round starts at
  // offset 4 with 6 left. An interrupted call is repeated, and a result of 0 counts as failure so
  // the loop cannot spin. Empty data skips the loop and gives an empty file.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  // Must come before the rename, or a crash could leave the new name pointing at data that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("sync");
  int closed = ::close(fd);
  // Marks the descriptor as used up, so that fail() does not close a number that may already
  // belong to another file.
  fd = -1;
  if (closed != 0) return fail("write");
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error err = Error::New("rename " + temp + " " + path + ": " + Reason());
    ::unlink(temp.c_str());
    return err;
  }
  // The rename itself lives in the directory: flush it too. Failures here
  // change nothing for readers, so they are not reported.
  std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  // "a/b" gives "a", "/b" gives an empty string and so "/", and a bare "b" means the current
  // directory.
  if (dir.empty()) dir = path.starts_with('/') ? "/" : ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

// Follows symbolic links, as SetModTime does, so both deal with the target and not the link.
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
