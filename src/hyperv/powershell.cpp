/*
 * Builds PowerShell scripts from quoted values and runs each in a process of its own. Run and
 * Query refuse a NUL and pass the script to Exec or ExecQuery; in ProcessPSRunner both end in
 * RunScript and differ only in the context, which for Query adds a time limit to the caller's. The
 * quoting helpers build on each other, from EscapePSString up to PsOnVMNamed.
 */
#include "hyperv/powershell.h"

#include "core/os/process.h"
#include "core/path.h"

namespace kb::hyperv {

const char* PowerShellTool() { return path::Native::kSeparator == '\\' ? "powershell.exe" : "powershell"; }

Result<std::string> PSRunner::Run(const std::string& script) {
  if (script.find('\0') != std::string::npos) return Fail("hyperv: script contains a NUL character");
  return Exec(script);
}

Result<std::string> PSRunner::Query(const Context& ctx, const std::string& script) {
  if (script.find('\0') != std::string::npos) return Fail("hyperv: script contains a NUL character");
  return ExecQuery(ctx, script);
}

namespace {

class ProcessPSRunner : public PSRunner {
 protected:
  Result<std::string> Exec(const std::string& script) override { return RunScript(Context::Background(), script); }
  Result<std::string> ExecQuery(const Context& ctx, const std::string& script) override {
    auto [query_ctx, cancel] = WithTimeout(ctx, kQueryTimeout);
    auto out = RunScript(query_ctx, script);
    cancel();
    return out;
  }

 private:
  static Result<std::string> RunScript(const Context& ctx, const std::string& script) {
    proc::Options opts;
    opts.stdin_data = "";
    opts.console_text = true;
    proc::Output out;
    Error err = proc::Run(ctx, PowerShellTool(), {"-NoProfile", "-NonInteractive", "-Command", script}, opts, out);
    // Keeping the process error as the cause lets callers tell a deadline from oversized output
    // with Is.
    if (!err.ok())
      return Fail(Error::WithCause(
          "powershell failed: " + err.Message() + ": " + proc::OutputExcerpt(out.output + out.error_output), err));
    return std::move(out.output);
  }
};

}  // namespace

std::shared_ptr<PSRunner> NewPowerShellRunner() { return std::make_shared<ProcessPSRunner>(); }

std::string EscapePSString(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (size_t i = 0; i < value.size(); ++i) {
    // In UTF-8, U+2018 to U+201B are the bytes E2 80 98 to E2 80 9B. A sequence cut off at the end
    // of the value fails the length test and is copied byte by byte.
    char c = value[i];
    if (c == '\'') {
      out += "''";
    } else if (c == '\xE2' && i + 2 < value.size() && value[i + 1] == '\x80' &&
               static_cast<unsigned char>(value[i + 2]) >= 0x98 && static_cast<unsigned char>(value[i + 2]) <= 0x9B) {
      std::string_view quote = value.substr(i, 3);  // U+2018 to U+201B
      out += quote;
      out += quote;
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string PsLiteral(std::string_view value) { return "'" + EscapePSString(value) + "'"; }

std::string PsNamed(std::string_view source, std::string_view name) {
  return std::string(source) + " | Where-Object Name -ceq " + PsLiteral(name);
}

std::string PsRequire(std::string_view var, std::string_view selection, std::string_view missing) {
  const std::string v = "$" + std::string(var);
  // @( ) turns no match into an empty array, which counts as false, so the throw runs.
  return v + " = @(" + std::string(selection) + "); if (-not " + v + ") { throw " + PsLiteral(missing) + " }; ";
}

std::string PsOnVMNamed(std::string_view name, std::string_view action) {
  // The message is itself quoted as a literal by PsRequire, so a name with a quote cannot end it
  // early.
  return PsRequire("vm", PsNamed("Get-VM", name), "no VM is named " + str::Quote(name)) + "$vm | " +
         std::string(action);
}

}  // namespace kb::hyperv
