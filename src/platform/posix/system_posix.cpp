/*
 * Reports facts about the process and its host, and handles shutdown signals, standard output and
 * the allocator, through POSIX and Linux calls. The functions keep no state of their own between
 * calls; what lasts is process-wide, namely the environment, the signal masks and the allocator
 * settings. Signal handling depends on order: a thread inherits its creator's mask, so the
 * shutdown signals must be blocked before other threads start.
 */
#include <pwd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/os/system.h"
#include "core/os/terminal.h"

namespace kb::sys {

const char* PlatformName() { return "linux"; }
int ProcessId() { return static_cast<int>(::getpid()); }

std::vector<std::string> Utf8Args(int argc, char** argv) { return {argv, argv + argc}; }

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for the zero written below.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  buf[n] = '\0';
  char resolved[PATH_MAX];
  if (!::realpath(buf, resolved)) return Fail(std::string("realpath ") + buf + ": " + std::strerror(errno));
  return std::string(resolved);
}

Result<Account> CurrentAccount() {
  uid_t uid = ::geteuid();
  passwd pw{};
  passwd* out = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 with a null out when the uid has no entry, so both are tested. The
  // strings in pw point into buf and must be copied before returning.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &out) != 0 || out == nullptr)
    return Fail("user: unknown userid " + std::to_string(uid));
  return Account{std::to_string(uid), pw.pw_name};
}

Result<std::string> Hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(std::string("gethostname: ") + std::strerror(errno));
  return std::string(buf);
}

std::string ConfigDir() {
  std::string dir = GetEnv("KAVRIN_CONFIG_DIR");
  return dir.empty() ? "/etc/kavrin" : dir;
}

// An unset variable and one set to empty both give an empty string; HasEnv tells them apart.
std::string GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}
bool HasEnv(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }
void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

namespace {
sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

// Loops because write may take only part of s. An interrupted call is repeated; any other failure
// ends the output, since there is no result to report it through.
void WriteStd(int fd, std::string_view s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

int LocalUtcOffset(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm lt {};
  localtime_r(&t, &lt);
  // Seconds east of UTC at that instant, daylight saving included: UTC+1 gives 3600.
  return static_cast<int>(lt.tm_gmtoff);
}

void TuneAllocator() {
#if defined(__GLIBC__)
  // By default glibc raises the mmap threshold after the first large free and
  // keeps later large buffers in its heaps, which adds up the peaks.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, 2);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);  // free pages of every arena, not only the top of the main heap
#endif
}

void BlockShutdownSignals() {
  sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void OnShutdownSignal(std::function<void()> fn) {
  // The signals are blocked in every thread and taken synchronously on one.
  BlockShutdownSignals();
  sigset_t set = ShutdownSet();
  // The thread waits in sigwait and runs fn once as ordinary code, not inside a signal handler, so
  // fn may lock and allocate.
  std::thread([set, fn = std::move(fn)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    fn();
  }).detach();
}

int TerminalWidth(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

bool LiveTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace kb::sys
