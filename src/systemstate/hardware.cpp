#include "systemstate/hardware.h"

#include <climits>

#include "core/strings.h"
#include "systemstate/csv.h"

namespace kb::systemstate {
namespace {

std::vector<CSVRow> Query(const Context& ctx, const ToolOptions& opts, const std::string& alias,
                          const std::vector<std::string>& properties) {
  auto out = wmicCSV(ctx, opts, alias, properties);
  if (!out) return {};
  return allCSVRows(*out);
}

int64_t Int(const CSVRow& row, const std::string& name) { return parseCSVInt(rowValue(row, name)); }

// Appends the volume to the first disk whose name is a prefix of its name, or
// as a disk of its own.
void AssignVolume(std::vector<DiskInfo>& disks, PartitionInfo part) {
  for (auto& d : disks) {
    if (part.Name.starts_with(d.Name)) {
      d.Partitions.push_back(std::move(part));
      return;
    }
  }
  DiskInfo own;
  own.Name = part.Name;
  own.SizeBytes = part.SizeBytes;
  own.Partitions.push_back(std::move(part));
  disks.push_back(std::move(own));
}

bool DetectUEFI(const Context& ctx, const ToolOptions& opts) {
  proc::Output out;
  if (runTool(ctx, opts, {"bcdedit", {}, false, true, opts.queryTimeout}, out)) return false;
  return str::Contains(out.output, "\\EFI\\");
}

}  // namespace

Result<std::string> wmicCSV(const Context& ctx, const ToolOptions& opts, const std::string& alias,
                            const std::vector<std::string>& properties) {
  ToolRun run{"wmic", {}, false, true, opts.queryTimeout};
  std::string word;
  for (char c : alias + " ") {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!word.empty()) run.args.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  run.args.push_back("get");
  run.args.push_back(str::Join(properties, ","));
  run.args.push_back("/format:csv");
  proc::Output out;
  if (auto e = runTool(ctx, opts, run, out)) return Fail(e);
  return out.output;
}

HardwareProfile collectHardwareProfile(const Context& ctx, const ToolOptions& opts) {
  HardwareProfile hw;
  if (auto rows = Query(ctx, opts, "cpu", {"name", "numberofcores"}); !rows.empty()) {
    hw.CPUModel = rowValue(rows[0], "Name");
    int64_t cores = Int(rows[0], "NumberOfCores");
    hw.CPUCores = cores > INT_MAX || cores < INT_MIN ? 0 : static_cast<int>(cores);
  }
  if (auto rows = Query(ctx, opts, "computersystem", {"totalphysicalmemory"}); !rows.empty()) {
    hw.TotalMemoryMB = Int(rows[0], "TotalPhysicalMemory") / 1048576;
  }
  std::vector<DiskInfo> disks;
  for (const auto& row : Query(ctx, opts, "diskdrive", {"name", "size", "model"})) {
    disks.push_back(DiskInfo{rowValue(row, "Name"), Int(row, "Size"), rowValue(row, "Model"), {}});
  }
  for (const auto& row : Query(ctx, opts, "logicaldisk", {"name", "filesystem", "size", "freespace", "volumename"})) {
    PartitionInfo p;
    p.Name = p.MountPoint = rowValue(row, "Name");
    p.FSType = rowValue(row, "FileSystem");
    p.SizeBytes = Int(row, "Size");
    p.UsedBytes = p.SizeBytes - Int(row, "FreeSpace");
    p.Label = rowValue(row, "VolumeName");
    AssignVolume(disks, std::move(p));
  }
  if (!disks.empty()) hw.Disks = std::move(disks);
  std::vector<NICInfo> nics;
  for (const auto& row : Query(ctx, opts, "nic where \"netconnectionstatus=2\"", {"name", "macaddress"})) {
    nics.push_back(NICInfo{rowValue(row, "Name"), rowValue(row, "MACAddress"), ""});
  }
  if (!nics.empty()) hw.NetworkAdapters = std::move(nics);
  if (auto rows = Query(ctx, opts, "bios", {"smbiosbiosversion"}); !rows.empty()) {
    hw.BIOSVersion = rowValue(rows[0], "SMBIOSBIOSVersion");
  }
  hw.IsUEFI = DetectUEFI(ctx, opts);
  if (auto rows = Query(ctx, opts, "baseboard", {"manufacturer", "product"}); !rows.empty()) {
    hw.Motherboard = rowValue(rows[0], "Manufacturer") + " " + rowValue(rows[0], "Product");
  }
  return hw;
}

Result<HardwareProfile> CollectHardwareOnly(const Context& ctx, const ToolOptions& opts) {
  HardwareProfile hw = collectHardwareProfile(ctx, opts);
  // A profile read while the context ended would pass zero values off as facts.
  if (auto e = ctx.Err()) return Fail(Error::Wrap("systemstate: hardware profile failed", e));
  return hw;
}

}  // namespace kb::systemstate
