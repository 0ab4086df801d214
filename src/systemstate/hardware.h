// The hardware profile: a short description of the machine that a bare-metal
// restore needs to judge the target hardware, read from WMI through the
// command-line tool and from the boot configuration tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/text/json_record.h"
#include "systemstate/tool_run.h"

namespace kb::systemstate {

struct PartitionInfo {
  std::string Name;
  std::string MountPoint;
  std::string FSType;
  int64_t SizeBytes = 0;
  int64_t UsedBytes = 0;
  std::string Label;

  static constexpr auto Fields() {
    using P = PartitionInfo;
    return std::make_tuple(json::F("name", &P::Name), json::F("mountPoint", &P::MountPoint),
                           json::F("fsType", &P::FSType), json::F("sizeBytes", &P::SizeBytes),
                           json::F("usedBytes", &P::UsedBytes), json::F("label", &P::Label, json::kOmitEmpty));
  }
  bool operator==(const PartitionInfo&) const = default;
};

struct DiskInfo {
  std::string Name;  // the device name, or the volume's name for a volume that matched no disk
  int64_t SizeBytes = 0;
  std::string Model;
  std::vector<PartitionInfo> Partitions;

  static constexpr auto Fields() {
    using D = DiskInfo;
    return std::make_tuple(json::F("name", &D::Name), json::F("sizeBytes", &D::SizeBytes),
                           json::F("model", &D::Model, json::kOmitEmpty),
                           json::F("partitions", &D::Partitions, json::kOmitEmpty));
  }
  bool operator==(const DiskInfo&) const = default;
};

struct NICInfo {
  std::string Name;
  std::string MACAddress;
  std::string Driver;  // never filled

  static constexpr auto Fields() {
    return std::make_tuple(json::F("name", &NICInfo::Name), json::F("macAddress", &NICInfo::MACAddress),
                           json::F("driver", &NICInfo::Driver, json::kOmitEmpty));
  }
  bool operator==(const NICInfo&) const = default;
};

struct HardwareProfile {
  std::string CPUModel;
  int CPUCores = 0;
  int64_t TotalMemoryMB = 0;
  std::optional<std::vector<DiskInfo>> Disks;           // null when there are none
  std::optional<std::vector<NICInfo>> NetworkAdapters;  // null when there are none
  std::string BIOSVersion;
  bool IsUEFI = false;
  std::string Motherboard;  // "<manufacturer> <product>"

  static constexpr auto Fields() {
    using H = HardwareProfile;
    return std::make_tuple(json::F("cpuModel", &H::CPUModel), json::F("cpuCores", &H::CPUCores),
                           json::F("totalMemoryMB", &H::TotalMemoryMB), json::F("disks", &H::Disks),
                           json::F("networkAdapters", &H::NetworkAdapters),
                           json::F("biosVersion", &H::BIOSVersion, json::kOmitEmpty), json::F("isUefi", &H::IsUEFI),
                           json::F("motherboard", &H::Motherboard, json::kOmitEmpty));
  }
  bool operator==(const HardwareProfile&) const = default;
};

// Runs one WMI query: "wmic" with the alias split at white space, "get", the
// properties joined by "," and "/format:csv"; the tool's standard output.
Result<std::string> WmicCSV(const Context& ctx, const ToolOptions& opts, const std::string& alias,
                            const std::vector<std::string>& properties);

// The profile; never fails: a query that fails (or ends with the context)
// leaves its fields at their zero values. Where wmic cannot be started, the
// same classes and columns are read once through PowerShell's Get-CimInstance.
HardwareProfile CollectHardwareProfile(const Context& ctx, const ToolOptions& opts);

// The profile alone, for the "hardware_profile" command. Error:
// "systemstate: hardware profile failed: ..." (the profile itself never fails;
// a cancelled context does).
Result<HardwareProfile> CollectHardwareOnly(const Context& ctx, const ToolOptions& opts = {});

}  // namespace kb::systemstate
