// The one process runner: a tool by name (found on the search path) or by
// full path, an argument vector, no shell; output captured.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kb::proc {

// How much a run may capture, standard output and error together: far above
// what any tool's answer needs, far below what a runaway tool can print.
inline constexpr size_t kDefaultMaxOutput = 64 << 20;

struct Options {
  bool combine_output = false;  // standard error goes into `output` too
  std::optional<std::string> stdin_data;
  std::string dir;                             // working directory; empty: inherit
  std::map<std::string, std::string> env_set;  // added to or replacing the inherited environment
  std::vector<std::string> env_unset;          // removed from the inherited environment
  bool inherit_stdout = false;                 // child writes to our standard output
  bool inherit_stderr = false;                 // child writes to our standard error
  // For Start(): where the child's standard output goes instead of ours.
  std::string stdout_path;        // a file, created or truncated
  bool stdout_to_stderr = false;  // our standard error
  // The tool writes console text (the console's code page, or UTF-16 behind a
  // byte-order mark): captured output is converted to UTF-8. Windows only;
  // POSIX output is left as it is.
  bool console_text = false;
  // Captured bytes (output and error together) beyond which the child is
  // ended and the run fails with "<name>: output too large (more than N bytes)".
  size_t max_output = kDefaultMaxOutput;
};

struct Output {
  int exit_code = -1;
  std::string output;  // standard output (and error when combined)
  std::string error_output;
};

// Runs to completion. A tool that cannot be started gives an error
// "could not start <name>: <cause>"; a non-zero exit gives an error
// "<name>: exit code N" together with the captured output in `out`.
// Cancelling `ctx` kills the child, and so does output beyond the options'
// max_output (ErrOutputTooLarge(), with what was captured up to the limit).
const Error& ErrOutputTooLarge();  // "output too large"
// "<name>: output too large (more than N bytes)", wrapping ErrOutputTooLarge().
Error OutputTooLarge(const std::string& name, size_t limit);

// A tool's output as error messages quote it: the first 4 KiB (cut at a
// character boundary, "..." added), so a flood never reaches a message whole.
std::string OutputExcerpt(std::string_view output);

Error Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args, const Options& opts,
          Output& out);

// A started child whose standard streams are left to the caller's options.
class Child {
 public:
  virtual ~Child() = default;
  virtual int Pid() const = 0;
  // Waits for exit; the exit code (128+N for a signal on POSIX).
  virtual int Wait() = 0;
  // Non-blocking check; the exit code once ended.
  virtual std::optional<int> Poll() = 0;
  virtual void Signal(int sig) = 0;  // POSIX signal number; terminate on Windows
  virtual void Kill() = 0;
};

Result<std::unique_ptr<Child>> Start(const std::string& name, const std::vector<std::string>& args,
                                     const Options& opts);

// The full path of `name` on the search path, or an error. Relative entries
// of the search path (and empty ones) are skipped, so a tool is never taken
// from whatever the current folder happens to be.
Result<std::string> LookPath(const std::string& name);

// The process runner as an object, for code that takes it as a boundary so
// that tests can answer in its place. Safe for concurrent use.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Error Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
                    const Options& opts, Output& out) = 0;
};
// The runner that starts real processes (Run above).
Runner& SystemRunner();

}  // namespace kb::proc
