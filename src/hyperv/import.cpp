/*
 * Finds the configuration file of a VM export, imports it as a copy through PowerShell and renames
 * the new VM if a name was given. The import script prints the VM's id last, and the rename
 * addresses the VM by that id once it has been checked to be a GUID. Search and import errors end
 * the call; a failed rename does not.
 */
#include "hyperv/import.h"

#include "core/context.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/path.h"
#include "hyperv/errors.h"

namespace kb::hyperv {
namespace {

// The entries of `dir` of the wanted type, in byte order.
std::vector<std::string> Entries(const std::string& dir, bool dirs, std::string_view ext) {
  std::vector<std::string> out;
  auto entries = fs::ReadDir(dir);
  // An unreadable or absent folder counts as empty, so the search goes on to the next place.
  if (!entries) return out;
  for (const auto& e : *entries) {
    if ((e.type == fs::FileType::Directory) != dirs) continue;
    if (!ext.empty() && str::ToLower(path::Native::Ext(e.name)) != ext) continue;
    out.push_back(path::Native::Join(dir, e.name));
  }
  return out;
}

}  // namespace

bool IsGuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // isxdigit is undefined for negative values, which a plain char may hold; hence the cast.
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::string LastLine(std::string_view output) {
  std::string last;
  for (const auto& line : str::Split(output, '\n'))
    if (auto t = str::TrimSpace(line); !t.empty()) last = t;
  return last;
}

Result<std::string> FindVMConfig(const std::string& dir) {
  for (std::string_view ext : {".vmcx", ".xml"})
    if (auto m = Entries(path::Native::Join(dir, "Virtual Machines"), false, ext); !m.empty()) return m[0];
  for (std::string_view ext : {".vmcx", ".xml"}) {
    std::vector<std::string> all;
    for (const auto& sub : Entries(dir, true, ""))
      for (auto& m : Entries(path::Native::Join(sub, "Virtual Machines"), false, ext)) all.push_back(std::move(m));
    // Whole paths are compared, which can differ from folder order: "a" sorts before "a b", yet
    // with "/" as separator "a b/..." sorts before "a/...", as a space is less than a slash.
    if (!all.empty()) return *std::min_element(all.begin(), all.end());
  }
  return Fail("no VM configuration file found in " + dir);
}

Result<RestoreResult> ImportVM(PSRunner& ps, const std::string& export_dir, const std::string& new_name,
                               bool generate_new_id) {
  auto start = Clock::now();
  if (export_dir.empty()) return Fail(Wrapf(ErrImportFailed(), "exportPath is required"));
  auto config = FindVMConfig(export_dir);
  if (!config) return Fail(Wrapf(ErrImportFailed(), config.error().Message()));
  log::Info("hyperv: importing VM", "config", *config, "vmName", new_name, "generateNewId", generate_new_id);
  // The import itself says which VM it made: renaming "the newest VM" could
  // rename one that someone else created meanwhile.
  auto out = ps.Run("$ErrorActionPreference = 'Stop'; $vm = Import-VM -Path " + PsLiteral(*config) + " -Copy" +
                    (generate_new_id ? " -GenerateNewId" : "") + "; $vm.Id.Guid");
  if (!out) return Fail(Wrapf(ErrImportFailed(), out.error().Message()));
  std::string id = LastLine(*out);

  RestoreResult result;
  result.VMName = new_name;
  if (!new_name.empty()) {
    Error rename_err;
    // Output that is no id, such as a message printed last, must not reach Get-VM as one.
    if (!IsGuid(id))
      rename_err = Error::New("the import printed no VM id: " + str::Quote(std::string(str::TrimSpace(*out))));
    else if (auto r = ps.Run("Get-VM -Id " + PsLiteral(id) + " | Rename-VM -NewName " + PsLiteral(new_name)); !r)
      rename_err = r.error();
    // The VM exists by now, so the call still succeeds; an empty NewVMID tells the caller that the
    // requested name was not applied.
    if (!rename_err.ok())
      log::Warn("hyperv: failed to rename imported VM", "vmName", new_name, "error", rename_err);
    else
      result.NewVMID = id;
  }
  result.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  log::Info("hyperv: import completed", "vmName", new_name, "durationMs", result.DurationMs);
  return result;
}

}  // namespace kb::hyperv
