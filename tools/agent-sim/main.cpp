/*
 * Builds the simulator's options from the command line and hands them to Run, whose result becomes
 * the exit code. Parsing writes straight into the fields of one Options object, so a field whose
 * option is not given keeps its default. The arguments are converted to UTF-8 before they are
 * parsed.
 */
#include <CLI/CLI.hpp>
#include <csignal>
#include <string>
#include <vector>

#include "app/version.h"
#include "core/os/system.h"
#include "sim.h"

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // With the signal ignored, writing to a connection the other side has closed returns an error
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  kb::sim::Options o;
  CLI::App app{"Agent simulator: serves the agent socket, starts the helper and drives it.", "agent-sim"};
  app.set_version_flag("--version", std::string("agent-sim ") + kb::app::kVersion, "Print the version and exit");
  app.add_option("--helper", o.helper, "Path of the kavrin-backup executable")->required();
  app.add_option("--config-dir", o.config_dir, "Configuration directory handed to the helper");
  app.add_option("--reject", o.reject_reason, "Reject the handshake with this reason");
  app.add_flag("--parallel", o.parallel, "Send all commands at once instead of one after another");
  app.add_flag("--no-shutdown", o.no_shutdown, "Do not send backup_shutdown at the end");
  app.add_flag("--quiet", o.quiet, "No progress lines");
  app.add_option("--trace", o.trace_path, "Write every envelope and event as JSON lines to this file");
  app.add_option("--helper-log", o.helper_log, "Write the helper's log lines to this file");
  app.add_option("--timeout", o.timeout_sec, "Seconds to wait for any one answer");
  app.add_option("steps", o.steps,
                 "TYPE[=JSON] sends a backup command; @request=JSON sends a raw command payload; @ping, @sleep=MS, "
                 "@signal=TERM|INT, @wait-exit, @exec=SHELL-COMMAND, @await=ENVELOPE-ID[*] waits for an envelope sent "
                 "unasked and prints its payload, @stdin takes further steps from standard input, one per line, "
                 "@raw=bad-hmac|replay|seq0|oversized|zero-length|split-ping|garbage");
  app.footer(
      "Each backup_result payload is printed as one JSON line on standard output; progress and logs go to "
      "standard error.\nExit code: 0 all commands succeeded, 1 a command failed, 2 the session failed.");
  // Steps may carry names outside the ANSI code page (Windows).
  std::vector<std::string> args = kb::sys::Utf8Args(argc, argv);
  // These pointers lead into the strings of args, which must not change or go away before parsing
  // ends.
  std::vector<char*> utf8_argv;
  for (auto& a : args) utf8_argv.push_back(a.data());
  // The macro returns from main by itself on a parse error, and also after --help or --version, so
  // Run is not reached then.
  CLI11_PARSE(app, static_cast<int>(utf8_argv.size()), utf8_argv.data());
  // Taken from the option's presence, not its text, so an empty reason still counts as a
  // rejection.
  o.reject = app.count("--reject") > 0;
  return kb::sim::Run(o);
}
