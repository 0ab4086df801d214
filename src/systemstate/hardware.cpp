#include "systemstate/hardware.h"

#include <climits>
#include <map>
#include <optional>

#include "core/log.h"
#include "core/text/json_read.h"
#include "core/text/strings.h"
#include "systemstate/csv.h"

namespace kb::systemstate {
namespace {

// The classes of every wmic alias below, read in one run, each as a list of
// objects whose keys are the columns wmic prints.
constexpr const char* kCimScript =
    "$ErrorActionPreference = 'SilentlyContinue'; "
    "@{ "
    "cpu = @(Get-CimInstance Win32_Processor | Select-Object Name,NumberOfCores); "
    "computersystem = @(Get-CimInstance Win32_ComputerSystem | Select-Object TotalPhysicalMemory); "
    "diskdrive = @(Get-CimInstance Win32_DiskDrive | Select-Object Name,Size,Model); "
    "logicaldisk = @(Get-CimInstance Win32_LogicalDisk | Select-Object Name,FileSystem,Size,FreeSpace,VolumeName); "
    "nic = @(Get-CimInstance Win32_NetworkAdapter -Filter 'NetConnectionStatus=2' | Select-Object Name,MACAddress); "
    "bios = @(Get-CimInstance Win32_BIOS | Select-Object SMBIOSBIOSVersion); "
    "baseboard = @(Get-CimInstance Win32_BaseBoard | Select-Object Manufacturer,Product) "
    "} | ConvertTo-Json -Depth 3 -Compress";

// wmic is deprecated and, from Windows 11 24H2 on, an optional feature that is
// off by default. Where it cannot be started, the same classes come from
// PowerShell's CIM cmdlets, read once for every query of a profile.
// The CIM script's answer: each alias with its objects as rows whose values
// read as wmic prints them (numbers in decimal, booleans TRUE/FALSE, null
// absent). A single object stands for a list of one. Nothing on malformed JSON.
using CimClasses = std::map<std::string, std::vector<CSVRow>>;

Error ReadCimValue(json::Reader& r, const std::string& key, CSVRow& row) {
  switch (r.Peek()) {
    case json::Kind::String: {
      auto v = r.ReadString();
      if (!v) return v.error();
      row[key] = std::move(*v);
      return Error();
    }
    case json::Kind::Number: {
      auto v = r.ReadNumber();
      if (!v) return v.error();
      std::string text(*v);
      if (text.find_first_of(".eE") != std::string::npos) text = std::to_string(static_cast<int64_t>(std::stod(text)));
      row[key] = std::move(text);
      return Error();
    }
    case json::Kind::Bool: {
      auto v = r.ReadBool();
      if (!v) return v.error();
      row[key] = *v ? "TRUE" : "FALSE";
      return Error();
    }
    default: {
      auto skipped = r.SkipValue();
      return skipped ? Error() : skipped.error();
    }
  }
}

Error ReadCimObject(json::Reader& r, std::vector<CSVRow>& rows) {
  if (r.Peek() != json::Kind::Object) {
    auto skipped = r.SkipValue();
    return skipped ? Error() : skipped.error();
  }
  if (auto e = r.BeginObject(); !e.ok()) return e;
  CSVRow row;
  std::string key;
  for (;;) {
    auto more = r.NextKey(key);
    if (!more) return more.error();
    if (!*more) break;
    if (auto e = ReadCimValue(r, key, row); !e.ok()) return e;
  }
  rows.push_back(std::move(row));
  return Error();
}

std::optional<CimClasses> ParseCim(std::string_view text) {
  json::Reader r(text);
  if (r.Peek() != json::Kind::Object || !r.BeginObject().ok()) return std::nullopt;
  CimClasses classes;
  std::string alias;
  for (;;) {
    auto more = r.NextKey(alias);
    if (!more) return std::nullopt;
    if (!*more) break;
    std::vector<CSVRow>& rows = classes[alias];
    if (r.Peek() == json::Kind::Array) {
      if (!r.BeginArray().ok()) return std::nullopt;
      for (;;) {
        auto next = r.NextElement();
        if (!next) return std::nullopt;
        if (!*next) break;
        if (!ReadCimObject(r, rows).ok()) return std::nullopt;
      }
    } else if (!ReadCimObject(r, rows).ok()) {
      return std::nullopt;
    }
  }
  if (!r.Finish().ok()) return std::nullopt;
  return classes;
}

// wmic is deprecated and, from Windows 11 24H2 on, an optional feature that is
// off by default. Where it cannot be started, the same classes come from
// PowerShell's CIM cmdlets, read once for every query of a profile.
class WmiReader {
 public:
  WmiReader(const Context& ctx, const ToolOptions& opts) : ctx_(ctx), opts_(opts) {}

  std::vector<CSVRow> Query(const std::string& alias, const std::vector<std::string>& properties) {
    auto out = WmicCSV(ctx_, opts_, alias, properties);
    if (out) return AllCSVRows(*out);
    if (!out.error().Message().starts_with("could not start ")) return {};
    const CimClasses* classes = Cim();
    if (!classes) return {};
    auto it = classes->find(alias.substr(0, alias.find(' ')));
    return it == classes->end() ? std::vector<CSVRow>{} : it->second;
  }

 private:
  const CimClasses* Cim() {
    if (cim_tried_) return cim_ ? &*cim_ : nullptr;
    cim_tried_ = true;
    proc::Output out;
    ToolRun run{
        "powershell", {"-NoProfile", "-NonInteractive", "-Command", kCimScript}, false, true, opts_.queryTimeout};
    if (auto e = RunTool(ctx_, opts_, run, out); !e.ok()) {
      log::Warn("systemstate: wmic and the CIM query both failed", "error", e);
      return nullptr;
    }
    std::string_view text = out.output;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    cim_ = ParseCim(text);
    if (!cim_) log::Warn("systemstate: the CIM query answered no JSON object");
    return cim_ ? &*cim_ : nullptr;
  }

  const Context& ctx_;
  const ToolOptions& opts_;
  bool cim_tried_ = false;
  std::optional<CimClasses> cim_;
};

int64_t Int(const CSVRow& row, const std::string& name) { return ParseCSVInt(RowValue(row, name)); }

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
  if (!RunTool(ctx, opts, {"bcdedit", {}, false, true, opts.queryTimeout}, out).ok()) return false;
  return str::Contains(out.output, "\\EFI\\");
}

}  // namespace

Result<std::string> WmicCSV(const Context& ctx, const ToolOptions& opts, const std::string& alias,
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
  if (auto e = RunTool(ctx, opts, run, out); !e.ok()) return Fail(e);
  return out.output;
}

HardwareProfile CollectHardwareProfile(const Context& ctx, const ToolOptions& opts) {
  WmiReader wmi(ctx, opts);
  HardwareProfile hw;
  if (auto rows = wmi.Query("cpu", {"name", "numberofcores"}); !rows.empty()) {
    hw.CPUModel = RowValue(rows[0], "Name");
    int64_t cores = Int(rows[0], "NumberOfCores");
    hw.CPUCores = cores > INT_MAX || cores < INT_MIN ? 0 : static_cast<int>(cores);
  }
  if (auto rows = wmi.Query("computersystem", {"totalphysicalmemory"}); !rows.empty()) {
    hw.TotalMemoryMB = Int(rows[0], "TotalPhysicalMemory") / 1048576;
  }
  std::vector<DiskInfo> disks;
  for (const auto& row : wmi.Query("diskdrive", {"name", "size", "model"})) {
    disks.push_back(DiskInfo{RowValue(row, "Name"), Int(row, "Size"), RowValue(row, "Model"), {}});
  }
  for (const auto& row : wmi.Query("logicaldisk", {"name", "filesystem", "size", "freespace", "volumename"})) {
    PartitionInfo p;
    p.Name = p.MountPoint = RowValue(row, "Name");
    p.FSType = RowValue(row, "FileSystem");
    p.SizeBytes = Int(row, "Size");
    p.UsedBytes = p.SizeBytes - Int(row, "FreeSpace");
    p.Label = RowValue(row, "VolumeName");
    AssignVolume(disks, std::move(p));
  }
  if (!disks.empty()) hw.Disks = std::move(disks);
  std::vector<NICInfo> nics;
  for (const auto& row : wmi.Query("nic where \"netconnectionstatus=2\"", {"name", "macaddress"})) {
    nics.push_back(NICInfo{RowValue(row, "Name"), RowValue(row, "MACAddress"), ""});
  }
  if (!nics.empty()) hw.NetworkAdapters = std::move(nics);
  if (auto rows = wmi.Query("bios", {"smbiosbiosversion"}); !rows.empty()) {
    hw.BIOSVersion = RowValue(rows[0], "SMBIOSBIOSVersion");
  }
  hw.IsUEFI = DetectUEFI(ctx, opts);
  if (auto rows = wmi.Query("baseboard", {"manufacturer", "product"}); !rows.empty()) {
    hw.Motherboard = RowValue(rows[0], "Manufacturer") + " " + RowValue(rows[0], "Product");
  }
  return hw;
}

Result<HardwareProfile> CollectHardwareOnly(const Context& ctx, const ToolOptions& opts) {
  HardwareProfile hw = CollectHardwareProfile(ctx, opts);
  // A profile read while the context ended would pass zero values off as facts.
  if (auto e = ctx.Err(); !e.ok()) return Fail(Error::Wrap("systemstate: hardware profile failed", e));
  return hw;
}

}  // namespace kb::systemstate
