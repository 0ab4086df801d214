// The fake powershell: reads the script as PowerShell reads single-quoted
// literals and accepts only the statement shapes the helper sends, so a value
// that escaped its quotes fails the run. With a fake host in the rule
// ("vms", "switches", "checkpoints") it finds the objects a script names as
// the real cmdlets would (ps_selection.h), and fails as they do when there is
// none. It records each script's literals, selections and exit code in
// powershell.jsonl beside calls.jsonl and acts out the few scripts whose
// effects the helper depends on:
//   Export-VM          writes <path>/<VM>/Virtual Machines/<id>.vmcx and a
//                      disk for each VM selected
//   Import-VM          checks the configuration exists and prints the VM id
//   Mount-VHD script   prints the EFI partition's drive letter, then the
//                      Windows volume's (rules "efiLetter", default S, and
//                      "driveLetter", default E)
//   New-VHD            creates the disk file
//   New-VM             prints the VM id
//   (Get-VM ...).Id.Guid, Get-VMSwitch | Select-Object -First 1
//                      with a fake host: the id of each VM selected, the
//                      first switch
// The rule's "stdout" comes first in every other answer, its "exit" is the
// exit code. Rule keys: "vmId", "driveLetter", "efiLetter", "diskBytes" (size
// of the exported disk, default 4096).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "../ps_script.h"
#include "handlers.h"
#include "ps_selection.h"

namespace {

namespace fsys = std::filesystem;

// Statement shapes, literals emptied; "#" stands for digits, "@" for a drive
// letter, "<vm>" for the VM-selecting prefix below.
const char* const kShapes[] = {
    "Get-VM | Select-Object Name,Id,State,Generation,MemoryAssigned,ProcessorCount,Notes,ReplicationMode | "
    "ConvertTo-Json -Compress",
    "Get-VM | Where-Object Name -ceq '' | Get-VMHardDiskDrive | Select-Object Path | ConvertTo-Json -Compress",
    "Get-VM | Where-Object Name -ceq '' | Get-VMSnapshot | Select-Object Id,Name,CreationTime,ParentSnapshotId | "
    "ConvertTo-Json -Compress",
    "(Get-VM | Where-Object Name -ceq '').Id.Guid",
    "<vm>Save-VM",
    "<vm>Start-VM",
    "<vm>Stop-VM -Force:$false",
    "<vm>Stop-VM -Force -TurnOff",
    "<vm>Suspend-VM",
    "<vm>Resume-VM",
    "<vm>Export-VM -Path ''",
    "<vm>Checkpoint-VM -SnapshotName ''",
    "$cp = @(Get-VM | Where-Object Name -ceq '' | Get-VMSnapshot | Where-Object Name -ceq ''); "
    "if (-not $cp) { throw '' }; $cp | Remove-VMSnapshot",
    "$cp = @(Get-VM | Where-Object Name -ceq '' | Get-VMSnapshot | Where-Object Name -ceq ''); "
    "if (-not $cp) { throw '' }; $cp | Restore-VMSnapshot -Confirm:$false",
    "$ErrorActionPreference = ''; $vm = Import-VM -Path '' -Copy; $vm.Id.Guid",
    "$ErrorActionPreference = ''; $vm = Import-VM -Path '' -Copy -GenerateNewId; $vm.Id.Guid",
    "Get-VM -Id '' | Rename-VM -NewName ''",
    "(Get-VMHost).VirtualHardDiskPath",
    "New-VHD -Path '' -SizeBytes # -Dynamic",
    "New-VHD -Path '' -ParentPath '' -Differencing",
    "\n$ErrorActionPreference = ''\n$disk = Mount-VHD -Path '' -PassThru | Get-Disk\n"
    "Initialize-Disk -Number $disk.Number -PartitionStyle GPT\n"
    "Get-Partition -DiskNumber $disk.Number -ErrorAction SilentlyContinue | Remove-Partition -Confirm:$false\n"
    "$efi = New-Partition -DiskNumber $disk.Number -Size #MB\n"
    "Format-Volume -Partition $efi -FileSystem FAT# -NewFileSystemLabel '' -Confirm:$false | Out-Null\n"
    "$efi | Set-Partition -GptType ''\n"
    "$efi | Add-PartitionAccessPath -AssignDriveLetter\n"
    "New-Partition -DiskNumber $disk.Number -Size #MB -GptType '' | Out-Null\n"
    "$part = New-Partition -DiskNumber $disk.Number -UseMaximumSize -AssignDriveLetter\n"
    "Format-Volume -Partition $part -FileSystem NTFS -NewFileSystemLabel '' -Confirm:$false | Out-Null\n"
    "(Get-Partition -DiskNumber $disk.Number -PartitionNumber $efi.PartitionNumber).DriveLetter\n"
    "(Get-Partition -DiskNumber $disk.Number -PartitionNumber $part.PartitionNumber).DriveLetter\n",
    "Dismount-VHD -Path ''",
    "dism '' /Add-Driver '' /ForceUnsigned; exit $LASTEXITCODE",
    "bcdboot @:\\Windows /s @: /f UEFI; exit $LASTEXITCODE",
    "$ErrorActionPreference = ''; $vm = New-VM -Name '' -Generation # -MemoryStartupBytes # -VHDPath ''; $vm.Id.Guid",
    "Get-VM -Id '' | Set-VM -ProcessorCount #",
    "<vm>Set-VM -ProcessorCount #",
    "<sw>Get-VM -Id '' | Get-VMNetworkAdapter | Connect-VMNetworkAdapter -VMSwitch $sw[#]",
    "<sw><vm>Get-VMNetworkAdapter | Connect-VMNetworkAdapter -VMSwitch $sw[#]",
    "Get-VMSwitch | Select-Object -First # -ExpandProperty Name",
    "Get-VM -Id '' | Start-VM",
};

// The prefixes that select a VM or a switch by exact name and stop when there is none.
const char* const kVMPrefix = "$vm = @(Get-VM | Where-Object Name -ceq ''); if (-not $vm) { throw '' }; $vm | ";
const char* const kSwitchPrefix = "$sw = @(Get-VMSwitch | Where-Object Name -ceq ''); if (-not $sw) { throw '' }; ";

bool KnownShape(const std::string& shape) {
  for (std::string known : kShapes) {
    for (auto [mark, prefix] : {std::pair{"<sw>", kSwitchPrefix}, std::pair{"<vm>", kVMPrefix}})
      if (auto at = known.find(mark); at != std::string::npos) known.replace(at, 4, prefix);
    if (shape == known) return true;
  }
  return false;
}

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

fsys::path U8(const std::string& s) { return fsys::path(std::u8string(s.begin(), s.end())); }

void Write(const fsys::path& p, const std::string& content) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Runs the script against the fake host; `selections` receives what it selected.
int Act(const std::string& script, const kb::fakes::PSScript& parsed, const nlohmann::json& rule,
        nlohmann::json& selections, std::string& out, std::string& err) {
  if (!parsed.error.empty()) {
    err = "ParserError: " + parsed.error + "\n";
    return 1;
  }
  std::string shape = Shape(parsed.skeleton);
  if (!KnownShape(shape)) {
    err = "fake powershell: unexpected statement shape: " + shape + "\n";
    return 1;
  }
  const auto host = kb::fake_tool::HyperVHost::FromRule(rule);
  const auto found = kb::fake_tool::ResolveNames(parsed, host);
  std::vector<std::string> vms;
  for (const auto& s : found.selections) {
    selections.push_back({{"kind", s.kind}, {"how", s.how}, {"literal", s.literal}, {"names", s.names}});
    if (s.kind == "vm") vms.insert(vms.end(), s.names.begin(), s.names.end());
  }
  const bool id_lookup = script.ends_with(").Id.Guid");
  const bool first_switch = script.starts_with("Get-VMSwitch | Select-Object -First 1");
  // A failed or empty selection prints nothing; a fake host answers its own lookups.
  if (found.exit_code || found.nothing || (host.present && (id_lookup || first_switch))) out.clear();
  if (found.exit_code) {
    err = found.error;
    return found.exit_code;
  }
  const auto& lits = parsed.literals;
  const std::string vm_id = rule.value("vmId", "5f0c7a7e-9b1d-4c1e-8f3a-2b6d9e0a1c44");
  if (found.nothing) return 0;
  if (host.present && id_lookup) {
    for (size_t i = 0; i < vms.size(); ++i) out += vm_id + "\r\n";
    return 0;
  }
  if (host.present && first_switch) {
    if (!host.switches.empty()) out += host.switches[0] + "\r\n";
    return 0;
  }
  if (script.find("Export-VM") != std::string::npos) {
    for (const auto& name : vms) {
      fsys::path vm = U8(lits.back()) / U8(name);
      Write(vm / "Virtual Machines" / (vm_id + ".vmcx"), "vmcx " + name);
      Write(vm / "Virtual Hard Disks" / "disk0.vhdx", std::string(rule.value("diskBytes", 4096), 'v'));
    }
  } else if (script.find("Import-VM") != std::string::npos) {
    if (!fsys::exists(U8(lits[1]))) {
      err = "Import-VM : The system cannot find the file specified: " + lits[1] + "\n";
      return 1;
    }
    out += vm_id + "\r\n";
  } else if (script.find("Mount-VHD") != std::string::npos) {
    out += rule.value("efiLetter", "S") + "\r\n" + rule.value("driveLetter", "E") + "\r\n";
  } else if (script.starts_with("New-VHD")) {
    Write(U8(lits[0]), "vhdx");
  } else if (script.find("New-VM") != std::string::npos) {
    out += vm_id + "\r\n";
  }
  return rule.value("exit", 0);
}

int Powershell(const kb::fake_tool::Invocation& inv, const nlohmann::json& rule, std::string& out, std::string& err) {
  if (inv.args.size() != 4 || inv.args[0] != "-NoProfile" || inv.args[1] != "-NonInteractive" ||
      inv.args[2] != "-Command") {
    err = "fake powershell: expected -NoProfile -NonInteractive -Command <script>\n";
    return 1;
  }
  const std::string& script = inv.args[3];
  auto parsed = kb::fakes::ParsePSScript(script);
  nlohmann::json selections = nlohmann::json::array();
  int code = Act(script, parsed, rule, selections, out, err);
  nlohmann::json line{{"script", script},
                      {"skeleton", parsed.skeleton},
                      {"literals", parsed.literals},
                      {"selected", selections},
                      {"exit", code}};
  std::ofstream(U8(inv.home) / "powershell.jsonl", std::ios::app) << line.dump() << "\n";
  return code;
}

}  // namespace

KB_FAKE_TOOL_HANDLER("powershell", Powershell);
