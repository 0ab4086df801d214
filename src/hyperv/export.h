// Exporting a VM to a local directory: the basis of a Hyper-V backup.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/text/json_record.h"
#include "hyperv/powershell.h"

namespace kb::hyperv {

struct BackupResult {
  std::string VMName;
  std::string VMID;  // empty when the lookup failed
  std::string BackupType = "full";
  std::string ConsistencyType;
  std::string ExportPath;  // the export path joined with the VM name
  int64_t SizeBytes = 0;
  int VHDCount = 0;
  int64_t DurationMs = 0;
  std::vector<std::string> Warnings;
  static constexpr auto Fields() {
    using R = BackupResult;
    return std::make_tuple(json::F("vmName", &R::VMName), json::F("vmId", &R::VMID),
                           json::F("backupType", &R::BackupType), json::F("consistencyType", &R::ConsistencyType),
                           json::F("exportPath", &R::ExportPath), json::F("sizeBytes", &R::SizeBytes),
                           json::F("vhdCount", &R::VHDCount), json::F("durationMs", &R::DurationMs),
                           json::F("warnings", &R::Warnings, json::kOmitEmpty));
  }
};

// Exports the VM into `export_path` (created when missing); the export lands
// in <export_path>/<vm name>. With consistency "crash" the VM is saved first
// and started again afterwards, also when the export failed (a failed restart
// is a warning). Every error wraps ErrExportFailed: "vmName is required",
// "exportPath is required", the path check's message, "failed to create export
// path: ...", "failed to save VM state: ...", "more than one VM is named
// <name>", the runner's error, "export wrote no files to <dir>".
Result<BackupResult> ExportVM(PSRunner& ps, const std::string& vm_name, const std::string& export_path,
                              const std::string& consistency);

// Refuses a path that is not absolute ("backup path must be absolute: <p>")
// or climbs with ".." ("path traversal not allowed: <p>").
Error ValidateBackupPath(const std::string& p);

// The VM's identifier (GUID text): empty when the lookup fails or no VM has
// the name; an error when more than one has.
Result<std::string> LookupVMID(PSRunner& ps, const std::string& vm_name);
// LookupVMID with every failure as empty text.
std::string GetVMID(PSRunner& ps, const std::string& vm_name);

struct DirSize {
  int64_t bytes = 0;
  int vhdFiles = 0;  // .vhd, .vhdx, .avhd, .avhdx
  int files = 0;
};
// Everything below `dir` that is not a directory; unreadable entries are
// skipped, a missing directory measures zero.
DirSize CalcDirSize(const std::string& dir);

}  // namespace kb::hyperv
