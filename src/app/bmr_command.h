// The bmr-recover subcommand: an operator rebuilding a machine runs the
// token-driven recovery directly, without an agent.
#pragma once

#include <CLI/CLI.hpp>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace kb::app {

// Where the token may come from, in the order preferred: the environment and
// standard input keep it out of the process list, which any local user reads.
inline constexpr const char* kRecoveryTokenEnv = "KAVRIN_BMR_TOKEN";

struct BMRRecoverFlags {
  std::string token;
  bool tokenStdin = false;
  std::string server;
  std::vector<std::string> targetPaths;
  bool allowInsecureHTTP = false;
};

// Registers "bmr-recover" with its flags on `root`.
CLI::App* NewBMRRecoverCommand(CLI::App& root, BMRRecoverFlags& flags);

// Runs the recovery, prints its result as indented JSON on standard output and
// returns the exit code: 0 only for a run that completed, 1 otherwise. A
// shutdown signal cancels the run (which is still reported to the server).
int RunBMRRecoverCommand(const BMRRecoverFlags& flags);

// The recovery token: the first line of `in` with --token-stdin, else
// --token, else KAVRIN_BMR_TOKEN; the variable is removed from the
// environment once read, whichever form wins, so no tool the run starts
// inherits it. Trimmed. Fails with "a recovery token is required: set
// KAVRIN_BMR_TOKEN, or pass --token-stdin or --token" when every form is empty.
Result<std::string> RecoveryToken(const BMRRecoverFlags& flags, std::istream& in);

// "source=target" values to a map (both sides trimmed, later values win).
// Fails with "invalid --target-path value %q, expected source=target".
Result<std::map<std::string, std::string>> ParseTargetPathOverrides(const std::vector<std::string>& values);

}  // namespace kb::app
