// The fake powershell: reads the script as PowerShell reads single-quoted
// literals and accepts only the statement shapes the helper sends, so a value
// that escaped its quotes fails the run. It records each script's literals in
// powershell.jsonl beside calls.jsonl and acts out the few scripts whose
// effects the helper depends on:
//   Export-VM          writes <path>/<VM>/Virtual Machines/<id>.vmcx and a disk
//   Import-VM          checks the configuration exists and prints the VM id
//   Mount-VHD script   prints the drive letter (rule "driveLetter", default E)
//   New-VHD            creates the disk file
//   New-VM             prints the VM id
// The rule's "stdout" comes first in every answer, its "exit" is the exit
// code. Rule keys: "vmId", "driveLetter",
// "diskBytes" (size of the exported disk, default 4096).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "../ps_script.h"
#include "handlers.h"

namespace {

namespace fsys = std::filesystem;

// Statement shapes, literals emptied; "#" stands for digits, "@" for a drive letter.
const char* const kShapes[] = {
    "Get-VM | Select-Object Name,Id,State,Generation,MemoryAssigned,ProcessorCount,Notes,ReplicationMode | "
    "ConvertTo-Json -Compress",
    "Get-VMHardDiskDrive -VMName '' | Select-Object Path | ConvertTo-Json -Compress",
    "Get-VMSnapshot -VMName '' | Select-Object Id,Name,CreationTime,ParentSnapshotId | ConvertTo-Json -Compress",
    "(Get-VM -Name '').Id.Guid",
    "Save-VM -Name ''",
    "Start-VM -Name ''",
    "Stop-VM -Name '' -Force:$false",
    "Stop-VM -Name '' -Force -TurnOff",
    "Suspend-VM -Name ''",
    "Resume-VM -Name ''",
    "Export-VM -Name '' -Path ''",
    "Checkpoint-VM -Name '' -SnapshotName ''",
    "Remove-VMSnapshot -VMName '' -Name ''",
    "Restore-VMSnapshot -VMName '' -Name '' -Confirm:$false",
    "$ErrorActionPreference = ''; $vm = Import-VM -Path '' -Copy; $vm.Id.Guid",
    "$ErrorActionPreference = ''; $vm = Import-VM -Path '' -Copy -GenerateNewId; $vm.Id.Guid",
    "Get-VM -Id '' | Rename-VM -NewName ''",
    "New-VHD -Path '' -SizeBytes # -Dynamic",
    "New-VHD -Path '' -ParentPath '' -Differencing",
    "\n$ErrorActionPreference = ''\n$disk = Mount-VHD -Path '' -PassThru | Get-Disk\n"
    "Initialize-Disk -Number $disk.Number -PartitionStyle GPT\n"
    "$part = New-Partition -DiskNumber $disk.Number -UseMaximumSize -AssignDriveLetter\n"
    "Format-Volume -Partition $part -FileSystem NTFS -NewFileSystemLabel '' -Confirm:$false | Out-Null\n"
    "$part.DriveLetter\n",
    "Dismount-VHD -Path ''",
    "dism '' /Add-Driver '' /ForceUnsigned; exit $LASTEXITCODE",
    "bcdboot @:\\Windows /s @: /f UEFI; exit $LASTEXITCODE",
    "$ErrorActionPreference = ''; $vm = New-VM -Name '' -Generation # -MemoryStartupBytes # -VHDPath ''; $vm.Id.Guid",
    "Get-VM -Id '' | Set-VM -ProcessorCount #",
    "Get-VM -Name '' | Set-VM -ProcessorCount #",
    "Get-VM -Id '' | Connect-VMNetworkAdapter -SwitchName ''",
    "Get-VM -Name '' | Connect-VMNetworkAdapter -SwitchName ''",
    "Get-VMSwitch | Select-Object -First # -ExpandProperty Name",
    "Get-VM -Id '' | Start-VM",
    "Get-VM -Name '' | Start-VM",
};

// The shape of a skeleton: digit runs become "#", a lone capital letter before ":" becomes "@".
std::string Shape(const std::string& skeleton) {
  std::string out;
  for (size_t i = 0; i < skeleton.size(); ++i) {
    char c = skeleton[i];
    if (c >= '0' && c <= '9') {
      while (i + 1 < skeleton.size() && skeleton[i + 1] >= '0' && skeleton[i + 1] <= '9') ++i;
      out += '#';
    } else if (c >= 'A' && c <= 'Z' && i + 1 < skeleton.size() && skeleton[i + 1] == ':' &&
               (i == 0 || skeleton[i - 1] == ' ')) {
      out += '@';
    } else {
      out += c;
    }
  }
  return out;
}

// What a wildcard-escaped literal names: each backtick takes the next character literally.
std::string Unescape(const std::string& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '`' && i + 1 < pattern.size()) ++i;
    out += pattern[i];
  }
  return out;
}

fsys::path U8(const std::string& s) { return fsys::path(std::u8string(s.begin(), s.end())); }

void Write(const fsys::path& p, const std::string& content) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

int Powershell(const kb::fake_tool::Invocation& inv, const nlohmann::json& rule, std::string& out, std::string& err) {
  if (inv.args.size() != 4 || inv.args[0] != "-NoProfile" || inv.args[1] != "-NonInteractive" ||
      inv.args[2] != "-Command") {
    err = "fake powershell: expected -NoProfile -NonInteractive -Command <script>\n";
    return 1;
  }
  const std::string& script = inv.args[3];
  auto parsed = kb::fakes::ParsePSScript(script);
  {
    nlohmann::json line{{"script", script}, {"skeleton", parsed.skeleton}, {"literals", parsed.literals}};
    std::ofstream(U8(inv.home) / "powershell.jsonl", std::ios::app) << line.dump() << "\n";
  }
  if (!parsed.error.empty()) {
    err = "ParserError: " + parsed.error + "\n";
    return 1;
  }
  std::string shape = Shape(parsed.skeleton);
  bool known = false;
  for (const char* s : kShapes) known = known || shape == s;
  if (!known) {
    err = "fake powershell: unexpected statement shape: " + shape + "\n";
    return 1;
  }
  const auto& lits = parsed.literals;
  const std::string vm_id = rule.value("vmId", "5f0c7a7e-9b1d-4c1e-8f3a-2b6d9e0a1c44");
  if (script.starts_with("Export-VM")) {
    fsys::path vm = U8(lits[1]) / U8(Unescape(lits[0]));
    Write(vm / "Virtual Machines" / (vm_id + ".vmcx"), "vmcx " + Unescape(lits[0]));
    Write(vm / "Virtual Hard Disks" / "disk0.vhdx", std::string(rule.value("diskBytes", 4096), 'v'));
  } else if (script.find("Import-VM") != std::string::npos) {
    if (!fsys::exists(U8(lits[1]))) {
      err = "Import-VM : The system cannot find the file specified: " + lits[1] + "\n";
      return 1;
    }
    out += vm_id + "\r\n";
  } else if (script.find("Mount-VHD") != std::string::npos) {
    out += rule.value("driveLetter", "E") + "\r\n";
  } else if (script.starts_with("New-VHD")) {
    Write(U8(lits[0]), "vhdx");
  } else if (script.find("New-VM") != std::string::npos) {
    out += vm_id + "\r\n";
  }
  return rule.value("exit", 0);
}

}  // namespace

KB_FAKE_TOOL_HANDLER("powershell", Powershell);
