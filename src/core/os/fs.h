// File helpers: whole-file reads, atomic replacement, temporary names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace kb::fs {

// Path texts are UTF-8; these give the file system's own form and back
// (wide on Windows, the same bytes elsewhere). Every file access goes through
// them: a narrow path on Windows would be read in the ANSI code page.
std::filesystem::path FsPath(const std::string& p);
std::string FromFsPath(const std::filesystem::path& p);
// std::fopen for a UTF-8 path; `mode` as for fopen ("rb", "wb", ...).
std::FILE* OpenFile(const std::string& path, const char* mode);

// Renames `from` over `to`, replacing an existing file there.
// Failure: "rename <from> <to>: <reason>".
Error Rename(const std::string& from, const std::string& to);
// The modification time of `path` to the file system's full precision.
// Failure: "stat <path>: <reason>".
Result<Time> ModTime(const std::string& path);
// Sets the access and modification times of `path` to `t`.
// Failure: "chtimes <path>: <reason>".
Error SetModTime(const std::string& path, Time t);

// The system temporary directory.
std::string TempDir();
// Creates `path` exclusively as an empty file with permissions `perm` before
// the umask (on Windows only the owner-write bit counts); false when something
// already stands there. Failure: the system's reason.
Result<bool> CreateNew(const std::string& path, unsigned perm);
// CreateNew that also opens the new file for writing (unbuffered, binary):
// nullptr when something already stands there.
Result<std::FILE*> CreateNewFile(const std::string& path, unsigned perm);
// SetMode and SetModTime on a file open for writing, by its handle: no path
// is looked up again. Failures name `path` as SetMode and SetModTime do.
Error SetOpenFileMode(std::FILE* f, const std::string& path, uint32_t mode);
Error SetOpenFileModTime(std::FILE* f, const std::string& path, Time t);
// Creates the directory `path` (its parent must exist) for this process's
// account alone, or checks the one already there, so that a folder with a
// fixed name in a shared directory cannot be planted by another user. A link
// (or any reparse point such as a junction), something other than a directory,
// or a directory owned by another account is refused with "unsafe directory
// <path>: <why>". POSIX: mode 0700, also set on an existing directory of ours.
// Windows: a protected access list for System, Administrators and the owner.
Error MkdirPrivate(const std::string& path);
// MkdirPrivate on every directory from `base` (which must exist) down to
// `path`, which must lie below it.
Error MkdirPrivateBelow(const std::string& base, const std::string& path);
// Flushes the file's data to stable storage. Failure: "sync <path>: <reason>".
Error SyncFile(const std::string& path);
// A new directory in `dir` (TempDir() when empty) named from `pattern`, whose
// "*" (or, without one, the end) takes a unique random part.
Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern);
// MkdirTemp for a directory only the helper's account can enter (MkdirPrivate):
// files staged there are never readable by other users.
Result<std::string> MkdirPrivateTemp(const std::string& dir, std::string_view pattern);
// A new empty file, created exclusively, named like MkdirTemp, with permissions
// `perm` before the umask (where the platform honours them).
Result<std::string> CreateTemp(const std::string& dir, std::string_view pattern, unsigned perm = 0600);
// CreateTemp that hands the new file over open for writing (CreateNewFile).
struct TempFile {
  std::string path;
  std::FILE* file = nullptr;
};
Result<TempFile> CreateTempFile(const std::string& dir, std::string_view pattern, unsigned perm = 0600);

// The longest file name (one path element) this code writes, in bytes: the
// limit of common file systems (Windows counts UTF-16 units, never more).
inline constexpr size_t kMaxNameBytes = 255;
// At most `max` bytes from the start (or, with `from_end`, the end) of `name`,
// without splitting a UTF-8 character.
std::string_view CutName(std::string_view name, size_t max, bool from_end = false);
// A CreateTemp pattern for a temporary file beside one named `base`, whose
// name fits kMaxNameBytes however long `base` is.
std::string TempPatternBeside(std::string_view base);

Result<std::string> ReadFile(const std::string& path);
// The SHA-256 of a file's content, as lowercase hexadecimal.
Result<std::string> FileSha256(const std::string& path);
// Replaces `path` durably with `data` by way of `temp` (a name beside it): a
// leftover file at `temp` is removed, `temp` is created anew, exclusively,
// with exactly the permission bits `perm` (where the platform honours them),
// written, flushed to stable storage and renamed over `path`; then the
// directory is flushed (POSIX) or the rename is written through (Windows).
// After a crash or power loss `path` holds either the old or the new bytes,
// never an empty or partial file. Any failure removes `temp`. Failures:
// "create <temp>: ...", "write <temp>: ...", "sync <temp>: ...",
// "rename <temp> <path>: ...".
Error CommitFile(const std::string& temp, const std::string& path, std::string_view data, unsigned perm);
// CommitFile through a fresh uniquely named temporary beside `path`.
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned perm = 0600);
bool Exists(const std::string& path);
// Removes a file or a whole tree; a missing path is not an error.
Error RemoveAll(const std::string& path);

// What a directory listing and Lstat report; links are never followed.
enum class FileType { Regular, Directory, Symlink, Other };

struct DirEntry {
  std::string name;
  FileType type = FileType::Other;
};

// The Windows file attributes a restore puts back, numbered by this code (not
// the system's values) so that a manifest reads the same on every platform.
enum FileAttribute : uint32_t {
  kAttrReadOnly = 1,
  kAttrHidden = 2,
  kAttrSystem = 4,
  kAttrArchive = 8,
};

struct FileInfo {
  FileType type = FileType::Other;
  int64_t size = 0;
  Time mod_time;
  // What the platform keeps besides times, each present only where the
  // platform has it: POSIX permission bits (st_mode & 07777, set-user-id,
  // set-group-id and sticky included), and the FileAttribute bits on Windows.
  std::optional<uint32_t> mode;
  std::optional<uint32_t> attributes;
  // The last change of the file's content or metadata, where the platform
  // keeps one the file's owner cannot set back (POSIX st_ctim).
  std::optional<Time> change_time;
};

// The entries of `dir` (without "." and ".."), sorted by name in byte order.
// Types come from the listing itself where the file system provides them.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);
// Type, size, modification time, and mode or attributes of `path` itself,
// without following a link.
Result<FileInfo> Lstat(const std::string& path);
// The same of a file open for reading (`path` names it in errors).
Result<FileInfo> OpenFileInfo(std::FILE* f, const std::string& path);
// One read of up to `n` bytes straight from the file under `f` (opened
// unbuffered): a short count is what the system gave, 0 the end.
Result<size_t> ReadSome(std::FILE* f, const std::string& path, char* buf, size_t n);

// Sets the POSIX permission bits of the file `path` (not of a link there) to
// `mode` & 07777 exactly, whatever the umask. Windows keeps no such bits: there
// it does nothing and succeeds. Failure: "chmod <path>: <reason>".
Error SetMode(const std::string& path, uint32_t mode);
// Sets the FileAttribute bits of `path` to `attributes`, clearing those of the
// four it lacks and keeping the file's other attributes. POSIX keeps no such
// attributes: there it does nothing and succeeds.
// Failure: "set attributes <path>: <reason>".
Error SetAttributes(const std::string& path, uint32_t attributes);
// True where SetMode changes anything (POSIX).
bool KeepsModes();

}  // namespace kb::fs
