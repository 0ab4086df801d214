/*
 * Lists the host's VMs by running a PowerShell query that prints JSON, then asks for the drives
 * and the checkpoints of each VM by name, one query after the other. DiscoverVMs decodes the
 * answers into private payload structs and copies them into the public records, whose JSON keys
 * differ. A failure of the first query or its decoding fails the call, while the per-VM helpers
 * turn theirs into an absent list, so one VM's trouble does not hide the rest. Those helpers do
 * not report an ended context, so the loop checks for it itself.
 */
#include "hyperv/discover.h"

#include "core/log.h"
#include "core/path.h"
#include "hyperv/errors.h"

namespace kb::hyperv {
namespace {

// The keys must match the properties that the Select-Object in DiscoverVMs asks for; change both
// together.
struct PsVMPayload {
  std::string Name, Id;
  int State = 0;
  int Generation = 0;
  int64_t MemoryAssigned = 0;
  int ProcessorCount = 0;
  std::string Notes;
  int ReplicationMode = 0;
  static constexpr auto Fields() {
    using R = PsVMPayload;
    return std::make_tuple(json::F("Name", &R::Name), json::F("Id", &R::Id), json::F("State", &R::State),
                           json::F("Generation", &R::Generation), json::F("MemoryAssigned", &R::MemoryAssigned),
                           json::F("ProcessorCount", &R::ProcessorCount), json::F("Notes", &R::Notes),
                           json::F("ReplicationMode", &R::ReplicationMode));
  }
};

// A null Path decodes to empty text, which DiscoverVHDs takes as the sign of a pass-through disk.
struct PsVHDPayload {
  std::string Path;
  static constexpr auto Fields() { return std::make_tuple(json::F("Path", &PsVHDPayload::Path)); }
};

struct PsCheckpointPayload {
  std::string Id, Name, CreationTime, ParentSnapshotId;
  static constexpr auto Fields() {
    using R = PsCheckpointPayload;
    return std::make_tuple(json::F("Id", &R::Id), json::F("Name", &R::Name), json::F("CreationTime", &R::CreationTime),
                           json::F("ParentSnapshotId", &R::ParentSnapshotId));
  }
};

// "vhd" for a ".vhd" file (any case), else "vhdx": the extension is what
// follows the last "." after the last separator of either kind.
std::string VhdType(std::string_view p) { return str::ToLower(path::Windows::Ext(p)) == ".vhd" ? "vhd" : "vhdx"; }

}  // namespace

std::string VmStateString(int state) {
  switch (state) {
    case 2:
      return "Running";
    case 3:
      return "Off";
    case 6:
      return "Saved";
    case 9:
      return "Paused";
    // An unlisted number stays visible in the text: 4 gives "Unknown(4)".
    default:
      return "Unknown(" + std::to_string(state) + ")";
  }
}

Result<std::vector<HyperVVM>> DiscoverVMs(PSRunner& ps, const Context& ctx) {
  auto out =
      ps.Query(ctx,
               "Get-VM | Select-Object Name,Id,State,Generation,MemoryAssigned,ProcessorCount,Notes,ReplicationMode | "
               "ConvertTo-Json -Compress");
  if (!out) return Fail(Wrapf(ErrPowerShellFailed(), out.error().Message()));
  auto payloads = DecodePSList<PsVMPayload>(*out);
  if (!payloads) {
    // Two messages tell text that is not JSON at all, such as a printed warning, from JSON of the
    // wrong shape, such as {"Name":1}.
    if (Is(payloads.error(), ErrNotJSON())) return Fail(Error::Wrap("failed to parse Get-VM output", payloads.error()));
    return Fail(Error::Wrap("failed to parse VM list", payloads.error()));
  }
  std::vector<HyperVVM> vms;
  for (const auto& p : *payloads) {
    HyperVVM vm;
    vm.ID = p.Id;
    vm.Name = p.Name;
    vm.State = VmStateString(p.State);
    vm.Generation = p.Generation;
    // Bytes to whole MiB, rounded down: 4294967296 / 1048576 = 4096.
    vm.MemoryMB = p.MemoryAssigned / 1048576;
    vm.ProcessorCount = p.ProcessorCount;
    vm.Notes = p.Notes;
    vm.RCTEnabled = p.ReplicationMode != 0;
    std::tie(vm.VHDPaths, vm.HasPassthrough) = DiscoverVHDs(ps, ctx, p.Name);
    vm.Checkpoints = DiscoverCheckpoints(ps, ctx, p.Name);
    // Once the context has ended, the helpers return null lists that look like a VM without disks.
    // Failing here keeps such half-filled records out of the result.
    if (ctx.Done()) return Fail(Wrapf(ErrPowerShellFailed(), ctx.Err().Message()));
    vms.push_back(std::move(vm));
  }
  log::Info("hyperv: discovered VMs", "count", vms.size());
  return vms;
}

std::pair<std::optional<std::vector<VHDInfo>>, bool> DiscoverVHDs(PSRunner& ps, const Context& ctx,
                                                                  const std::string& vm_name) {
  auto out = ps.Query(
      ctx, PsNamed("Get-VM", vm_name) + " | Get-VMHardDiskDrive | Select-Object Path | ConvertTo-Json -Compress");
  if (!out) {
    log::Warn("hyperv: failed to get VHD info", "vm", vm_name, "error", out.error());
    return {std::nullopt, false};
  }
  auto drives = DecodePSList<PsVHDPayload>(*out);
  if (!drives) {
    log::Warn(
        Is(drives.error(), ErrNotJSON()) ? "hyperv: failed to parse VHD JSON" : "hyperv: failed to parse VHD info",
        "vm", vm_name, "error", drives.error());
    return {std::nullopt, false};
  }
  // No drive gives no list, whereas a VM with only pass-through drives gets a present but empty
  // one, encoded as [] instead of null.
  if (drives->empty()) return {std::nullopt, false};
  std::vector<VHDInfo> disks;
  bool passthrough = false;
  for (const auto& d : *drives) {
    if (d.Path.empty()) {
      passthrough = true;  // a physical disk handed through to the VM
      continue;
    }
    disks.push_back(VHDInfo{d.Path, 0, VhdType(d.Path)});
  }
  return {std::move(disks), passthrough};
}

std::optional<std::vector<Checkpoint>> DiscoverCheckpoints(PSRunner& ps, const Context& ctx,
                                                           const std::string& vm_name) {
  auto out = ps.Query(
      ctx, PsNamed("Get-VM", vm_name) +
               " | Get-VMSnapshot | Select-Object Id,Name,CreationTime,ParentSnapshotId | ConvertTo-Json -Compress");
  // The caller sees the same null for a failed query as for a VM without checkpoints.
  if (!out) return std::nullopt;
  auto items = DecodePSList<PsCheckpointPayload>(*out);
  if (!items) {
    log::Warn(Is(items.error(), ErrNotJSON()) ? "hyperv: failed to parse checkpoint JSON"
                                              : "hyperv: failed to parse checkpoint info",
              "vm", vm_name, "error", items.error());
    return std::nullopt;
  }
  if (items->empty()) return std::nullopt;
  std::vector<Checkpoint> cps;
  // Filled by position, and all four members are strings, so reordering Checkpoint's members would
  // still compile but mix up the values.
  for (const auto& c : *items) cps.push_back(Checkpoint{c.Id, c.Name, c.CreationTime, c.ParentSnapshotId});
  return cps;
}

}  // namespace kb::hyperv
