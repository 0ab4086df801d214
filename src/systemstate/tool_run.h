// How system-state code runs the built-in tools: through a runner that tests
// replace, under the caller's context and a time-out per tool, so a hung tool
// can neither block a stop request nor hold a command forever.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/os/process.h"

namespace kb::systemstate {

struct ToolOptions {
  proc::Runner* runner = &proc::SystemRunner();
  // Each collection tool (a registry save, a certificate database backup, ...).
  Clock::duration stepTimeout = std::chrono::minutes(10);
  // Each short query (the version, a WMI query, the boot configuration).
  Clock::duration queryTimeout = std::chrono::minutes(2);
};

struct ToolRun {
  std::string name;
  std::vector<std::string> args;
  bool combined = false;    // standard error into the output too
  bool consoleText = true;  // output converted to UTF-8 (Windows)
  Clock::duration timeout{};
};

// Runs one tool. A tool that outlives its time-out is ended and fails with
// "<name>: timed out after <duration>"; the caller's cancellation comes back
// as the context's error.
Error RunTool(const Context& ctx, const ToolOptions& opts, const ToolRun& run, proc::Output& out);

}  // namespace kb::systemstate
