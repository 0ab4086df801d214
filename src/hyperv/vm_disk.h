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

// The host's Hyper-V driver files added to a restored Windows image.
inline const std::vector<std::string> kHostDriverFiles = {
    "C:\\Windows\\System32\\drivers\\vmbus.sys",
    "C:\\Windows\\System32\\drivers\\storvsc.sys",
    "C:\\Windows\\System32\\drivers\\netvsc.sys",
};

// The file snapshot's manifest. Errors: "create temp: ...", "download
// manifest: ...", "read manifest: ...", "decode manifest: ...".
Result<backup::Snapshot> downloadVMRestoreManifest(const std::string& snapshot_id, storage::BackupProvider& provider);

// The VM a restore or an instant boot creates.
struct NewVMShape {
  std::string name;
  int64_t memoryMB = 0;  // below 1: 4096
  int cpus = 0;          // below 1: 2
  int64_t diskGB = 0;    // below 1: 60
};

// Checks a request for a new VM before anything is made and applies the
// defaults; the disk size in bytes. Errors, after "<op>: ": "vmName is
// required", "snapshotId is required", "backup provider is required",
// "invalid vmName <quoted>" (the name is also a file name: no separator, no
// "." or "..", nothing Windows refuses in file names), "diskSizeGb too large:
// <n>", "memoryMb too large: <n>" (bytes beyond 64 bits).
Result<int64_t> checkNewVM(const char* op, NewVMShape& shape, const std::string& snapshot_id, bool has_provider);

// "New-VHD -Path '<p>' -SizeBytes <n> -Dynamic".
Error createVHDX(PSRunner& ps, const std::string& vhdx, int64_t size_bytes);
// Mounts the disk, makes one GPT partition over all of it, formats it NTFS
// (label KavrinRestore) and returns the drive letter it got. Errors:
// "mount/partition: ...", "no drive letter assigned after partitioning",
// "unexpected drive letter: <last line quoted>" (anything but one letter A to Z).
Result<char> mountAndPartitionVHDX(PSRunner& ps, const std::string& vhdx);
// "dismount VHDX: ..." on failure.
Error dismountVHDX(PSRunner& ps, const std::string& vhdx);

// "E:\" for a drive letter: the root as the host's tools see it.
inline std::string windowsRoot(char letter) { return std::string(1, letter) + ":\\"; }

struct FilesOutcome {
  int restored = 0;
  int failed = 0;
  Error cancelled;  // the context ended before every file was tried
};
// Puts each entry below `root` (the volume's local folder, at mapToVolume's
// path) through the restore engine: checked against the manifest's sha256,
// with its time, mode and attributes, several at once when the provider
// serves concurrent downloads. Copies wait in a private folder on the volume,
// removed at the end. Each outcome goes to `each` in manifest order.
// Failure: the context's error once it ended part-way, or the staging error.
using PlacedFunc = std::function<void(const backup::SnapshotFile&, backup::PlacedFile&&)>;
Error placeOnVolume(const Context& ctx, const std::vector<backup::SnapshotFile>& files,
                    storage::BackupProvider& provider, const std::string& root, const PlacedFunc& each);
// placeOnVolume, counting the files. Per-file problems become warnings:
// "path traversal blocked: <src>" (or the mapping's other refusal), "mkdir
// failed for <dir>: <err>", "restore failed for <src>: <err>" (a content
// mismatch: "content does not match the manifest: ...").
FilesOutcome restoreFilesToVolume(const Context& ctx, const std::vector<backup::SnapshotFile>& files,
                                  storage::BackupProvider& provider, const std::string& root, Warnings& warnings);

// Adds the host's driver files to the Windows image on drive `letter` with
// dism, once per file present on the host. Succeeds when one run succeeded
// or no file was there; else "no drivers injected: <last error>".
Error injectHyperVDrivers(const Host& host, char letter);

// The VM's identifier from what a script printed last, or empty.
std::string printedVMID(std::string_view output);

// Creates a generation 2 VM on the disk and returns its identifier (empty
// when New-VM printed none). Then sets the processor count and connects the
// switch (the host's first one when none is named); those failures are only
// logged. Failure: "New-VM: ...".
Result<std::string> createAndConfigureVM(PSRunner& ps, const std::string& name, const std::string& vhdx,
                                         int64_t memory_mb, int cpus, const std::string& switch_name);

// The PowerShell expression selecting the VM made by createAndConfigureVM:
// by identifier, by exact name when the identifier is unknown.
std::string selectVM(const std::string& vm_id, const std::string& name);

}  // namespace kb::hyperv
