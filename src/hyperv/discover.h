// VM discovery: the VMs of the host with their state, size, disks and
// checkpoints, read through PowerShell's Hyper-V module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/text/json_record.h"
#include "hyperv/powershell.h"

namespace kb::hyperv {

struct VHDInfo {
  std::string Path;
  int64_t SizeGB = 0;  // not measured
  std::string Type;    // "vhd" or "vhdx"
  static constexpr auto Fields() {
    return std::make_tuple(json::F("path", &VHDInfo::Path), json::F("sizeGb", &VHDInfo::SizeGB),
                           json::F("type", &VHDInfo::Type));
  }
  bool operator==(const VHDInfo&) const = default;
};

struct Checkpoint {
  std::string ID;
  std::string Name;
  std::string CreatedAt;  // as PowerShell prints it
  std::string ParentID;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("id", &Checkpoint::ID), json::F("name", &Checkpoint::Name),
                           json::F("createdAt", &Checkpoint::CreatedAt),
                           json::F("parentId", &Checkpoint::ParentID, json::kOmitEmpty));
  }
  bool operator==(const Checkpoint&) const = default;
};

struct HyperVVM {
  std::string ID;
  std::string Name;
  std::string State;
  int Generation = 0;
  int64_t MemoryMB = 0;
  int ProcessorCount = 0;
  std::optional<std::vector<VHDInfo>> VHDPaths;  // null when the query failed or found no drive
  bool RCTEnabled = false;
  bool HasPassthrough = false;
  std::optional<std::vector<Checkpoint>> Checkpoints;  // null when the query failed or found none
  std::string Notes;
  static constexpr auto Fields() {
    using R = HyperVVM;
    return std::make_tuple(json::F("id", &R::ID), json::F("name", &R::Name), json::F("state", &R::State),
                           json::F("generation", &R::Generation), json::F("memoryMb", &R::MemoryMB),
                           json::F("processorCount", &R::ProcessorCount), json::F("vhdPaths", &R::VHDPaths),
                           json::F("rctEnabled", &R::RCTEnabled), json::F("hasPassthrough", &R::HasPassthrough),
                           json::F("checkpoints", &R::Checkpoints), json::F("notes", &R::Notes, json::kOmitEmpty));
  }
};

// "Running", "Off", "Saved", "Paused", else "Unknown(<n>)".
std::string VmStateString(int state);

// Every VM of the host, in PowerShell's order (an empty list when there is
// none). Only a failure of the VM list fails: "hyperv: powershell command
// failed: <runner error>", "failed to parse Get-VM output: <cause>", "failed
// to parse VM list: <cause>". Disk and checkpoint problems leave that VM's
// list null. Starts 2n + 1 PowerShell processes, one at a time, each a
// read-only query that `ctx` ends (then the whole discovery fails with its error).
Result<std::vector<HyperVVM>> DiscoverVMs(PSRunner& ps, const Context& ctx);

// The VM's disk files and whether it has a pass-through disk; no list when
// the query failed (logged) or found no drive.
std::pair<std::optional<std::vector<VHDInfo>>, bool> DiscoverVHDs(PSRunner& ps, const Context& ctx,
                                                                  const std::string& vm_name);
// The VM's checkpoints; no list when the query failed or found none.
std::optional<std::vector<Checkpoint>> DiscoverCheckpoints(PSRunner& ps, const Context& ctx,
                                                           const std::string& vm_name);

}  // namespace kb::hyperv
