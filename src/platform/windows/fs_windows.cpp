// File names, renames and modification times on Windows: UTF-16 names, file
// times in 100 ns ticks (the C runtime's would be whole seconds).
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/os/dacl.h"
#include "core/os/fs.h"
#include "core/os/system.h"
#include "win_util.h"

namespace kb::fs {
namespace {

// FILETIME counts 100 ns ticks from 1601-01-01.
constexpr int64_t kTicksPerSecond = 10000000;
// 369 years with 89 leap days: 134774 days of 86400 s.
constexpr int64_t kSecondsTo1970 = 11644473600LL;

// For dates after 1601 the remainder is not negative, so a time before 1970 gets negative seconds
// and a positive nanosecond part: one tick before 1970 becomes second -1 with 999999900 ns.
Time FromFileTime(const FILETIME& ft) {
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  int64_t sec = ticks / kTicksPerSecond, rem = ticks % kTicksPerSecond;
  return Time::FromUnix(sec - kSecondsTo1970, static_cast<int32_t>(rem * 100));
}

// A tick is 100 ns, so finer digits are dropped: 1234 ns becomes 12 ticks and reads back as 1200
// ns. t must not lie before 1601, because a negative count would wrap in the unsigned cast.
FILETIME ToFileTime(Time t) {
  auto ticks = static_cast<uint64_t>((t.unix_sec + kSecondsTo1970) * kTicksPerSecond + t.nsec / 100);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

std::string TempDir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  std::string s = ec ? std::string("C:\\Windows\\Temp") : FromFsPath(p);
  while (s.size() > 3 && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

// CREATE_NEW checks for the name and creates the file in one step, so of two callers racing for a
// name just one gets true. False means the name is taken; other failures come back as errors. The
// new file is left empty.
Result<bool> CreateNew(const std::string& path, unsigned perm) {
  // Without the owner-write bit the file is read-only.
  DWORD attrs = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  win::Handle h(CreateFileW(win::Wide(path).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW, attrs,
                            nullptr));
  if (h.Valid()) return true;
  DWORD err = GetLastError();
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return false;
  return Fail(win::ErrorText(err));
}

// Like CreateNew, but hands back an open stream that the caller must fclose. A taken name gives a
// null pointer inside a successful result, so callers have to test both the result and the
// pointer.
Result<std::FILE*> CreateNewFile(const std::string& path, unsigned perm) {
  DWORD attrs = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = CreateFileW(win::Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, CREATE_NEW, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return static_cast<std::FILE*>(nullptr);
    return Fail(win::ErrorText(err));
  }
  // The C runtime takes the handle over: fclose closes it.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  std::FILE* f = fd >= 0 ? ::_fdopen(fd, "wb") : nullptr;
  if (!f) {
    // Once the descriptor exists it owns the handle, and _close releases both; calling CloseHandle
    // as well would close it twice. Without a descriptor the handle is still ours.
    if (fd >= 0)
      ::_close(fd);
    else
      CloseHandle(h);
    DeleteFileW(win::Wide(path).c_str());
    return Fail("cannot open the new file");
  }
  // Without a buffer each write goes to the system at once, so a failure shows at the write itself
  // and not at fclose.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// Asks the open handle and not the path, so the answer belongs to this file even if its name has
// since been moved or reused. p serves for the error text.
Result<FileInfo> OpenFileInfo(std::FILE* f, const std::string& p) {
  auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
  BY_HANDLE_FILE_INFORMATION info;
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return Fail(win::LastError("fstat " + p));
  FileInfo fi;
  fi.type = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileType::Directory : FileType::Regular;
  // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301 bytes.
  fi.size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  fi.mod_time = FromFileTime(info.ftLastWriteTime);
  fi.attributes = win::KeptAttributes(info.dwFileAttributes);
  return fi;
}

// Reads straight from the handle, past the C runtime's buffer, so mixing it with fread on one
// stream would miss bytes already buffered there. It may return fewer than n bytes, and returns 0
// at the end of the file.
Result<size_t> ReadSome(std::FILE* f, const std::string& p, char* buf, size_t n) {
  auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
  DWORD got = 0;
  // ReadFile counts in a DWORD. Without the 1 GiB cap a request of 4 GiB would be cut to 0 and
  // look like the end of the file.
  const auto want = static_cast<DWORD>(std::min<size_t>(n, size_t{1} << 30));
  if (h == INVALID_HANDLE_VALUE || !::ReadFile(h, buf, want, &got, nullptr)) return Fail(win::LastError("read " + p));
  return size_t{got};
}

// Windows keeps no permission bits.
Error SetOpenFileMode(std::FILE*, const std::string&, uint32_t) { return Error(); }

Error SetOpenFileModTime(std::FILE* f, const std::string& path, Time t) {
  // Data left in the stream's buffer would be written after the time is set and change it again,
  // so it goes out first.
  std::fflush(f);
  auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
  FILETIME ft = ToFileTime(t);
  if (h == INVALID_HANDLE_VALUE || !SetFileTime(h, nullptr, &ft, &ft)) {
    return Error::New("chtimes " + path + ": " + win::ErrorText(GetLastError()));
  }
  return Error();
}

// FlushFileBuffers needs a handle with write access, so a file marked read-only already fails at
// the open.
Error SyncFile(const std::string& path) {
  win::Handle h(CreateFileW(win::Wide(path).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid() || !FlushFileBuffers(h.get()))
    return Error::New("sync " + path + ": " + win::ErrorText(GetLastError()));
  return Error();
}

// Makes the directory, or takes over an existing one if it passes the checks. These run on one
// open handle: first that it is a real directory, then who owns it, and just after that is the
// access list replaced.
Error MkdirPrivate(const std::string& path) {
  auto unsafe = [&](const std::string& why) { return Error::New("unsafe directory " + path + ": " + why); };
  auto account = sys::CurrentAccount();
  if (!account) return Error::Wrap("mkdir " + path, account.error());
  // System, Administrators and this account, inherited by what is made inside.
  std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + account->sid + ")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win::Wide(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return Error::Wrap("mkdir " + path, win::LastError("convert " + sddl));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // With the descriptor passed in, the list is in force from the moment the directory exists; set
  // afterwards, it would leave a gap with the parent's inherited access.
  bool created = CreateDirectoryW(win::Wide(path).c_str(), &sa) != 0;
  // Saved before LocalFree, which may change the last error.
  DWORD create_err = GetLastError();
  LocalFree(sd);
  if (!created && create_err != ERROR_ALREADY_EXISTS)
    return Error::New("mkdir " + path + ": " + win::ErrorText(create_err));
  // Opened without following a reparse point, then checked through the handle.
  win::Handle h(CreateFileW(win::Wide(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.Valid()) return Error::New("open " + path + ": " + win::ErrorText(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info))
    return Error::New("stat " + path + ": " + win::ErrorText(GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return unsafe("it is a link or junction");
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return unsafe("it is not a directory");
  // A new directory already got its list through sa, so the owner check and the second application
  // are for existing ones.
  if (created) return Error();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR owner_sd = nullptr;
  DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                             &owner_sd);
  // GetSecurityInfo returns its error code directly, so rc is used here and not GetLastError.
  if (rc != ERROR_SUCCESS) return Error::New("read owner of " + path + ": " + win::ErrorText(rc));
  std::string owner_text;
  wchar_t* text = nullptr;
  // owner points into owner_sd, so it is turned into text before that is freed. If the conversion
  // fails the text stays empty, which the message below words as "another account".
  if (ConvertSidToStringSidW(owner, &text)) {
    owner_text = win::Utf8(text);
    LocalFree(text);
  }
  LocalFree(owner_sd);
  // Made by this account, or by an elevated process (owned by Administrators or System).
  if (owner_text != account->sid && owner_text != "S-1-5-32-544" && owner_text != "S-1-5-18")
    return unsafe("it is owned by " + (owner_text.empty() ? std::string("another account") : owner_text));
  return dacl::ApplyWindowsDACL(path, sddl);
}

// The narrow fopen would read the path in the process's code page, not as UTF-8. Null on failure,
// as with fopen.
std::FILE* OpenFile(const std::string& path, const char* mode) {
  return ::_wfopen(win::Wide(path).c_str(), win::Wide(mode).c_str());
}

Error Rename(const std::string& from, const std::string& to) {
  std::wstring wfrom = win::Wide(from), wto = win::Wide(to);
  if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return Error();
  // Taken before the attribute query below, which may replace the last error.
  DWORD err = GetLastError();
  // A read-only file is not replaced: as on POSIX, where the directory alone
  // decides, the attribute gives way, and comes back if the rename still fails.
  DWORD attrs = GetFileAttributesW(wto.c_str());
  // A file whose sole attribute is read-only leaves 0 here; FILE_ATTRIBUTE_NORMAL is then passed
  // to stand for no attributes.
  DWORD writable = attrs & ~FILE_ATTRIBUTE_READONLY;
  if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
      !(attrs & FILE_ATTRIBUTE_DIRECTORY) &&
      SetFileAttributesW(wto.c_str(), writable ? writable : FILE_ATTRIBUTE_NORMAL)) {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return Error();
    err = GetLastError();
    SetFileAttributesW(wto.c_str(), attrs);
  }
  return Error::New("rename " + from + " " + to + ": " + win::ErrorText(err));
}

// path stays untouched until data has been written to temp and flushed, and the rename then swaps
// it in whole. temp has to be on the same volume as path, since the move is not allowed to copy. A
// leftover temp is deleted first because CREATE_NEW refuses an existing file.
Error CommitFile(const std::string& temp, const std::string& path, std::string_view data, unsigned perm) {
  std::wstring wtemp = win::Wide(temp);
  if (!DeleteFileW(wtemp.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return win::LastError("create " + temp);
  // Access comes from the folder's inherited list (and the caller's list set
  // afterwards); of the mode bits only owner-write means anything here.
  DWORD attrs = (perm & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  win::Handle h(CreateFileW(wtemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attrs, nullptr));
  if (!h.Valid()) return win::LastError("create " + temp);
  // The order matters: the error is built before the cleanup calls can change it, the handle is
  // closed because its share mode of 0 keeps the file from being deleted, and the attributes are
  // reset because a read-only file cannot be deleted.
  auto fail = [&](const std::string& op) {
    Error err = win::LastError(op + " " + temp);
    h.Reset();
    SetFileAttributesW(wtemp.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(wtemp.c_str());
    return err;
  };
  for (size_t done = 0; done < data.size();) {
    // WriteFile takes a DWORD count, so 2.5 GiB goes out as 1, 1 and 0.5 GiB. done advances by
    // what was really written, which covers short writes.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h.get(), data.data() + done, chunk, &written, nullptr) || written == 0) return fail("write");
    done += written;
  }
  if (!FlushFileBuffers(h.get())) return fail("sync");
  // Opened with share mode 0, the file cannot be renamed while this handle is open.
  h.Reset();
  // Write-through: the call returns once the rename is on disk.
  if (!MoveFileExW(wtemp.c_str(), win::Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error err = Error::New("rename " + temp + " " + path + ": " + win::ErrorText(GetLastError()));
    SetFileAttributesW(wtemp.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(wtemp.c_str());
    return err;
  }
  return Error();
}

// Asks by path without opening the file, so a link gives its own time and not its target's; Lstat
// relies on that.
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
  if (!h.Valid()) return Error::New("chtimes " + path + ": " + win::ErrorText(GetLastError()));
  // Last access and last write both become t, and the null pointer leaves the creation time alone.
  // The right to write attributes is enough for this and is granted on read-only files too.
  FILETIME ft = ToFileTime(t);
  if (!SetFileTime(h.get(), nullptr, &ft, &ft)) {
    return Error::New("chtimes " + path + ": " + win::ErrorText(GetLastError()));
  }
  return Error();
}

}  // namespace kb::fs
