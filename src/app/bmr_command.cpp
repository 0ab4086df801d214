/*
 * Turns the parsed bmr-recover flags into one recovery run and an exit code. The token and the
 * path overrides are settled first, so bad input returns 1 before a signal handler or log sink is
 * installed. The run then reports through a progress display that shares the terminal with the
 * log, and both log sinks lead through that display until the run returns. The JSON result goes to
 * standard output; the summary and errors go through the display.
 */
#include "app/bmr_command.h"

#include <cstdio>
#include <iostream>

#include "bmr/recovery.h"
#include "console/progress_line.h"
#include "core/context.h"
#include "core/log.h"
#include "core/os/system.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"

namespace kb::app {

// CLI11 keeps references to the fields of `flags` and fills them when `root` parses, so `flags`
// must live at least that long.
CLI::App* NewBMRRecoverCommand(CLI::App& root, BMRRecoverFlags& flags) {
  CLI::App* cmd = root.add_subcommand("bmr-recover", "Run token-driven bare metal recovery");
  auto* token = cmd->add_option("--token", flags.token,
                                "BMR recovery token (other local users can read it from the process list: prefer " +
                                    std::string(kRecoveryTokenEnv) + " or --token-stdin)");
  // Giving both forms is a parse error, so the precedence in RecoveryToken matters only to callers
  // that fill the struct themselves.
  cmd->add_flag("--token-stdin", flags.tokenStdin, "Read the BMR recovery token from the first line of standard input")
      ->excludes(token);
  cmd->add_option("--server", flags.server, "Kavrin server URL")->required();
  cmd->add_flag("--allow-insecure-http", flags.allowInsecureHTTP,
                "Allow sending the recovery token over plain http to a server that is not on this machine");
  // One value per occurrence keeps the vector option from taking the arguments after it; TakeAll
  // is then needed to accept repeats.
  cmd->add_option("--target-path", flags.targetPaths, "Target path override in the form source=target; may be repeated")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return cmd;
}

Result<std::map<std::string, std::string>> ParseTargetPathOverrides(const std::vector<std::string>& values) {
  std::map<std::string, std::string> out;
  for (const std::string& raw : values) {
    std::string_view v = str::TrimSpace(raw);
    if (v.empty()) continue;
    // The first '=' splits, so "x=y=z" maps x to "y=z".
    size_t eq = v.find('=');
    // Without a '=' both halves stay empty, and the check below catches that case together with a
    // blank side.
    std::string_view source = eq == std::string_view::npos ? std::string_view() : str::TrimSpace(v.substr(0, eq));
    std::string_view target = eq == std::string_view::npos ? std::string_view() : str::TrimSpace(v.substr(eq + 1));
    if (source.empty() || target.empty())
      return Fail("invalid --target-path value " + str::Quote(v) + ", expected source=target");
    out[std::string(source)] = std::string(target);
  }
  return out;
}

Result<std::string> RecoveryToken(const BMRRecoverFlags& flags, std::istream& in) {
  std::string from_env = sys::GetEnv(kRecoveryTokenEnv);
  // Removed before the token is judged, so the variable is gone on the failure path too.
  sys::UnsetEnv(kRecoveryTokenEnv);
  std::string token;
  if (flags.tokenStdin)
    std::getline(in, token);
  else if (!flags.token.empty())
    token = flags.token;
  else
    token = from_env;
  // Also drops the '\r' that getline leaves on a CRLF line.
  token = std::string(str::TrimSpace(token));
  if (token.empty())
    return Fail("a recovery token is required: set " + std::string(kRecoveryTokenEnv) +
                ", or pass --token-stdin or --token");
  return token;
}

int RunBMRRecoverCommand(const BMRRecoverFlags& flags) {
  auto token = RecoveryToken(flags, std::cin);
  if (!token) {
    std::fprintf(stderr, "Error: %s\n", token.error().Message().c_str());
    return 1;
  }
  auto overrides = ParseTargetPathOverrides(flags.targetPaths);
  if (!overrides) {
    std::fprintf(stderr, "Error: %s\n", overrides.error().Message().c_str());
    return 1;
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  sys::OnShutdownSignal([cancel] { cancel(); });
  // The operator's status line on standard error; log lines (standard output,
  // often the same terminal) and plain lines are written above it.
  console::ProgressDisplay display(console::ProgressDisplay::StderrEnv("bmr-recover: "));
  log::SetSink(
      [&display](std::string_view line) { display.Interject([&] { sys::WriteStd(1, std::string(line) + "\n"); }); });
  log::SetPlainSink(
      [&display](std::string_view line) { display.Interject([&] { sys::WriteStd(2, std::string(line) + "\n"); }); });
  auto started = Clock::now();
  bmr::RecoveryConfig cfg{.RecoveryToken = *token,
                          .ServerURL = std::string(str::TrimSpace(flags.server)),
                          .TargetPaths = *overrides,
                          .Progress =
                              [&display](const backup::JobProgress& p) {
                                display.Update({"", p.phase, p.files, p.filesTotal, "", p.bytes, p.bytesTotal});
                              },
                          .AllowInsecureHTTP = flags.allowInsecureHTTP};
  bmr::RecoveryOutcome out = bmr::RunRecoveryWithTokenContext(ctx, cfg);
  // Both sinks hold a reference to `display`, a local, so they must be gone before it is
  // destroyed.
  log::SetSink(nullptr);
  log::SetPlainSink(nullptr);
  // Result and error are looked at separately: a run that carries both prints the summary, the
  // JSON and the error line.
  if (out.result) {
    display.Line("bmr-recover: " +
                 console::FormatSummary({"recovery", out.result->Status, out.result->FilesRestored,
                                         out.result->BytesRestored, Clock::now() - started, out.result->FilesFailed}));
    std::string text = json::Indent(json::Encode(*out.result), "  ") + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Empties the stdio buffer, so the JSON is out before an error line that may follow.
    std::fflush(stdout);
  }
  if (!out.err.ok()) display.Line("Error: " + out.err.Message());
  // A partial recovery (state or some files missing) is no rebuilt machine.
  bool completed = out.err.ok() && out.result && out.result->Status == "completed";
  return completed ? 0 : 1;
}

}  // namespace kb::app
