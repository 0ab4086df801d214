// The building blocks shared by restore as a VM and instant boot: the file
// snapshot's manifest, a new virtual disk made ready for files, the files
// placed on it, the host's drivers added, and the VM created on the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backup/restore_engine.h"
#include "backup/snapshot.h"
#include "core/context.h"
#include "core/error.h"
#include "hyperv/host.h"
#include "hyperv/warnings.h"
#include "storage/provider.h"

namespace kb::hyperv {

// Defaults for requested values below 1.
inline constexpr int64_t kDefaultDiskGB = 60;
inline constexpr int64_t kDefaultMemoryMB = 4096;
inline constexpr int kDefaultCPUs = 2;
// The generation of every VM made here: UEFI firmware, booting from the EFI
// system partition that MountAndPartitionVHDX lays out.
inline constexpr int kNewVMGeneration = 2;

// The host's Hyper-V driver files added to a restored Windows image.
inline const std::vector<std::string> kHostDriverFiles = {
    "C:\\Windows\\System32\\drivers\\vmbus.sys",
    "C:\\Windows\\System32\\drivers\\storvsc.sys",
    "C:\\Windows\\System32\\drivers\\netvsc.sys",
};

// The file snapshot's manifest. Errors: "download manifest: ...", "decode
// manifest: ...".
Result<backup::Snapshot> DownloadVMRestoreManifest(const Context& ctx, storage::BackupProvider& provider,
                                                   const std::string& snapshot_id);

// The VM a restore or an instant boot creates.
struct NewVMShape {
  std::string name;
  int64_t memoryMB = 0;  // below 1: 4096
  int cpus = 0;          // below 1: 2
  int64_t diskGB = 0;    // below 1: 60
  // The folder for its disks, from the request; empty: a new folder in the
  // host's default virtual hard disk folder (see PrepareDiskFolder).
  std::string diskFolder;
};

// Checks a request for a new VM before anything is made and applies the
// defaults; the disk size in bytes. Errors, after "<op>: ": "vmName is
// required", "snapshotId is required", "backup provider is required",
// "invalid vmName <quoted>" (the name is also a file name: no separator, no
// "." or "..", nothing Windows refuses in file names), "diskSizeGb too large:
// <n>", "memoryMb too large: <n>" (bytes beyond 64 bits), "invalid workDir: "
// and the path check's message (the folder must be absolute, without "..").
Result<int64_t> CheckNewVM(const char* op, NewVMShape& shape, const std::string& snapshot_id, bool has_provider);

// "New-VHD -Path '<p>' -SizeBytes <n> -Dynamic".
Error CreateVHDX(PSRunner& ps, const std::string& vhdx, int64_t size_bytes);

// Where a new VM's disks go, and whether this run made the folder.
struct DiskFolder {
  std::string path;
  bool made = false;
};
// The request's folder as it is, or else a new folder named from `pattern`
// made in the host's default virtual hard disk folder ((Get-VMHost)
// .VirtualHardDiskPath, created when missing). Never the temporary folder:
// its clean-up would delete the disk of a VM that is switched off. Errors:
// "default virtual hard disk folder: ..." (the query failed, printed
// nothing, or a folder that is not absolute or climbs with ".."), the
// folder's creation error.
Result<DiskFolder> PrepareDiskFolder(const Context& ctx, PSRunner& ps, const std::string& requested,
                                     std::string_view pattern);

// The drive letters of a disk laid out by MountAndPartitionVHDX.
struct DiskLetters {
  char windows = 0;  // the NTFS volume that receives the files
  char efi = 0;      // the EFI system partition that receives the boot files
};
// Mounts the disk and lays it out as Windows setup does for UEFI firmware:
// GPT with an EFI system partition (FAT32, 260 MB), a Microsoft reserved
// partition (16 MB) and NTFS over the rest (label KavrinRestore), the first
// and last with drive letters. Errors: "mount/partition: ...", "no drive
// letter assigned after partitioning" (fewer than two letters printed),
// "unexpected drive letter: <line quoted>" (anything but one letter A to Z).
Result<DiskLetters> MountAndPartitionVHDX(PSRunner& ps, const std::string& vhdx);
// "dismount VHDX: ..." on failure.
Error DismountVHDX(PSRunner& ps, const std::string& vhdx);

// "E:\" for a drive letter: the root as the host's tools see it.
inline std::string WindowsRoot(char letter) { return std::string(1, letter) + ":\\"; }

struct FilesOutcome {
  int restored = 0;
  int failed = 0;
  Error cancelled;  // the context ended before every file was tried
};
// Puts each entry below `root` (the volume's local folder, at MapToVolume's
// path) through the restore engine: checked against the manifest's sha256,
// with its time, mode and attributes, several at once when the provider
// serves concurrent downloads. Copies wait in a private folder on the volume,
// removed at the end. Each outcome goes to `each` in manifest order.
// Failure: the context's error once it ended part-way, or the staging error.
using PlacedFunc = std::function<void(const backup::SnapshotFile&, backup::PlacedFile&&)>;
Error PlaceOnVolume(const Context& ctx, const std::vector<backup::SnapshotFile>& files,
                    storage::BackupProvider& provider, const std::string& root, const PlacedFunc& each);
// PlaceOnVolume, counting the files. Per-file problems become warnings:
// "path traversal blocked: <src>" (or the mapping's other refusal), "mkdir
// failed for <dir>: <err>", "restore failed for <src>: <err>" (a content
// mismatch: "content does not match the manifest: ...").
FilesOutcome RestoreFilesToVolume(const Context& ctx, const std::vector<backup::SnapshotFile>& files,
                                  storage::BackupProvider& provider, const std::string& root, Warnings& warnings);

// Writes UEFI boot files for the Windows folder on drive `letters.windows`
// into the EFI system partition (bcdboot <W>:\Windows /s <S>: /f UEFI).
// Errors: "Windows directory not found on <W>: ...", "bcdboot: ...".
Error ConfigureBootLoader(const Host& host, DiskLetters letters);

// Adds the host's driver files to the Windows image on drive `letter` with
// dism, once per file present on the host. Succeeds when one run succeeded
// or no file was there; else "no drivers injected: <last error>".
Error InjectHyperVDrivers(const Host& host, char letter);

// The VM's identifier from what a script printed last, or empty.
std::string PrintedVMID(std::string_view output);

// Creates a generation 2 VM on the disk and returns its identifier (empty
// when New-VM printed none). Then sets the processor count and connects the
// switch named exactly `switch_name` (the host's first one when none is
// named); those failures are only logged. Failure: "New-VM: ...".
Result<std::string> CreateAndConfigureVM(PSRunner& ps, const std::string& name, const std::string& vhdx,
                                         int64_t memory_mb, int cpus, const std::string& switch_name);

// A script running `action` (a pipeline stage) on the VM made by
// CreateAndConfigureVM: selected by identifier, by exact name when the
// identifier is unknown.
std::string OnNewVM(const std::string& vm_id, const std::string& name, std::string_view action);

}  // namespace kb::hyperv
