/*
 * Exports one VM through PowerShell into a folder below the given path and measures what arrived
 * there. ExportVM checks its arguments and the folder name before it creates anything, then looks
 * up the identifier to rule out a shared name. With consistency "crash" the export runs between a
 * save and a start of the VM. Failures wrap ErrExportFailed, except a failed restart, which
 * becomes a warning in the result.
 */
#include "hyperv/export.h"

#include <filesystem>

#include "core/context.h"
#include "core/log.h"
#include "core/path.h"
#include "hyperv/errors.h"
#include "hyperv/files.h"

namespace kb::hyperv {
namespace {

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool IsDiskFile(std::string_view p) {
  std::string ext = str::ToLower(path::Native::Ext(p));
  return ext == ".vhd" || ext == ".vhdx" || ext == ".avhd" || ext == ".avhdx";
}

}  // namespace

Error ValidateBackupPath(const std::string& p) {
  std::string cleaned = path::Native::Clean(p);
  // Looks for the two dots anywhere in the cleaned path, so a folder called "a..b" is refused too.
  // This test comes first, so a relative path that climbs gets the traversal message.
  if (str::Contains(cleaned, "..")) return Error::New("path traversal not allowed: " + p);
  if (!path::Native::IsAbs(cleaned)) return Error::New("backup path must be absolute: " + p);
  return Error();
}

Result<std::string> LookupVMID(PSRunner& ps, const std::string& vm_name) {
  auto out = ps.Run("(" + PsNamed("Get-VM", vm_name) + ").Id.Guid");
  // A failed lookup is empty text and not an error, so an export can go on without an identifier.
  if (!out) return std::string();
  std::vector<std::string> ids;
  // The script prints one identifier per matching VM. Trimming removes the "\r" that Windows line
  // ends leave behind, and blank lines do not count as a match.
  for (const auto& line : str::Split(*out, '\n'))
    if (auto id = str::TrimSpace(line); !id.empty()) ids.emplace_back(id);
  if (ids.size() > 1) return Fail("more than one VM is named " + str::Quote(vm_name));
  return ids.empty() ? std::string() : ids[0];
}

std::string GetVMID(PSRunner& ps, const std::string& vm_name) {
  auto id = LookupVMID(ps, vm_name);
  return id ? *id : std::string();
}

DirSize CalcDirSize(const std::string& dir) {
  DirSize size;
  (void)WalkFiles(dir, [&](const std::string& p, const std::string&, const Result<fs::FileInfo>& info) {
    // Returning success here lets the walk continue past an entry it could not read.
    if (!info) return Error();
    size.bytes += info->size;
    size.files++;
    if (IsDiskFile(p)) size.vhdFiles++;
    return Error();
  });
  return size;
}

Result<BackupResult> ExportVM(PSRunner& ps, const std::string& vm_name, const std::string& export_path,
                              const std::string& consistency) {
  auto start = Clock::now();
  if (vm_name.empty()) return Fail(Wrapf(ErrExportFailed(), "vmName is required"));
  if (export_path.empty()) return Fail(Wrapf(ErrExportFailed(), "exportPath is required"));
  if (auto e = ValidateBackupPath(export_path); !e.ok()) return Fail(Wrapf(ErrExportFailed(), e.Message()));
  // Export-VM writes into a folder named after the VM; a name that is not one
  // folder name would put the export (and our measuring) elsewhere.
  std::string export_dir = path::Native::Join(export_path, vm_name);
  // With export path D:\exp, the name "a\b" joins to D:\exp\a\b, whose parent D:\exp\a is not
  // D:\exp, so it is refused.
  if (path::Native::Dir(export_dir) != path::Native::Clean(export_path))
    return Fail(Wrapf(ErrExportFailed(), "VM name " + str::Quote(vm_name) + " is not a folder name"));
  std::error_code ec;
  // The error_code overload reports failure without throwing, and a directory that already exists
  // is no error.
  std::filesystem::create_directories(fs::FsPath(export_path), ec);
  if (ec) return Fail(Wrapf(ErrExportFailed(), "failed to create export path: " + ec.message()));

  // The identifier is looked up first: a name shared by several VMs would
  // export (and save) all of them.
  auto vm_id = LookupVMID(ps, vm_name);
  // Only a name shared by several VMs stops the export here.
  if (!vm_id) return Fail(Wrapf(ErrExportFailed(), vm_id.error().Message()));

  BackupResult result;
  result.VMName = vm_name;
  result.VMID = *vm_id;
  result.ConsistencyType = consistency;
  result.ExportPath = export_dir;
  // Any other consistency value is recorded as given and exports without saving the VM.
  const bool crash = consistency == "crash";
  if (crash) {
    log::Info("hyperv: saving VM state for crash-consistent backup", "vm", vm_name);
    // A failed save returns at once, before the export and the restart.
    if (auto out = ps.Run(PsOnVMNamed(vm_name, "Save-VM")); !out)
      return Fail(Wrapf(ErrExportFailed(), "failed to save VM state: " + out.error().Message()));
  }
  log::Info("hyperv: exporting VM", "vm", vm_name, "path", export_path, "consistency", consistency);
  auto exported = ps.Run(PsOnVMNamed(vm_name, "Export-VM -Path " + PsLiteral(export_path)));
  if (crash) {
    // A production VM must not stay saved, whether or not the export worked.
    log::Info("hyperv: restarting VM after crash-consistent export", "vm", vm_name);
    if (auto out = ps.Run(PsOnVMNamed(vm_name, "Start-VM")); !out) {
      std::string warning = "failed to restart VM " + str::Quote(vm_name) + " after export: " + out.error().Message();
      log::Warn("hyperv: " + warning);
      result.Warnings.push_back(warning);
    }
  }
  // Tested only after the restart, since an earlier return would leave the VM saved. The result is
  // dropped on this path, so a restart warning then remains only in the log.
  if (!exported) return Fail(Wrapf(ErrExportFailed(), exported.error().Message()));

  DirSize size = CalcDirSize(export_dir);
  // The script can succeed without leaving a file, and an empty folder must not pass as a backup.
  if (size.files == 0) return Fail(Wrapf(ErrExportFailed(), "export wrote no files to " + export_dir));
  result.SizeBytes = size.bytes;
  result.VHDCount = size.vhdFiles;
  // The time covers the lookup, save, restart and measuring as well as the export.
  result.DurationMs = MsSince(start);
  log::Info("hyperv: export completed", "vm", vm_name, "sizeBytes", result.SizeBytes, "durationMs", result.DurationMs);
  return result;
}

}  // namespace kb::hyperv
