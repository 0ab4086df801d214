// kavrin-backup: the backup helper the agent starts.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/bmr_command.h"
#include "app/startup.h"
#include "app/version.h"
#include "core/os/system.h"

int main(int argc, char** argv) {
  // Before any thread starts, so only the signal watcher takes the signals.
  kb::sys::BlockShutdownSignals();
  kb::sys::TuneAllocator();

  CLI::App app{"Kavrin RMM Backup Helper", "kavrin-backup"};
  app.footer("Backup helper binary spawned by the Kavrin agent for backup operations.");
  std::string socket;
  app.add_option("--socket", socket, "IPC socket path to connect to the main agent");
  app.set_version_flag("--version", std::string("kavrin-backup ") + kb::app::kVersion, "Print the version and exit");
  app.allow_extras(false);
  kb::app::BMRRecoverFlags bmr;
  CLI::App* bmr_cmd = kb::app::NewBMRRecoverCommand(app, bmr);
  std::vector<std::string> args = kb::sys::Utf8Args(argc, argv);
  std::vector<char*> utf8_argv;
  for (auto& a : args) utf8_argv.push_back(a.data());
  try {
    app.parse(static_cast<int>(utf8_argv.size()), utf8_argv.data());
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    std::fflush(nullptr);
    std::_Exit(rc == 0 ? 0 : 1);
  }

  int code = bmr_cmd->parsed() ? kb::app::RunBMRRecoverCommand(bmr) : kb::app::RunBackupHelper(socket);
  // Command tasks still running are not awaited: end without static teardown.
  std::fflush(nullptr);
  std::_Exit(code);
}
