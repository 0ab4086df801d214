// Importing a VM export (fetched from a Hyper-V snapshot) as a VM.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "core/error.h"
#include "core/text/json_record.h"
#include "hyperv/powershell.h"

namespace kb::hyperv {

struct RestoreResult {
  std::string VMName;   // the requested name, possibly empty
  std::string NewVMID;  // set when a name was given and the VM got it
  std::string Status = "completed";
  int64_t DurationMs = 0;
  static constexpr auto Fields() {
    using R = RestoreResult;
    return std::make_tuple(json::F("vmName", &R::VMName), json::F("newVmId", &R::NewVMID),
                           json::F("status", &R::Status), json::F("durationMs", &R::DurationMs));
  }
};

// The VM configuration file of an export: the first of "Virtual
// Machines/*.vmcx", "Virtual Machines/*.xml", "*/Virtual Machines/*.vmcx",
// "*/Virtual Machines/*.xml" that matches, in lexical order. Failure: "no VM
// configuration file found in <dir>".
Result<std::string> FindVMConfig(const std::string& dir);

// Imports the export in `export_dir` as a copy (optionally with a new
// identifier) and renames the imported VM, found by the identifier the
// import printed, to `new_name`; a failed rename is only logged. Errors wrap
// ErrImportFailed: "exportPath is required", the search's error, the
// runner's error.
Result<RestoreResult> ImportVM(PSRunner& ps, const std::string& export_dir, const std::string& new_name,
                               bool generate_new_id);

// True for GUID text as PowerShell prints it (8-4-4-4-12 hexadecimal digits).
bool IsGuid(std::string_view s);
// The last non-empty line of a script's output, trimmed: what a script
// prints last, after any warnings.
std::string LastLine(std::string_view output);

}  // namespace kb::hyperv
