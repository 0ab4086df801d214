// How the fake powershell finds the Hyper-V objects a script names, as the
// real cmdlets do: some name parameters read wildcard patterns, some take
// the name literally, and "Where-Object Name -ceq" compares exactly. A name
// that the real host would not find is not found here either, so a name
// holding [ ] * ? that only works with one kind of parameter shows.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../ps_script.h"

namespace kb::fake_tool {

// The objects of the fake host, from the rule: "vms", "switches" and
// "checkpoints" (every VM has each checkpoint). Without "vms" every name is
// found as itself.
struct HyperVHost {
  bool present = false;
  std::vector<std::string> vms, switches, checkpoints;
  static HyperVHost FromRule(const nlohmann::json& rule);
};

// One name a script selects by.
struct Selection {
  std::string kind;                // "vm", "switch" or "checkpoint"
  std::string how;                 // "pattern", "literal" or "exact"
  std::string literal;             // the value as PowerShell reads it
  std::vector<std::string> names;  // the objects it selects
};

struct Resolution {
  std::vector<Selection> selections;
  int exit_code = 0;     // 1: a cmdlet found nothing, or a guard threw
  std::string error;     // what PowerShell would print then
  bool nothing = false;  // an exact selection came out empty: the pipeline prints nothing
};

// Resolves every name literal of the script against the host.
Resolution ResolveNames(const fakes::PSScript& script, const HyperVHost& host);

// PowerShell's wildcard match: * ? [set] [a-z], a backtick takes the next
// character literally, letter case is ignored.
bool WildcardMatch(std::string_view pattern, std::string_view text);

}  // namespace kb::fake_tool
