// The bmr-recover subcommand: an operator rebuilding a machine runs the
// token-driven recovery directly, without an agent.
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace kb::app {

struct BMRRecoverFlags {
  std::string token;
  std::string server;
  std::vector<std::string> targetPaths;
};

// Registers "bmr-recover" with its flags on `root`.
CLI::App* newBMRRecoverCommand(CLI::App& root, BMRRecoverFlags& flags);

// Runs the recovery, prints its result as indented JSON on standard output and
// returns the exit code: 1 when the run failed or returned an error. A
// shutdown signal cancels the run (which is still reported to the server).
int runBMRRecoverCommand(const BMRRecoverFlags& flags);

// "source=target" values to a map (both sides trimmed, later values win).
// Fails with "invalid --target-path value %q, expected source=target".
Result<std::map<std::string, std::string>> parseTargetPathOverrides(const std::vector<std::string>& values);

}  // namespace kb::app
