// Runs agent-sim against the real helper and collects what it saw.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kb::e2e {

struct SimRun {
  int exit_code = -1;
  std::string stdout_text;              // one backup_result payload per line
  std::vector<std::string> results;     // the lines of stdout_text
  std::vector<std::string> trace;       // JSON lines: envelopes and events
  std::vector<std::string> helper_log;  // the helper's standard output lines
  std::string stderr_text;

  bool HelperLogged(const std::string& needle) const;
  // The helper's exit code from the trace, or -1.
  int HelperExit() const;
};

// Runs agent-sim with `args` (after --helper, --trace and --helper-log); an
// empty `config_dir` gives the helper a fresh empty configuration directory.
// `helper` replaces the real helper (a fake that misbehaves on purpose).
SimRun RunSim(const std::vector<std::string>& args, const std::string& config_dir = "",
              const std::string& helper = KB_HELPER_PATH, const std::optional<std::string>& input = std::nullopt);

// A fresh temporary directory removed at process exit is not needed: callers remove it.
std::string TempDir(const std::string& pattern);

}  // namespace kb::e2e
