/*
 * Runs agent-sim as a child process and gathers its output, trace and helper log into one SimRun.
 * RunSim makes a scratch folder for the trace and the log, builds the command line, waits for the
 * process and splits the texts into lines. The files are read before the folder is deleted, so the
 * returned SimRun holds its own copies. The two query methods search those lines afterwards.
 */
#include "sim_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/os/fs.h"
#include "core/os/process.h"
#include "core/text/strings.h"

namespace kb::e2e {

std::string TempDir(const std::string& pattern) {
  auto d = fs::MkdirTemp("", pattern);
  EXPECT_TRUE(d.has_value());
  return d ? *d : std::string();
}

// Empty lines are dropped, so an index into results counts payloads, not raw lines.
static std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : str::Split(text, '\n'))
    if (!l.empty()) out.push_back(l);
  return out;
}

bool SimRun::HelperLogged(const std::string& needle) const {
  for (const auto& l : helper_log)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

int SimRun::HelperExit() const {
  for (const auto& l : trace) {
    auto p = l.find("{\"event\":\"exit\",\"detail\":\"");
    // The matched prefix is 26 characters long, so for a detail of "3" atoi starts at the 3 and
    // stops at the closing quote.
    if (p == 0) return std::atoi(l.c_str() + 26);
  }
  return -1;
}

#ifdef _WIN32
// Under Wine every tool the helper starts is a new process that takes seconds
// on a busy machine; a collection starts dozens of them.
constexpr const char* kDefaultTimeout = "180";
#else
constexpr const char* kDefaultTimeout = "30";
#endif

SimRun RunSim(const std::vector<std::string>& args, const std::string& config_dir, const std::string& helper,
              const std::optional<std::string>& input) {
  std::string dir = TempDir("e2e-*");
  std::string cfg = config_dir.empty() ? dir + "/config" : config_dir;
  if (config_dir.empty()) std::filesystem::create_directories(cfg);
  std::vector<std::string> argv = {"--helper",          helper,         "--trace", dir + "/trace.jsonl", "--helper-log",
                                   dir + "/helper.log", "--config-dir", cfg};
  // A caller's own --timeout replaces the default.
  if (std::find(args.begin(), args.end(), "--timeout") == args.end())
    argv.insert(argv.end(), {"--timeout", kDefaultTimeout});
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options opts;
  opts.stdin_data = input;
  proc::Output out;
  SimRun run;
  Error err = proc::Run(Context::Background(), KB_AGENT_SIM_PATH, argv, opts, out);
  (void)err;
  run.exit_code = out.exit_code;
  run.stdout_text = out.output;
  run.stderr_text = out.error_output;
  run.results = Lines(out.output);
  // A file that cannot be read leaves its list empty.
  if (auto t = fs::ReadFile(dir + "/trace.jsonl")) run.trace = Lines(*t);
  if (auto l = fs::ReadFile(dir + "/helper.log")) run.helper_log = Lines(*l);
  EXPECT_TRUE(fs::RemoveAll(dir).ok());
  return run;
}

}  // namespace kb::e2e
