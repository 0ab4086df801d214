/*
 * Starts a VM from a file snapshot before all of its files are restored. The manifest's files are
 * split into boot-critical ones and the rest; the first group is written to a new base disk, a
 * differencing disk is laid over it and a VM is created and started on that. The rest is then
 * fetched into a staging folder by a background task that can outlive the call. InstantBootRun
 * carries the paths, lists and result from step to step, so its steps must keep the order they
 * have in Run, and one object serves one run.
 */
#include "hyperv/instant_boot.h"

#include <filesystem>
#include <thread>

#include "backup/restore_engine.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/path.h"
#include "hyperv/export.h"
#include "hyperv/mounted_disk.h"
#include "hyperv/vm_disk.h"
#include "hyperv/volume_path.h"

namespace kb::hyperv {
namespace {

// A pattern may match anywhere in the path. Those ending in "/" take in a whole folder, and
// "winload" without an extension covers both winload.exe and winload.efi.
constexpr std::string_view kBootCritical[] = {
    "Windows/System32/config/",
    "Windows/System32/ntoskrnl.exe",
    "Windows/System32/hal.dll",
    "Windows/System32/ci.dll",
    "Windows/System32/drivers/",
    "Windows/System32/winload",
    "Windows/System32/ntdll.dll",
    "Windows/System32/kernel32.dll",
    "Windows/System32/advapi32.dll",
    "boot/",
    "Boot/",
    "EFI/",
};

// Logs why a file did not come back; `what` names the step ("" or "sync ").
void LogFailure(const char* what, const backup::SnapshotFile& f, const backup::PlacedFile& o) {
  const std::string w = what;
  if (o.kind == backup::PlacedFile::Refused)
    log::Warn("instantboot: " + w + "path traversal blocked", "file", f.sourcePath);
  else if (o.step == backup::PlacedFile::Folder)
    log::Warn("instantboot: " + w + "mkdir failed", "dir", o.folder, "error", o.error);
  else if (o.step == backup::PlacedFile::Content)
    log::Warn("instantboot: " + w + "file does not match the manifest", "file", f.sourcePath, "error", o.error);
  else
    log::Warn("instantboot: " + w + "download failed", "file", f.sourcePath, "error", o.error);
}

// A resumed file counts as much as a restored one. Lost metadata is logged but does not make the
// file a failure, so a boot is not given up over it.
bool InPlace(const backup::PlacedFile& o) {
  if (o.kind != backup::PlacedFile::Restored && o.kind != backup::PlacedFile::Resumed) return false;
  for (const std::string& w : o.warnings) log::Warn("instantboot: file metadata not kept", "warning", w);
  return true;
}

}  // namespace

bool IsBootCritical(std::string_view source_path) {
  // "C:\Windows\System32\hal.dll" becomes "C:/Windows/System32/hal.dll", which contains the
  // pattern "Windows/System32/hal.dll"; the drive letter needs no handling of its own.
  std::string p = str::ReplaceAll(source_path, "\\", "/");
  for (auto pattern : kBootCritical)
    if (str::Contains(p, pattern)) return true;
  return false;
}

std::pair<std::vector<backup::SnapshotFile>, std::vector<backup::SnapshotFile>> ClassifyFiles(
    const std::vector<backup::SnapshotFile>& files) {
  std::pair<std::vector<backup::SnapshotFile>, std::vector<backup::SnapshotFile>> out;
  for (const auto& f : files) (IsBootCritical(f.sourcePath) ? out.first : out.second).push_back(f);
  return out;
}

void BackgroundSync(const Context& ctx, const std::string& vm_name, const std::string& base_vhdx,
                    const std::vector<backup::SnapshotFile>& remaining,
                    std::shared_ptr<storage::BackupProvider> provider, const Host& /*host*/) {
  // This may run on a detached thread with no caller to answer, so outcomes are only logged. An
  // exception leaving a thread's function would end the whole process, hence the two handlers.
  try {
    // The files go to a folder beside the base disk, not into it: for "/w/web-base.vhdx" that is
    // "/w/sync-staging". The running VM's disk has the base as its parent, and a changed parent
    // would break it.
    const std::string sync_dir = path::Native::Join(path::Native::Dir(base_vhdx), "sync-staging");
    std::error_code ec;
    std::filesystem::create_directories(fs::FsPath(sync_dir), ec);
    if (ec) {
      log::Error("instantboot: failed to create sync staging dir", "dir", sync_dir, "error", ec.message());
      return;
    }
    log::Info("instantboot: background sync started", "vmName", vm_name, "files", remaining.size(), "syncDir",
              sync_dir);
    int synced = 0, failed = 0;
    std::string list;
    Error stopped =
        PlaceOnVolume(ctx, remaining, *provider, sync_dir, [&](const backup::SnapshotFile& f, backup::PlacedFile&& o) {
          if (InPlace(o)) {
            synced++;
          } else {
            failed++;
            LogFailure("sync ", f, o);
          }
          list += f.sourcePath + "\n";
        });
    // A stop and a failure both surface as an error; ctx tells which it was. Either way the
    // manifest is not written, so its presence means the pass was not cut short.
    if (!stopped.ok() && ctx.Done()) {
      log::Info("instantboot: background sync cancelled", "vmName", vm_name, "synced", synced);
      return;
    }
    if (!stopped.ok()) {
      log::Error("instantboot: background sync failed", "vmName", vm_name, "error", stopped);
      return;
    }
    log::Info("instantboot: background sync completed", "vmName", vm_name, "synced", synced, "failed", failed,
              "syncDir", sync_dir);
    if (auto e = fs::WriteFileAtomic(path::Native::Join(sync_dir, "sync-manifest.txt"), list); !e.ok())
      log::Warn("instantboot: failed to write sync manifest", "error", e);
  } catch (const std::exception& e) {
    log::Error("instantboot: background sync panicked", "error", e.what());
  } catch (...) {
    log::Error("instantboot: background sync panicked", "error", "unknown exception");
  }
}

namespace {

// One instant boot: the base disk made and given the boot-critical files, a
// differencing disk over it, the VM started, the rest handed to the
// background. Each step answers the error that ends the run; a stop is
// remembered as such, so the answer says "operation cancelled".
class InstantBootRun {
 public:
  InstantBootRun(const Context& ctx, const Host& host, std::shared_ptr<storage::BackupProvider> provider,
                 NewVMShape shape)
      : ctx_(ctx), host_(host), provider_(std::move(provider)), shape_(std::move(shape)) {
    result_.VMName = shape_.name;
  }

  Partial<InstantBootResult> Run(const std::string& snapshot_id, int64_t disk_bytes,
                                 const BackgroundStarter& start_background);

 private:
  Error ReadManifest(const std::string& snapshot_id);
  Error MakeBaseDisk(int64_t disk_bytes);
  Error FillBaseDisk();
  Error StartVM();
  void StartBackgroundSync(const BackgroundStarter& start_background);
  Partial<InstantBootResult> Failed(const Error& err);
  Partial<InstantBootResult> Degraded();

  // What stays on disk is named in the error text too: a failure reaches the
  // agent as that text alone.
  std::string Kept() const {
    // The base path is set only after the disk was made, so if creating it failed the folder is
    // named instead; before there is a folder nothing is added.
    if (!result_.BaseVHDXPath.empty()) return " (base disk kept at " + result_.BaseVHDXPath + ")";
    if (!result_.WorkDir.empty()) return " (work folder kept at " + result_.WorkDir + ")";
    return "";
  }

  // Held by reference: both must outlive the run, which is a local of InstantBoot. Work that goes
  // on later takes copies.
  const Context& ctx_;
  const Host& host_;
  std::shared_ptr<storage::BackupProvider> provider_;
  NewVMShape shape_;
  InstantBootResult result_;
  StopCheck stop_check_{ctx_};
  std::vector<backup::SnapshotFile> critical_, remaining_;
  std::vector<std::string> failed_;  // boot-critical files that did not come back
  std::string vm_id_;
};

Partial<InstantBootResult> InstantBootRun::Run(const std::string& snapshot_id, int64_t disk_bytes,
                                               const BackgroundStarter& start_background) {
  auto start = Clock::now();
  Error err = ReadManifest(snapshot_id);
  if (err.ok()) err = MakeBaseDisk(disk_bytes);
  if (err.ok()) err = FillBaseDisk();
  if (!err.ok()) return Failed(err);
  // A degraded run is answered with an empty Error; the caller has to look at Status.
  if (!failed_.empty()) return Degraded();
  if (err = StartVM(); !err.ok()) return Failed(err);

  // The time runs from before the manifest download until Start-VM returned, so it says nothing
  // about how far the guest has come.
  result_.BootTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  result_.NewVMID = vm_id_.empty() ? GetVMID(*host_.ps, shape_.name) : vm_id_;
  result_.Status = "completed";
  // Counted before StartBackgroundSync moves the list away. That call must also precede the
  // return, as it sets BackgroundSyncActive in the result.
  const size_t remaining_count = remaining_.size();
  StartBackgroundSync(start_background);
  log::Info("instantboot: VM booted", "vmName", shape_.name, "vmId", result_.NewVMID, "bootTimeMs", result_.BootTimeMs,
            "remainingFiles", remaining_count);
  return {result_, Error()};
}

Partial<InstantBootResult> InstantBootRun::Failed(const Error& err) {
  const std::string where = Kept();
  // Only the result's text gets the prefix "operation cancelled"; the returned Error keeps the
  // step's own message and has err as its cause.
  if (stop_check_.Stopped()) {
    result_.Error = "operation cancelled: " + err.Message() + where;
    return {result_, Error::WithCause(err.Message() + where, err)};
  }
  Error answered = where.empty() ? err : Error::WithCause(err.Message() + where, err);
  result_.Error = answered.Message();
  return {result_, answered};
}

// Some boot-critical file is missing: no VM is made on a disk that cannot boot.
Partial<InstantBootResult> InstantBootRun::Degraded() {
  result_.Status = "degraded";
  std::string list = str::Join(failed_, " ");
  // The cut affects just the names, possibly in the middle of one; the number before them still
  // counts all of failed_.
  if (list.size() > 64 * 1024) list.resize(64 * 1024);  // one frame holds the answer
  result_.Error =
      "failed to download " + std::to_string(failed_.size()) + " boot-critical files: [" + list + "]" + Kept();
  return {result_, Error()};
}

Error InstantBootRun::ReadManifest(const std::string& snapshot_id) {
  log::Info("instantboot: downloading snapshot manifest", "snapshotId", snapshot_id);
  auto manifest = DownloadVMRestoreManifest(ctx_, *provider_, snapshot_id);
  if (!manifest) return Error::Wrap("instantboot: download manifest", manifest.error());
  // The snapshot's whole restore point: its own files and those it carried from older snapshots.
  std::tie(critical_, remaining_) = ClassifyFiles(backup::RestorePointFiles(std::move(*manifest)));
  log::Info("instantboot: file classification", "bootCritical", critical_.size(), "remaining", remaining_.size(),
            "total", critical_.size() + remaining_.size());
  return Error();
}

Error InstantBootRun::MakeBaseDisk(int64_t disk_bytes) {
  auto folder = PrepareDiskFolder(ctx_, *host_.ps, shape_.diskFolder, "kavrin-instantboot-*");
  if (!folder) return Error::Wrap("instantboot: create work dir", folder.error());
  result_.WorkDir = folder->path;
  const std::string base = path::Native::Join(folder->path, shape_.name + "-base.vhdx");
  log::Info("instantboot: creating base VHDX", "path", base, "sizeGB", shape_.diskGB);
  if (auto e = CreateVHDX(*host_.ps, base, disk_bytes); !e.ok()) return Error::Wrap("instantboot: create VHDX", e);
  result_.BaseVHDXPath = base;
  return stop_check_();
}

// The boot-critical files and the boot files on the base disk, which is
// dismounted on every way out.
Error InstantBootRun::FillBaseDisk() {
  log::Info("instantboot: mounting and partitioning base VHDX");
  auto disk = MountedDisk::Mount(host_, result_.BaseVHDXPath, "instantboot");
  if (!disk) return Error::Wrap("instantboot: mount/partition", disk.error());
  if (auto e = stop_check_(); !e.ok()) return e;

  log::Info("instantboot: restoring boot-critical files", "count", critical_.size());
  Error stopped = PlaceOnVolume(ctx_, critical_, *provider_, disk->Root(),
                                [&](const backup::SnapshotFile& f, backup::PlacedFile&& o) {
                                  if (InPlace(o)) return;
                                  LogFailure("", f, o);
                                  failed_.push_back(f.sourcePath);
                                });
  // Asked before stopped is looked at, so that a transfer ended by a stop is answered as a
  // cancellation and not as a restore error.
  if (auto e = stop_check_(); !e.ok()) return e;
  if (!stopped.ok()) return Error::Wrap("instantboot: restore boot-critical files", stopped);
  if (!failed_.empty()) return Error();  // degraded: the disk is dismounted on the way out

  log::Info("instantboot: configuring boot loader");
  if (auto e = ConfigureBootLoader(host_, disk->Letters()); !e.ok())
    log::Warn("instantboot: boot config failed, VM may not boot automatically", "error", e);
  // Dismounted explicitly, though leaving the scope would do it too, because a failure must be
  // seen here: StartVM uses the base as a parent, which has to be complete and released by then.
  if (auto e = disk->Dismount(); !e.ok()) return Error::Wrap("instantboot: dismount base VHDX", e);
  return stop_check_();
}

Error InstantBootRun::StartVM() {
  // The VM writes to the differencing disk and only reads the base, so the restored state stays as
  // it was.
  const std::string diff = path::Native::Join(result_.WorkDir, shape_.name + "-diff.vhdx");
  log::Info("instantboot: creating differencing VHDX", "diff", diff, "parent", result_.BaseVHDXPath);
  if (auto out = host_.ps->Run("New-VHD -Path " + PsLiteral(diff) + " -ParentPath " + PsLiteral(result_.BaseVHDXPath) +
                               " -Differencing");
      !out)
    return Error::Wrap("instantboot: create diff VHDX", out.error());
  // The last check for a stop; none stands between creating the VM and starting it.
  if (auto e = stop_check_(); !e.ok()) return e;

  log::Info("instantboot: creating and starting VM");
  auto vm_id = CreateAndConfigureVM(*host_.ps, shape_.name, diff, shape_.memoryMB, shape_.cpus, "");
  if (!vm_id) return Error::Wrap("instantboot: create VM", vm_id.error());
  result_.Generation = kNewVMGeneration;
  vm_id_ = *vm_id;
  if (auto out = host_.ps->Run(OnNewVM(vm_id_, shape_.name, "Start-VM")); !out)
    return Error::Wrap("instantboot: start VM", out.error());
  return Error();
}

void InstantBootRun::StartBackgroundSync(const BackgroundStarter& start_background) {
  if (remaining_.empty()) return;
  result_.BackgroundSyncActive = true;
  // The task can outlive this object, so it takes copies, moves the list in and shares ownership
  // of the provider; capturing this or a reference would dangle.
  auto task = [vm = shape_.name, base = result_.BaseVHDXPath, remaining = std::move(remaining_), provider = provider_,
               host = host_](const Context& sync_ctx) {
    BackgroundSync(sync_ctx, vm, base, remaining, provider, host);
  };
  // A given starter decides where the task runs and which context it gets. Otherwise a detached
  // thread runs it with a copy of ctx_, as the caller's object may be gone by then.
  if (start_background)
    start_background(std::move(task));
  else
    std::thread([task = std::move(task), ctx = ctx_] { task(ctx); }).detach();
}

}  // namespace

Partial<InstantBootResult> InstantBoot(const Context& ctx, const Host& host,
                                       std::shared_ptr<storage::BackupProvider> provider,
                                       const std::string& snapshot_id, NewVMShape shape,
                                       BackgroundStarter start_background) {
  auto disk_bytes = CheckNewVM("instantboot", shape, snapshot_id, provider != nullptr);
  if (!disk_bytes) {
    // Nothing has been made yet, so the answer holds only the name, read before shape is moved
    // into the run below.
    InstantBootResult refused;
    refused.VMName = shape.name;
    return {refused, disk_bytes.error()};
  }
  InstantBootRun run(ctx, host, std::move(provider), std::move(shape));
  return run.Run(snapshot_id, *disk_bytes, start_background);
}

}  // namespace kb::hyperv
