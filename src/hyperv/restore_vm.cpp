/*
 * Turns a file-backup snapshot into a new Hyper-V VM. The entry point checks the request, then
 * hands it to a run object used once, which downloads the manifest, makes a virtual disk, fills it
 * and creates the VM on it. The steps share the result, its disk path and the warnings, so they
 * depend on that order, and the first error skips the rest. What the run made on disk belongs to a
 * scoped path until success releases it.
 */
#include "hyperv/restore_vm.h"

#include "core/log.h"
#include "core/os/scoped_path.h"
#include "core/path.h"
#include "hyperv/export.h"
#include "hyperv/mounted_disk.h"
#include "hyperv/vm_disk.h"

namespace kb::hyperv {
namespace {

// One restore as a VM: the disk made and filled, then the VM on it. Each step
// answers the error that ends the run; a stop is remembered as such, so the
// answer says "operation cancelled".
class VMRestoreRun {
 public:
  VMRestoreRun(const Context& ctx, const Host& host, storage::BackupProvider& provider, NewVMShape shape)
      : ctx_(ctx), host_(host), provider_(provider), shape_(std::move(shape)) {
    // Set before any step runs, so a failed result names the VM too.
    result_.VMName = shape_.name;
  }

  Partial<VMRestoreFromBackupResult> Run(const std::string& snapshot_id, int64_t disk_bytes,
                                         const std::string& switch_name);

 private:
  Error MakeDisk(int64_t disk_bytes);
  Error FillDisk(std::vector<backup::SnapshotFile> files);
  Error CreateVM(const std::string& switch_name);
  void Warn(const std::string& w) {
    log::Warn("vmrestore: " + w);
    warnings_.Add(w);
  }

  const Context& ctx_;
  const Host& host_;
  storage::BackupProvider& provider_;
  NewVMShape shape_;
  VMRestoreFromBackupResult result_;
  Warnings warnings_;
  // Must stay below ctx_, from which it is built: members are initialized in the order they are
  // declared.
  StopCheck stop_check_{ctx_};
  // Until the restore completes, what this run made goes on every way out:
  // the folder when it made one, else the disk alone.
  fs::ScopedPath made_;
};

Partial<VMRestoreFromBackupResult> VMRestoreRun::Run(const std::string& snapshot_id, int64_t disk_bytes,
                                                     const std::string& switch_name) {
  auto start = Clock::now();
  Error err;
  log::Info("vmrestore: downloading snapshot manifest", "snapshotId", snapshot_id);
  auto manifest = DownloadVMRestoreManifest(ctx_, provider_, snapshot_id);
  if (!manifest) {
    err = Error::Wrap("vmrestore: download manifest", manifest.error());
  } else {
    log::Info("vmrestore: manifest downloaded", "files", manifest->files.size());
    // The snapshot's whole restore point: its own files and those it carried from older snapshots.
    err = MakeDisk(disk_bytes);
    // The manifest is moved from here, so nothing below may read its file lists.
    if (err.ok()) err = FillDisk(backup::RestorePointFiles(std::move(*manifest)));
    if (err.ok()) err = CreateVM(switch_name);
  }
  // Taken on both ways out: a failed restore still reports the warnings gathered up to then.
  result_.Warnings = warnings_.Take();
  if (!err.ok()) {
    // The prefix goes into the result's text alone. The returned error stays as the step gave it,
    // so a caller can still match it against the context's error.
    result_.Error = stop_check_.Stopped() ? "operation cancelled: " + err.Message() : err.Message();
    return {result_, err};
  }
  result_.Generation = kNewVMGeneration;
  result_.Status = "completed";
  result_.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Released only once the VM exists; every earlier return leaves made_ holding the path, and its
  // destructor cleans up.
  static_cast<void>(made_.Release());  // the VM's disk stays
  log::Info("vmrestore: VM restore completed", "vmName", shape_.name, "vmId", result_.NewVMID, "durationMs",
            result_.DurationMs);
  return {result_, Error()};
}

Error VMRestoreRun::MakeDisk(int64_t disk_bytes) {
  auto folder = PrepareDiskFolder(ctx_, *host_.ps, shape_.diskFolder, "kavrin-vmrestore-*");
  if (!folder) return Error::Wrap("vmrestore: create work dir", folder.error());
  // Claimed before the disk is created, so a failed creation does not leave an empty folder
  // behind.
  if (folder->made) made_ = fs::ScopedPath(folder->path);
  const std::string vhdx = path::Native::Join(folder->path, shape_.name + ".vhdx");
  // Stored before creation: the later steps read the path from the result, and a failed result
  // still tells where the disk was to be.
  result_.VHDXPath = vhdx;
  log::Info("vmrestore: creating VHDX", "path", vhdx, "sizeGB", shape_.diskGB);
  if (auto e = CreateVHDX(*host_.ps, vhdx, disk_bytes); !e.ok()) return Error::Wrap("vmrestore: create VHDX", e);
  // In a folder that was already there only the disk is claimed, and only after its creation
  // succeeded. Claimed sooner, a failed creation would remove whatever file already had that name.
  if (!folder->made) made_ = fs::ScopedPath(vhdx);
  return stop_check_();
}

// The files, the host's drivers and the boot files on the new disk, which is
// dismounted on every way out.
Error VMRestoreRun::FillDisk(std::vector<backup::SnapshotFile> files) {
  log::Info("vmrestore: mounting and partitioning VHDX");
  auto disk = MountedDisk::Mount(host_, result_.VHDXPath, "vmrestore");
  if (!disk) return Error::Wrap("vmrestore: mount/partition", disk.error());
  const DiskLetters& letters = disk->Letters();
  log::Info("vmrestore: VHDX mounted", "drive", std::string(1, letters.windows));
  if (auto e = stop_check_(); !e.ok()) return e;

  log::Info("vmrestore: restoring files to volume", "target", WindowsRoot(letters.windows), "files", files.size());
  FilesOutcome placed = RestoreFilesToVolume(ctx_, files, provider_, disk->Root(), warnings_);
  if (!placed.cancelled.ok()) return stop_check_(placed.cancelled);
  // A snapshot without files passes and still gets a VM. With 3 files, none restored ends the run,
  // while 2 restored and 1 failed goes on.
  if (!files.empty() && placed.restored == 0)
    return Error::New("vmrestore: no files restored: " + std::to_string(placed.failed) + " failed");
  if (auto e = stop_check_(); !e.ok()) return e;

  log::Info("vmrestore: injecting Hyper-V drivers");
  // A driver or boot failure becomes a warning, since the restored files are still of use on the
  // disk.
  if (auto e = InjectHyperVDrivers(host_, letters.windows); !e.ok()) Warn("driver injection failed: " + e.Message());
  log::Info("vmrestore: configuring boot loader");
  if (auto e = ConfigureBootLoader(host_, letters); !e.ok())
    Warn("boot config failed, VM may not boot automatically: " + e.Message());

  log::Info("vmrestore: dismounting VHDX");
  // Dismounted here and not left to the destructor, so that a failure ends the run before CreateVM
  // attaches the same file.
  if (auto e = disk->Dismount(); !e.ok()) return Error::Wrap("vmrestore", e);
  return stop_check_();
}

Error VMRestoreRun::CreateVM(const std::string& switch_name) {
  log::Info("vmrestore: creating VM", "name", shape_.name, "memoryMB", shape_.memoryMB, "cpus", shape_.cpus);
  auto vm_id =
      CreateAndConfigureVM(*host_.ps, shape_.name, result_.VHDXPath, shape_.memoryMB, shape_.cpus, switch_name);
  if (!vm_id) return Error::Wrap("vmrestore: create VM", vm_id.error());
  // An empty id is not an error: the VM was created, so its id is looked up by name.
  result_.NewVMID = vm_id->empty() ? GetVMID(*host_.ps, shape_.name) : *vm_id;
  return Error();
}

}  // namespace

Partial<VMRestoreFromBackupResult> RestoreAsVM(const Context& ctx, const Host& host, storage::BackupProvider* provider,
                                               const std::string& snapshot_id, NewVMShape shape,
                                               const std::string& switch_name) {
  // Runs before the provider is dereferenced below, so a null one is refused here. The byte count
  // comes from the shape: a disk size of 0 gives the default 60 GiB, 64424509440 bytes.
  auto disk_bytes = CheckNewVM("vmrestore", shape, snapshot_id, provider != nullptr);
  if (!disk_bytes) {
    VMRestoreFromBackupResult refused;
    refused.VMName = shape.name;
    return {refused, disk_bytes.error()};
  }
  VMRestoreRun run(ctx, host, *provider, std::move(shape));
  return run.Run(snapshot_id, *disk_bytes, switch_name);
}

}  // namespace kb::hyperv
