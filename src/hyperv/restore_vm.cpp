#include "hyperv/restore_vm.h"

#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "hyperv/export.h"
#include "hyperv/vm_disk.h"

namespace kb::hyperv {

Partial<VMRestoreFromBackupResult> RestoreAsVM(const Context& ctx, const Host& host, storage::BackupProvider* provider,
                                               const std::string& snapshot_id, NewVMShape shape,
                                               const std::string& switch_name) {
  auto start = Clock::now();
  VMRestoreFromBackupResult result;
  result.VMName = shape.name;
  Warnings warnings;
  auto fail = [&](Error err) {
    result.Error = err.Message();
    result.Warnings = warnings.Take();
    return Partial<VMRestoreFromBackupResult>{result, err};
  };
  auto cancelled = [&](const Error& err) {
    result.Error = "operation cancelled: " + err.Message();
    result.Warnings = warnings.Take();
    return Partial<VMRestoreFromBackupResult>{result, err};
  };

  auto disk_bytes = checkNewVM("vmrestore", shape, snapshot_id, provider != nullptr);
  if (!disk_bytes) return {result, disk_bytes.error()};

  log::Info("vmrestore: downloading snapshot manifest", "snapshotId", snapshot_id);
  auto manifest = downloadVMRestoreManifest(ctx, snapshot_id, *provider);
  if (!manifest) return fail(Error::Wrap("vmrestore: download manifest", manifest.error()));
  log::Info("vmrestore: manifest downloaded", "files", manifest->files.size());

  auto folder = prepareDiskFolder(ctx, *host.ps, shape.diskFolder, "kavrin-vmrestore-*");
  if (!folder) return fail(Error::Wrap("vmrestore: create work dir", folder.error()));
  // Until the restore completes, what this run made goes on every way out:
  // the folder when it made one, else the disk alone.
  struct RemoveUnlessKept {
    std::string path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (keep || path.empty()) return;
      if (auto e = fs::RemoveAll(path); !e.ok()) log::Warn("vmrestore: failed to clean up", "path", path, "error", e);
    }
  } made{folder->made ? folder->path : std::string()};

  const std::string vhdx = path::Native::Join(folder->path, shape.name + ".vhdx");
  result.VHDXPath = vhdx;
  log::Info("vmrestore: creating VHDX", "path", vhdx, "sizeGB", shape.diskGB);
  if (auto e = createVHDX(*host.ps, vhdx, *disk_bytes); !e.ok()) return fail(Error::Wrap("vmrestore: create VHDX", e));
  if (!folder->made) made.path = vhdx;

  if (auto e = ctx.Err(); !e.ok()) return cancelled(e);
  log::Info("vmrestore: mounting and partitioning VHDX");
  auto letters = mountAndPartitionVHDX(*host.ps, vhdx);
  std::string root = letters ? host.driveRoot(letters->windows) : std::string();
  if (letters && root.empty())
    letters = Fail("no folder for drive " + std::string(1, letters->windows) + ": on this host");
  if (!letters) {
    (void)dismountVHDX(*host.ps, vhdx);
    return fail(Error::Wrap("vmrestore: mount/partition", letters.error()));
  }
  // From here until the dismount succeeds, every way out dismounts first.
  bool mounted = true;
  auto unmount_on_failure = [&] {
    if (!mounted) return;
    log::Warn("vmrestore: cleaning up mounted VHDX due to failure");
    (void)dismountVHDX(*host.ps, vhdx);
    mounted = false;
  };

  log::Info("vmrestore: VHDX mounted", "drive", std::string(1, letters->windows));
  if (auto e = ctx.Err(); !e.ok()) {
    unmount_on_failure();
    return cancelled(e);
  }
  // The snapshot's whole restore point: its own files and those it carried from older snapshots.
  const std::vector<backup::SnapshotFile> all = backup::RestorePointFiles(std::move(*manifest));
  log::Info("vmrestore: restoring files to volume", "target", windowsRoot(letters->windows), "files", all.size());
  FilesOutcome files = restoreFilesToVolume(ctx, all, *provider, root, warnings);
  if (!files.cancelled.ok()) {
    unmount_on_failure();
    return cancelled(files.cancelled);
  }
  if (!all.empty() && files.restored == 0) {
    unmount_on_failure();
    return fail(Error::New("vmrestore: no files restored: " + std::to_string(files.failed) + " failed"));
  }

  if (auto e = ctx.Err(); !e.ok()) {
    unmount_on_failure();
    return cancelled(e);
  }
  log::Info("vmrestore: injecting Hyper-V drivers");
  if (auto e = injectHyperVDrivers(host, letters->windows); !e.ok()) {
    std::string w = "driver injection failed: " + e.Message();
    log::Warn("vmrestore: " + w);
    warnings.Add(w);
  }
  log::Info("vmrestore: configuring boot loader");
  if (auto e = configureBootLoader(host, *letters); !e.ok()) {
    std::string w = "boot config failed, VM may not boot automatically: " + e.Message();
    log::Warn("vmrestore: " + w);
    warnings.Add(w);
  }

  log::Info("vmrestore: dismounting VHDX");
  if (auto e = dismountVHDX(*host.ps, vhdx); !e.ok()) {
    unmount_on_failure();
    return fail(Error::Wrap("vmrestore", e));
  }
  mounted = false;

  if (auto e = ctx.Err(); !e.ok()) return cancelled(e);
  log::Info("vmrestore: creating VM", "name", shape.name, "memoryMB", shape.memoryMB, "cpus", shape.cpus);
  auto vm_id = createAndConfigureVM(*host.ps, shape.name, vhdx, shape.memoryMB, shape.cpus, switch_name);
  if (!vm_id) return fail(Error::Wrap("vmrestore: create VM", vm_id.error()));

  result.NewVMID = vm_id->empty() ? getVMID(*host.ps, shape.name) : *vm_id;
  result.Generation = kNewVMGeneration;
  result.Status = "completed";
  result.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  result.Warnings = warnings.Take();
  made.keep = true;
  log::Info("vmrestore: VM restore completed", "vmName", shape.name, "vmId", result.NewVMID, "durationMs",
            result.DurationMs);
  return {result, Error()};
}

}  // namespace kb::hyperv
