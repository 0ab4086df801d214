/*
 * Makes a new virtual disk, fills it from a file snapshot, makes it bootable and creates a VM on
 * it, as separate steps that a caller chains. CheckNewVM comes first, because it fills in the
 * defaults and yields the byte size for CreateVHDX. MountAndPartitionVHDX then supplies the drive
 * letters that the boot loader and driver steps need, and those two work on the Windows folder
 * that the file restore has put in place. Changes to the host's disks and VMs go through
 * PowerShell scripts, with paths and names quoted as literals.
 */
#include "hyperv/vm_disk.h"

#include <filesystem>
#include <limits>

#include "backup/manifest_fetch.h"
#include "backup/restore_engine.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/os/scoped_path.h"
#include "core/path.h"
#include "hyperv/export.h"
#include "hyperv/import.h"
#include "hyperv/volume_path.h"

namespace kb::hyperv {

Result<backup::Snapshot> DownloadVMRestoreManifest(const Context& ctx, storage::BackupProvider& provider,
                                                   const std::string& snapshot_id) {
  return backup::FetchManifest(ctx, provider, snapshot_id,
                               {.download = "download manifest", .decode = "decode manifest"});
}

// Changes `shape` in place, so later steps must use it after this call to see the defaults. With
// diskGB 0 it stores 60 and returns 64424509440.
Result<int64_t> CheckNewVM(const char* op, NewVMShape& shape, const std::string& snapshot_id, bool has_provider) {
  auto fail = [op](const std::string& what) { return Fail(std::string(op) + ": " + what); };
  if (shape.name.empty()) return fail("vmName is required");
  if (snapshot_id.empty()) return fail("snapshotId is required");
  if (!has_provider) return fail("backup provider is required");
  // The name must come back as exactly one path element, unchanged, because it also serves as a
  // file name.
  auto elems = SafeElements(shape.name);
  if (!elems || elems->size() != 1 || (*elems)[0] != shape.name)
    return fail("invalid vmName " + str::Quote(shape.name));
  if (!shape.diskFolder.empty())
    if (auto e = ValidateBackupPath(shape.diskFolder); !e.ok()) return fail("invalid workDir: " + e.Message());
  // Zero and negative requests both become defaults, so the checks below need only an upper bound.
  if (shape.diskGB < 1) shape.diskGB = kDefaultDiskGB;
  if (shape.memoryMB < 1) shape.memoryMB = kDefaultMemoryMB;
  if (shape.cpus < 1) shape.cpus = kDefaultCPUs;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Dividing the limit avoids the overflow that multiplying first would cause. The largest
  // accepted value is 8589934591; one more would exceed a signed 64-bit byte count.
  if (shape.diskGB > kMax / 1073741824) return fail("diskSizeGb too large: " + std::to_string(shape.diskGB));
  // Protects the multiplication by 1048576 that CreateAndConfigureVM does later without a check of
  // its own.
  if (shape.memoryMB > kMax / 1048576) return fail("memoryMb too large: " + std::to_string(shape.memoryMB));
  return shape.diskGB * 1073741824;
}

// A dynamic disk grows as data is written, so `size_bytes` is its capacity and not the space taken
// at once.
Error CreateVHDX(PSRunner& ps, const std::string& vhdx, int64_t size_bytes) {
  auto out = ps.Run("New-VHD -Path " + PsLiteral(vhdx) + " -SizeBytes " + std::to_string(size_bytes) + " -Dynamic");
  return out ? Error() : out.error();
}

// `made` tells the caller whether the folder belongs to this run and may be removed after a
// failure. A requested folder is returned untouched and unchecked, since CheckNewVM has already
// validated its path.
Result<DiskFolder> PrepareDiskFolder(const Context& ctx, PSRunner& ps, const std::string& requested,
                                     std::string_view pattern) {
  if (!requested.empty()) return DiskFolder{requested, false};
  auto out = ps.Query(ctx, "(Get-VMHost).VirtualHardDiskPath");
  if (!out) return Fail(Error::Wrap("default virtual hard disk folder", out.error()));
  const std::string base = LastLine(*out);
  // The host's setting passes the same path check as a folder from a request, and an empty answer
  // is an error, not a reason to use another place.
  Error bad = base.empty() ? Error::New("none set") : ValidateBackupPath(base);
  if (!bad.ok()) return Fail(Error::Wrap("default virtual hard disk folder", bad));
  std::error_code ec;
  // An existing folder is no error here. The base has to exist before the uniquely named folder
  // can be made inside it.
  std::filesystem::create_directories(fs::FsPath(base), ec);
  if (ec) return Fail("default virtual hard disk folder: create " + base + ": " + ec.message());
  auto made = fs::MkdirTemp(base, pattern);
  if (!made) return Fail(made.error());
  return DiskFolder{*made, true};
}

// The script prints the EFI letter and then the Windows letter, and the output is read from its
// end so that earlier text does no harm: "E", "F" gives windows F and efi E. Nothing here
// dismounts the disk, so it can still be mounted after an error and the caller has to call
// DismountVHDX.
Result<DiskLetters> MountAndPartitionVHDX(PSRunner& ps, const std::string& vhdx) {
  // Initialize-Disk may add a reserved partition of its own; the layout starts
  // afresh. The EFI partition is formatted before it gets its type: the
  // Storage module formats no partition of that type.
  std::string script =
      "\n$ErrorActionPreference = 'Stop'\n"
      "$disk = Mount-VHD -Path " +
      PsLiteral(vhdx) +
      " -PassThru | Get-Disk\n"
      "Initialize-Disk -Number $disk.Number -PartitionStyle GPT\n"
      "Get-Partition -DiskNumber $disk.Number -ErrorAction SilentlyContinue | Remove-Partition -Confirm:$false\n"
      "$efi = New-Partition -DiskNumber $disk.Number -Size 260MB\n"
      "Format-Volume -Partition $efi -FileSystem FAT32 -NewFileSystemLabel 'System' -Confirm:$false | Out-Null\n"
      "$efi | Set-Partition -GptType '{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}'\n"
      "$efi | Add-PartitionAccessPath -AssignDriveLetter\n"
      "New-Partition -DiskNumber $disk.Number -Size 16MB -GptType '{e3c9e316-0b5c-4db8-817d-f92df00215ae}' | "
      "Out-Null\n"
      "$part = New-Partition -DiskNumber $disk.Number -UseMaximumSize -AssignDriveLetter\n"
      "Format-Volume -Partition $part -FileSystem NTFS -NewFileSystemLabel 'KavrinRestore' "
      "-Confirm:$false | Out-Null\n"
      "(Get-Partition -DiskNumber $disk.Number -PartitionNumber $efi.PartitionNumber).DriveLetter\n"
      "(Get-Partition -DiskNumber $disk.Number -PartitionNumber $part.PartitionNumber).DriveLetter\n";
  auto out = ps.Run(script);
  if (!out) return Fail(Error::Wrap("mount/partition", out.error()));
  std::vector<std::string> lines;
  // Trimming removes the carriage returns of Windows output, and blank lines are dropped so that
  // the last two entries are the letters.
  for (const auto& line : str::Split(*out, '\n'))
    if (auto t = str::TrimSpace(line); !t.empty()) lines.emplace_back(t);
  if (lines.empty()) return Fail("no drive letter assigned after partitioning");
  auto letter = [](const std::string& line) -> Result<char> {
    // A line of any other length becomes 0, which the range check refuses. The cast matters
    // because toupper is undefined for negative char values.
    char c = line.size() == 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(line[0]))) : 0;
    if (c < 'A' || c > 'Z') return Fail("unexpected drive letter: " + str::Quote(line));
    return c;
  };
  // Checked before the line count, so a single line of stray text is reported as an unexpected
  // letter and not as a missing EFI letter.
  auto windows = letter(lines.back());
  if (!windows) return Fail(windows.error());
  if (lines.size() < 2) return Fail("no drive letter assigned to the EFI system partition");
  auto efi = letter(lines[lines.size() - 2]);
  if (!efi) return Fail(efi.error());
  // Two volumes cannot share a letter; going on would send the boot files and the Windows files to
  // the same place.
  if (*efi == *windows) return Fail("unexpected drive letter: " + str::Quote(lines[lines.size() - 2]));
  return DiskLetters{*windows, *efi};
}

Error DismountVHDX(PSRunner& ps, const std::string& vhdx) {
  auto out = ps.Run("Dismount-VHD -Path " + PsLiteral(vhdx));
  return out ? Error() : Error::Wrap("dismount VHDX", out.error());
}

Error PlaceOnVolume(const Context& ctx, const std::vector<backup::SnapshotFile>& files,
                    storage::BackupProvider& provider, const std::string& root, const PlacedFunc& each) {
  // Copies on their way wait on the same volume, so the rename into place moves no bytes.
  auto staging = fs::MkdirPrivateTemp(root, ".kavrin-staging-*");
  // Declared before the engine and so destroyed after it: the folder is removed only when the
  // engine no longer uses it, on every return.
  fs::ScopedPath remove(staging ? *staging : std::string());
  backup::RestoreEngine engine(
      ctx, provider,
      {.destination = [&root](const backup::SnapshotFile& f) { return MapToVolume(root, f.sourcePath); },
       .staging_dir = remove.Path()});
  // The index links an outcome to its manifest entry, and the outcome is moved on, so `each` owns
  // it.
  auto ran = engine.Run(files, [&](size_t i, backup::PlacedFile&& o) { each(files[i], std::move(o)); });
  // Two levels of result: an error means that the run itself failed, while false means that it
  // stopped before the end.
  if (!ran) return ran.error();
  if (!*ran) return !ctx.Err().ok() ? ctx.Err() : Error::New("cancelled");
  return Error();
}

FilesOutcome RestoreFilesToVolume(const Context& ctx, const std::vector<backup::SnapshotFile>& files,
                                  storage::BackupProvider& provider, const std::string& root, Warnings& warnings) {
  FilesOutcome outcome;
  Error err = PlaceOnVolume(ctx, files, provider, root, [&](const backup::SnapshotFile& f, backup::PlacedFile&& o) {
    // Cases that return skip the failure count below the switch; those that break reach it.
    switch (o.kind) {
      case backup::PlacedFile::Restored:
      case backup::PlacedFile::Resumed:
        for (std::string& w : o.warnings) warnings.Add(std::move(w));
        outcome.restored++;
        return;
      case backup::PlacedFile::Refused:
        warnings.Add(o.error + ": " + f.sourcePath);
        break;
      case backup::PlacedFile::Failed:
        // A folder failure names the folder that could not be made, other failures the source
        // file.
        if (o.step == backup::PlacedFile::Folder)
          warnings.Add("mkdir failed for " + o.folder + ": " + o.error);
        else
          warnings.Add("restore failed for " + f.sourcePath + ": " + o.error);
        break;
      // A cancelled file counts as neither restored nor failed.
      case backup::PlacedFile::Cancelled:
        return;
    }
    outcome.failed++;
  });
  // The context is asked as well, to tell a cancelled run from a broken one; only the latter turns
  // into a warning.
  if (!err.ok() && !ctx.Err().ok()) {
    outcome.cancelled = err;
  } else if (!err.ok()) {
    warnings.Add("restore failed: " + err.Message());
    // Files without a counted outcome become failures, so both counts add up to the total. Of 10
    // files with 6 restored and 1 failed, 3 are added and failed ends at 4.
    outcome.failed += static_cast<int>(files.size()) - outcome.restored - outcome.failed;
  }
  return outcome;
}

Error ConfigureBootLoader(const Host& host, DiskLetters letters) {
  const std::string w(1, letters.windows), efi(1, letters.efi);
  // Reading the folder first gives a clear error when the restored files hold no Windows. It goes
  // through the host's local path for the drive, while bcdboot gets the plain letters.
  auto windows = fs::ReadDir(path::Native::Join(host.driveRoot(letters.windows), "Windows"));
  if (!windows) return Error::Wrap("Windows directory not found on " + w, windows.error());
  // PowerShell does not treat a native tool's failure as its own, so the exit code is passed on
  // explicitly.
  auto out = host.ps->Run("bcdboot " + w + ":\\Windows /s " + efi + ": /f UEFI; exit $LASTEXITCODE");
  return out ? Error() : Error::Wrap("bcdboot", out.error());
}

// The first successful dism run ends the loop, so another file is tried only after a failure.
Error InjectHyperVDrivers(const Host& host, char letter) {
  int ran = 0;
  Error last;
  for (const auto& driver : kHostDriverFiles) {
    std::string local = host.hostPath(driver);
    if (local.empty() || !fs::Exists(local)) continue;
    // The arguments are quoted whole: a path with a space or a quote stays one argument.
    std::string driver_dir = path::Windows::Dir(driver);
    auto out = host.ps->Run("dism " + PsLiteral("/Image:" + std::string(1, letter) + ":") + " /Add-Driver " +
                            PsLiteral("/Driver:" + driver_dir) + " /ForceUnsigned; exit $LASTEXITCODE");
    // Counted before the result is looked at, so that zero means no driver file was present, which
    // counts as success, and not that every run failed.
    ++ran;
    if (out) return Error();
    last = out.error();
  }
  if (ran == 0) return Error();
  return Error::Wrap("no drivers injected", last);
}

// Anything but a GUID on the last line gives an empty string, which makes OnNewVM select by name
// instead.
std::string PrintedVMID(std::string_view output) {
  std::string id = LastLine(output);
  return IsGuid(id) ? id : std::string();
}

std::string OnNewVM(const std::string& vm_id, const std::string& name, std::string_view action) {
  if (!vm_id.empty()) return "Get-VM -Id " + PsLiteral(vm_id) + " | " + std::string(action);
  return PsOnVMNamed(name, action);
}

// Only a failed New-VM is returned as an error. After that the VM exists, so processor and switch
// problems are logged and the caller still gets the identifier. `memory_mb` must have passed
// CheckNewVM; 4096 becomes 4294967296 bytes.
Result<std::string> CreateAndConfigureVM(PSRunner& ps, const std::string& name, const std::string& vhdx,
                                         int64_t memory_mb, int cpus, const std::string& switch_name) {
  // The VM is addressed by its identifier from here on: another VM with the
  // same name must not be reconfigured or started.
  auto made = ps.Run("$ErrorActionPreference = 'Stop'; $vm = New-VM -Name " + PsLiteral(name) + " -Generation " +
                     std::to_string(kNewVMGeneration) + " -MemoryStartupBytes " + std::to_string(memory_mb * 1048576) +
                     " -VHDPath " + PsLiteral(vhdx) + "; $vm.Id.Guid");
  if (!made) return Fail(Error::Wrap("New-VM", made.error()));
  std::string id = PrintedVMID(*made);
  if (auto r = ps.Run(OnNewVM(id, name, "Set-VM -ProcessorCount " + std::to_string(cpus))); !r)
    log::Warn("vmrestore: failed to set CPU count", "error", r.error());
  // The switch object itself goes to the adapter, so its name is never read as a pattern.
  auto connect = [&](const std::string& sw, const char* failure) {
    // The lookup comes first in the script, so with no matching switch the script stops with the
    // message before the adapter is touched.
    std::string script = PsRequire("sw", PsNamed("Get-VMSwitch", sw), "no virtual switch is named " + str::Quote(sw)) +
                         OnNewVM(id, name, "Get-VMNetworkAdapter | Connect-VMNetworkAdapter -VMSwitch $sw[0]");
    if (auto r = ps.Run(script); !r) log::Warn(failure, "switch", sw, "error", r.error());
  };
  if (!switch_name.empty()) {
    connect(switch_name, "vmrestore: failed to connect specified switch");
  } else if (auto sw = ps.Run("Get-VMSwitch | Select-Object -First 1 -ExpandProperty Name")) {
    // On a host without any switch the name is empty and the adapter stays unconnected.
    if (std::string first = LastLine(*sw); !first.empty())
      connect(first, "vmrestore: failed to connect default switch");
  }
  return id;
}

}  // namespace kb::hyperv
