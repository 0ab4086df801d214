// The bridge to Windows PowerShell. Every script of the Hyper-V engine runs
// through one PSRunner, and every value placed into a script goes through the
// quoting helpers below, so names from the agent never change what a script does.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"
#include "hyperv/errors.h"

namespace kb::hyperv {

// The executable started for every script: "powershell.exe" on Windows;
// elsewhere (development and tests) a program named "powershell".
const char* PowerShellTool();

// How long a read-only script (a listing) may run before it is ended: far
// longer than a healthy host needs.
inline constexpr std::chrono::minutes kQueryTimeout{5};

// Runs PowerShell scripts. A script that changes the host runs to its end (no
// time limit, no cancellation: a half-done Export-VM or New-VM is worse than a
// late one); a read-only one may be ended. Every run's output is capped (the
// process runner's limit). Implementations are safe for concurrent use: each
// call starts its own process.
class PSRunner {
 public:
  virtual ~PSRunner() = default;
  // The script's standard output. A script that contains a NUL character is
  // refused before anything runs (a command line ends at NUL, which would cut
  // a quoted value short). Failure: "powershell failed: <cause>: <output>",
  // with standard output and standard error as the output.
  Result<std::string> Run(const std::string& script);
  // A read-only script: as Run, but ended when `ctx` ends or kQueryTimeout
  // has passed ("powershell failed: context canceled: ...").
  Result<std::string> Query(const Context& ctx, const std::string& script);

 protected:
  virtual Result<std::string> Exec(const std::string& script) = 0;
  // Runners that can end a script early do so here; the default runs it to its end.
  virtual Result<std::string> ExecQuery(const Context& ctx, const std::string& script) {
    if (ctx.Done()) return Fail(Error::WithCause("powershell failed: " + ctx.Err().Message(), ctx.Err()));
    return Exec(script);
  }
};

// Starts "powershell.exe -NoProfile -NonInteractive -Command <script>" through
// the process runner, with an empty standard input.
std::shared_ptr<PSRunner> NewPowerShellRunner();

// The value with every single quote doubled: "'" and the typographic quotes
// U+2018 to U+201B, which PowerShell also takes as the end of a single-quoted
// string (so "Bob’s VM" stays one value).
std::string EscapePSString(std::string_view value);
// The value as a single-quoted literal: 'value'.
std::string PsLiteral(std::string_view value);

// Objects are selected by name through exact comparison, never through a
// cmdlet's name parameter: some of those read wildcards and some take the
// name literally, so no one escaping is right for all of them.
//
// `source` (a command listing objects that have a Name, such as "Get-VM")
// narrowed to the objects named exactly `name`, letter case included:
// "<source> | Where-Object Name -ceq '<name>'". The result is piped on.
std::string PsNamed(std::string_view source, std::string_view name);
// "$<var> = @(<selection>); if (-not $<var>) { throw '<missing>' }; ": keeps
// the selection in $<var> and ends the script with `missing` as its error
// when nothing was selected (a cmdlet fed an empty pipeline does nothing and
// succeeds).
std::string PsRequire(std::string_view var, std::string_view selection, std::string_view missing);
// A script running `action` (a pipeline stage such as "Start-VM") on the VMs
// named exactly `name`; it fails with "no VM is named <name quoted>" when
// there is none.
std::string PsOnVMNamed(std::string_view name, std::string_view action);

// Reads ConvertTo-Json output as a list of T: empty output is no items, one
// object (what ConvertTo-Json prints for a single item) is a list of one, and
// JSON null in a text field reads as empty text. The error of the array
// attempt is reported when neither form fits; output that is not JSON at all
// fails with the reader's text and ErrNotJSON() as its cause.
template <class T>
Result<std::vector<T>> DecodePSList(std::string_view output) {
  if (output.starts_with("\xEF\xBB\xBF")) output.remove_prefix(3);
  output = str::TrimSpace(output);
  std::vector<T> items;
  if (output.empty()) return items;
  if (Error e = json::Validate(output); !e.ok()) return Fail(Error::WithCause(e.Message(), ErrNotJSON()));
  Error array_err = json::Decode(output, items);
  if (array_err.ok()) return items;
  T one{};
  if (json::Decode(output, one).ok()) return std::vector<T>{std::move(one)};
  return Fail(array_err);
}

}  // namespace kb::hyperv
