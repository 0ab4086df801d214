// agent-sim: the agent's side of the helper protocol, for people and tests.
#pragma once

#include <string>
#include <vector>

namespace kb::sim {

struct Options {
  std::string helper;         // path of the helper executable
  std::string config_dir;     // KAVRIN_CONFIG_DIR for the helper
  std::string reject_reason;  // answer the handshake with a rejection
  bool reject = false;
  bool parallel = false;           // send every command at once
  bool no_shutdown = false;        // do not send backup_shutdown at the end
  bool quiet = false;              // no progress or ready lines on standard error
  std::string trace_path;          // every envelope and event as JSON lines
  std::string helper_log;          // helper's standard output (default: our standard error)
  int timeout_sec = 600;           // longest wait for any one answer
  std::vector<std::string> steps;  // TYPE[=JSON] or @directive[=value]
};

// Runs the whole session; returns the process exit code:
// 0 when every command succeeded and the helper ended cleanly (with --reject:
// when the helper gave up with exit code 1), 1 when a command failed, 2 when
// the session itself failed.
int Run(const Options& opts);

}  // namespace kb::sim
