// posix_spawn-based implementation of core/process.h.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/os/process.h"
#include "core/text/strings.h"

extern char** environ;

namespace kb::proc {
namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

// Directories usually carry the execute bit too, so the regular-file test is needed.
bool IsExecutable(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Inherited variables come first, without those to be replaced or removed, then the ones from
// env_set. A key named in both env_set and env_unset therefore ends up set.
std::vector<std::string> BuildEnv(const Options& opts) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (opts.env_set.count(key)) continue;
    bool drop = false;
    for (const auto& u : opts.env_unset) drop = drop || u == key;
    if (!drop) env.push_back(kv);
  }
  for (const auto& [k, v] : opts.env_set) env.push_back(k + "=" + v);
  return env;
}

// Uses the shell's convention for a child ended by a signal: SIGKILL, number 9, gives 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Handle to one child process. `code_` stays empty until the child has been reaped by Wait or
// Poll, and then keeps the exit code for good. That matters because a status can be collected only
// once, and the system may give the pid to another process afterwards.
class PosixChild : public Child {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override {
    if (!code_) {
      // Reap in the background would need a thread; a child handle dropped
      // early is killed so it never outlives its owner unnoticed.
      ::kill(pid_, SIGKILL);
      // Collects the killed child, which would otherwise remain as a zombie.
      Wait();
    }
  }
  int Pid() const override { return pid_; }
  int Wait() override {
    if (code_) return *code_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    code_ = DecodeStatus(status);
    return *code_;
  }
  std::optional<int> Poll() override {
    if (code_) return code_;
    int status = 0;
    // With WNOHANG a result of 0 means the child is still running, so `code_` stays empty.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) code_ = DecodeStatus(status);
    return code_;
  }
  void Signal(int sig) override {
    // After reaping, the pid may belong to an unrelated process, so nothing is sent.
    if (!code_) ::kill(pid_, sig);
  }
  void Kill() override { Signal(SIGKILL); }

 private:
  pid_t pid_;
  std::optional<int> code_;
};

// Writes to a child's input with SIGPIPE held back: a tool that exits without
// reading gives EPIPE here instead of ending this process.
ssize_t WriteNoSigpipe(int fd, const void* data, size_t n) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE that was already waiting is not ours, so it must not be consumed below.
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, data, n);
  const int saved = errno;
  // The failed write left a SIGPIPE pending on this thread. It is taken off with a zero timeout
  // before the old mask returns; otherwise it would be delivered right then.
  if (w < 0 && saved == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Restored because the caller decides from errno whether to retry or give up.
  errno = saved;
  return w;
}

// In each pair, index 0 is the reading end and 1 the writing end; -1 means not open. The
// destructor closes what is left on every return path, so code that closes an end early must set
// it to -1 to avoid closing it twice.
struct Pipes {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  ~Pipes() {
    for (int* p : {in, out, err})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  }
};

// Starts the program with the given streams, environment and folder. A null `pipes` is the form
// used by Start, where output goes to a file, to standard error or to the inherited stream.
Result<pid_t> Spawn(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                    const Options& opts, Pipes* pipes) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals, whatever this process blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  // An ignored SIGPIPE would survive into the new program, so the child gets the default action
  // back.
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The pipes are close-on-exec, but the copies made by dup2 are not, so the child keeps only
  // descriptors 0 to 2. The actions run in the order added: standard output is in place before
  // standard error is pointed at it.
  if (pipes) {
    if (pipes->in[0] >= 0)
      posix_spawn_file_actions_adddup2(&fa, pipes->in[0], 0);
    else
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (pipes->out[1] >= 0) posix_spawn_file_actions_adddup2(&fa, pipes->out[1], 1);
    if (pipes->err[1] >= 0)
      posix_spawn_file_actions_adddup2(&fa, pipes->err[1], 2);
    else if (opts.combine_output && pipes->out[1] >= 0)
      posix_spawn_file_actions_adddup2(&fa, pipes->out[1], 2);
  } else if (!opts.stdout_path.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, opts.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else if (opts.stdout_to_stderr) {
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
  }
  // Added last, so a relative stdout_path is opened from this process's folder and not from
  // opts.dir.
  if (!opts.dir.empty()) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
    posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
#endif
  }
  std::vector<std::string> argv_s;
  argv_s.push_back(name);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not change or go away before posix_spawn returns.
  // The same holds for envp and env_s.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = BuildEnv(opts);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so `rc` is used for the message and not errno.
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail("could not start " + name + ": " + ErrnoText(rc));
  return pid;
}

}  // namespace

// A name with a slash is checked as it stands and never searched for; other names take the first
// match in PATH order.
Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) return name;
    return Fail("exec: " + str::Quote(name) + ": executable file not found");
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : str::Split(path ? path : "", ':')) {
    if (dir.empty() || dir[0] != '/') continue;  // never the current folder
    std::string candidate = dir + "/" + name;
    if (IsExecutable(candidate)) return candidate;
  }
  return Fail("exec: " + str::Quote(name) + ": executable file not found in $PATH");
}

// Runs a program to its end, feeding its input and collecting its output in one poll loop so that
// neither side blocks the other. Cancellation and the output limit both kill the child but still
// reap it, and what was collected stays in `out` even when an error is returned.
Error Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args, const Options& opts,
          Output& out) {
  out = Output{};
  auto path = LookPath(name);
  if (!path) return Error::Wrap("could not start " + name, path.error());
  Pipes p;
  if ((opts.stdin_data && ::pipe2(p.in, O_CLOEXEC) != 0) || (!opts.inherit_stdout && ::pipe2(p.out, O_CLOEXEC) != 0) ||
      (!opts.combine_output && !opts.inherit_stderr && ::pipe2(p.err, O_CLOEXEC) != 0))
    return Error::New("could not start " + name + ": pipe: " + ErrnoText(errno));
  auto pid = Spawn(*path, name, args, opts, &p);
  if (!pid) return pid.error();
  PosixChild child(*pid);
  // This process must give up the child's ends. While it held a writing end itself, the reads
  // below would never see the end of the output.
  for (int* fds : {p.in + 0, p.out + 1, p.err + 1}) {
    if (*fds >= 0) {
      ::close(*fds);
      *fds = -1;
    }
  }
  int in_fd = p.in[1], out_fd = p.out[0], err_fd = p.err[0];
  // A blocking write of large input could hang while the child waits for its own output to be
  // read.
  if (in_fd >= 0) fcntl(in_fd, F_SETFL, O_NONBLOCK);
  size_t in_off = 0;
  // With nothing to send, closing at once lets the child see the end of its input.
  if (in_fd >= 0 && opts.stdin_data->empty()) {
    ::close(in_fd);
    p.in[1] = in_fd = -1;
  }
  bool killed = false, too_large = false;
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    if (!killed && ctx.Done()) {
      child.Kill();
      killed = true;
    }
    // A killed child's own children may still hold the pipes open: once the
    // child is gone, stop waiting for their end.
    if (killed && child.Poll()) break;
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // Wakes at least every 200 ms, so cancellation is noticed even when the child is silent.
    int r = ::poll(fds, n, 200);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == in_fd) {
        const std::string& data = *opts.stdin_data;
        ssize_t w = WriteNoSigpipe(in_fd, data.data() + in_off, data.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        // The child no longer reads, which is not an error in itself. Treating the input as fully
        // sent makes the next test close the pipe.
        if (w < 0 && errno != EAGAIN && errno != EINTR) in_off = data.size();
        if (in_off >= data.size()) {
          ::close(in_fd);
          p.in[1] = in_fd = -1;
        }
        continue;
      }
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        size_t have = out.output.size() + out.error_output.size();
        // Both streams share one limit. With a limit of 100, 90 bytes held and 30 read, 10 are
        // kept. The inner min keeps the unsigned subtraction from wrapping.
        size_t keep = std::min(static_cast<size_t>(got), opts.max_output - std::min(have, opts.max_output));
        (fd == out_fd ? out.output : out.error_output).append(buf, keep);
        if (keep < static_cast<size_t>(got) && !too_large) {
          too_large = true;  // the child is ended; what it still writes is dropped
          child.Kill();
          killed = true;
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        if (fd == out_fd)
          p.out[0] = out_fd = -1;
        else
          p.err[0] = err_fd = -1;
      }
    }
  }
  // Both outputs may be inherited: keep honouring cancellation while waiting.
  for (int delay_ms = 1; !child.Poll(); delay_ms = std::min(delay_ms * 2, 50)) {
    if (!killed && ctx.Done()) {
      child.Kill();
      killed = true;
    }
    ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
  }
  out.exit_code = child.Wait();
  // Tested first because exceeding the limit also sets `killed` and would otherwise be reported as
  // a cancellation.
  if (too_large) return OutputTooLarge(name, opts.max_output);
  if (killed) return !ctx.Err().ok() ? ctx.Err() : ErrCanceled();
  if (out.exit_code != 0) return Error::New(name + ": exit code " + std::to_string(out.exit_code));
  return Error();
}

// Returns at once with a handle that the caller must keep, since destroying it kills a running
// child. No pipes are made: stdin_data is not sent, and the child shares this process's standard
// input.
Result<std::unique_ptr<Child>> Start(const std::string& name, const std::vector<std::string>& args,
                                     const Options& opts) {
  auto path = LookPath(name);
  if (!path) return Fail(Error::Wrap("could not start " + name, path.error()));
  auto pid = Spawn(*path, name, args, opts, nullptr);
  if (!pid) return Fail(pid.error());
  return std::unique_ptr<Child>(new PosixChild(*pid));
}

}  // namespace kb::proc
