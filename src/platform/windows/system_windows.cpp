// Windows implementation of core/system.h.
#include <windows.h>
// After windows.h, which they need.
#include <io.h>
#include <malloc.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/os/system.h"
#include "core/os/terminal.h"
#include "core/path.h"
#include "platform/windows/win_util.h"

namespace kb::sys {

const char* PlatformName() { return "windows"; }
int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

namespace {

// "\\?\C:\x" -> "C:\x", "\\?\UNC\srv\share" -> "\\srv\share".
std::wstring StripLongPrefix(std::wstring p) {
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + p.substr(8);
  if (p.rfind(L"\\\\?\\", 0) == 0) return p.substr(4);
  return p;
}

}  // namespace

std::vector<std::string> Utf8Args(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(win::Utf8(wide[i]));
  LocalFree(wide);
  return out;
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(win::LastError("GetModuleFileName"));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // Resolve links and junctions through the opened file itself.
  win::Handle h(CreateFileW(buf.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) return Fail(win::LastError("open " + win::Utf8(buf)));
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h.get(), final_path.data(), static_cast<DWORD>(final_path.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return win::Utf8(buf);  // no final name on this system: the module name is the best we have
    if (n < final_path.size()) {
      final_path.resize(n);
      break;
    }
    final_path.resize(n);
  }
  return win::Utf8(StripLongPrefix(final_path));
}

Result<Account> CurrentAccount() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return Fail(win::LastError("open process token"));
  win::Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string info(size, '\0');
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, info.data(), size, &size))
    return Fail(win::LastError("query token user"));
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;

  Account acct;
  wchar_t* sid_text = nullptr;
  if (!ConvertSidToStringSidW(sid, &sid_text)) return Fail(win::LastError("convert SID"));
  acct.sid = win::Utf8(sid_text);
  LocalFree(sid_text);

  wchar_t name[256], domain[256];
  DWORD name_len = 256, domain_len = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use))
    return Fail(win::LastError("look up account " + acct.sid));
  acct.username = domain_len > 0 ? win::Utf8(domain) + "\\" + win::Utf8(name) : win::Utf8(name);
  return acct;
}

Result<std::string> Hostname() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  std::wstring name(n, L'\0');
  if (n == 0 || !GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &n))
    return Fail(win::LastError("GetComputerNameEx"));
  name.resize(n);
  return win::Utf8(name);
}

std::string ConfigDir() {
  // The same development and test override as on POSIX (agent-sim --config-dir).
  if (std::string dir = GetEnv("KAVRIN_CONFIG_DIR"); !dir.empty()) return dir;
  std::string base;
  PWSTR known = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known)) && known) base = win::Utf8(known);
  CoTaskMemFree(known);
  if (base.empty()) base = GetEnv("ProgramData");
  if (base.empty()) base = R"(C:\ProgramData)";
  return path::Windows::Join(base, "Kavrin");
}

std::string GetEnv(const std::string& name) {
  std::wstring key = win::Wide(name);
  DWORD n = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(key.c_str(), value.data(), n);
  value.resize(n);
  return win::Utf8(value);
}

bool HasEnv(const std::string& name) {
  std::wstring key = win::Wide(name);
  wchar_t one;
  SetLastError(0);
  return GetEnvironmentVariableW(key.c_str(), &one, 1) > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

void UnsetEnv(const std::string& name) {
  std::wstring key = win::Wide(name);
  // The C runtime keeps a copy of the environment: clear both.
  _wputenv_s(key.c_str(), L"");
  SetEnvironmentVariableW(key.c_str(), nullptr);
}

namespace {

// Console control events become one call of the registered function. The
// handler runs on a thread the system creates; it only records the event.
struct ShutdownState {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;
};

ShutdownState& State() {
  static ShutdownState* s = new ShutdownState;  // never destroyed: the handler may run during exit
  return *s;
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      auto& s = State();
      {
        std::lock_guard lk(s.mu);
        s.requested = true;
      }
      s.cv.notify_all();
      // Close, log-off and shutdown end the process once the handler returns:
      // give the command loop time to wind down and exit by itself.
      if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) Sleep(4500);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void WriteStd(int fd, std::string_view s) {
  size_t off = 0;
  while (off < s.size()) {
    int n = _write(fd, s.data() + off, static_cast<unsigned>(s.size() - off));
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

int LocalUtcOffset(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm lt {};
  localtime_s(&lt, &t);
  struct tm gt {};
  gmtime_s(&gt, &t);
  return static_cast<int>(_mkgmtime(&lt) - _mkgmtime(&gt));
}

// The process heap is shared by all threads and gives large blocks back by itself.
void TuneAllocator() {}

void ReleaseFreeMemory() { _heapmin(); }

void BlockShutdownSignals() {
  static const bool installed = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
  (void)installed;
}

void OnShutdownSignal(std::function<void()> fn) {
  BlockShutdownSignals();
  auto& s = State();
  std::thread([&s, fn = std::move(fn)] {
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.requested; });
    lk.unlock();
    fn();
  }).detach();
}

int TerminalWidth(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  HANDLE h = GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (GetConsoleScreenBufferInfo(h, &info)) return info.srWindow.Right - info.srWindow.Left + 1;
  return 80;
}

bool LiveTerminal(int fd) {
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
  // A console only (a pipe, a file or NUL has no console mode); the escape
  // codes need processing turned on, which consoles before Windows 10 refuse.
  HANDLE h = GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) || SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace kb::sys
