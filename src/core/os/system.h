// Facts about the running process and machine that differ per platform.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kb::sys {

// "linux" or "windows".
const char* PlatformName();
int ProcessId();
// The running executable with every symbolic link resolved.
Result<std::string> ExecutablePath();
// The command line's arguments as UTF-8. Windows hands main() its arguments in
// the ANSI code page, where characters outside it are already lost; there they
// are read again from the wide command line.
std::vector<std::string> Utf8Args(int argc, char** argv);

struct Account {
  std::string sid;       // security identifier; on POSIX the numeric user id
  std::string username;  // DOMAIN\user on Windows, the login name on POSIX
};
Result<Account> CurrentAccount();

// The computer's host name: the DNS host name on Windows (not the NetBIOS
// name, which is cut to 15 upper-case characters), gethostname on POSIX.
Result<std::string> Hostname();

// The columns of the terminal behind file descriptor `fd` (1 or 2); 80 when
// it is not a terminal or does not say.
int TerminalWidth(int fd);

// The directory holding agent.yaml and secrets.yaml.
std::string ConfigDir();
std::string GetEnv(const std::string& name);
bool HasEnv(const std::string& name);
void UnsetEnv(const std::string& name);

// Writes all of `s` to standard output (fd 1) or standard error (fd 2) with
// as few unbuffered writes as it takes: one per record keeps lines whole even
// across processes sharing the pipe.
void WriteStd(int fd, std::string_view s);
// Seconds east of UTC of the local time zone at `unix_sec`.
int LocalUtcOffset(int64_t unix_sec);

// Sets the allocator up for a long-lived helper; call in main before any
// thread starts. Large buffers (compression blocks, encoded results) go back
// to the system when freed, and all threads share two heaps: per-thread heaps
// keep what each thread freed, which adds up to megabytes when a restore or an
// upload runs on eight threads. Thread caches still serve small allocations
// without a lock.
void TuneAllocator();

// Hands memory the process freed back to the system. A long-lived helper
// calls it when its work ends: the heap of a large job would otherwise stay
// resident while it waits for the next command.
void ReleaseFreeMemory();

// Holds back interrupt and termination requests from every thread started
// later, so that only the watcher of OnShutdownSignal takes them. Call first in main.
void BlockShutdownSignals();
// Calls `fn` once, on a thread of its own, on the first interrupt or
// termination request (SIGINT/SIGTERM; console control events on Windows).
void OnShutdownSignal(std::function<void()> fn);

}  // namespace kb::sys
