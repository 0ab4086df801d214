#include "hyperv/instant_boot.h"

#include <filesystem>
#include <thread>

#include "backup/restore_engine.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "hyperv/export.h"
#include "hyperv/vm_disk.h"
#include "hyperv/volume_path.h"

namespace kb::hyperv {
namespace {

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
void logFailure(const char* what, const backup::SnapshotFile& f, const backup::PlacedFile& o) {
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

bool inPlace(const backup::PlacedFile& o) {
  if (o.kind != backup::PlacedFile::Restored && o.kind != backup::PlacedFile::Resumed) return false;
  for (const std::string& w : o.warnings) log::Warn("instantboot: file metadata not kept", "warning", w);
  return true;
}

}  // namespace

bool isBootCritical(std::string_view source_path) {
  std::string p = str::ReplaceAll(source_path, "\\", "/");
  for (auto pattern : kBootCritical)
    if (str::Contains(p, pattern)) return true;
  return false;
}

std::pair<std::vector<backup::SnapshotFile>, std::vector<backup::SnapshotFile>> classifyFiles(
    const std::vector<backup::SnapshotFile>& files) {
  std::pair<std::vector<backup::SnapshotFile>, std::vector<backup::SnapshotFile>> out;
  for (const auto& f : files) (isBootCritical(f.sourcePath) ? out.first : out.second).push_back(f);
  return out;
}

void backgroundSync(const Context& ctx, const std::string& vm_name, const std::string& base_vhdx,
                    const std::vector<backup::SnapshotFile>& remaining,
                    std::shared_ptr<storage::BackupProvider> provider, const Host& /*host*/) {
  try {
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
        placeOnVolume(ctx, remaining, *provider, sync_dir, [&](const backup::SnapshotFile& f, backup::PlacedFile&& o) {
          if (inPlace(o)) {
            synced++;
          } else {
            failed++;
            logFailure("sync ", f, o);
          }
          list += f.sourcePath + "\n";
        });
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

Partial<InstantBootResult> InstantBoot(const Context& ctx, const Host& host,
                                       std::shared_ptr<storage::BackupProvider> provider,
                                       const std::string& snapshot_id, NewVMShape shape,
                                       BackgroundStarter start_background) {
  auto start = Clock::now();
  InstantBootResult result;
  result.VMName = shape.name;
  auto disk_bytes = checkNewVM("instantboot", shape, snapshot_id, provider != nullptr);
  if (!disk_bytes) return {result, disk_bytes.error()};

  // What stays on disk is named in the error text too: a failure reaches the
  // agent as that text alone.
  auto kept = [&]() -> std::string {
    if (!result.BaseVHDXPath.empty()) return " (base disk kept at " + result.BaseVHDXPath + ")";
    if (!result.WorkDir.empty()) return " (work folder kept at " + result.WorkDir + ")";
    return "";
  };
  auto fail = [&](Error err) {
    if (std::string where = kept(); !where.empty()) err = Error::WithCause(err.Message() + where, err);
    result.Error = err.Message();
    return Partial<InstantBootResult>{result, err};
  };
  log::Info("instantboot: downloading snapshot manifest", "snapshotId", snapshot_id);
  auto manifest = downloadVMRestoreManifest(ctx, snapshot_id, *provider);
  if (!manifest) return fail(Error::Wrap("instantboot: download manifest", manifest.error()));
  // The snapshot's whole restore point: its own files and those it carried from older snapshots.
  auto [critical, remaining] = classifyFiles(backup::RestorePointFiles(std::move(*manifest)));
  log::Info("instantboot: file classification", "bootCritical", critical.size(), "remaining", remaining.size(), "total",
            critical.size() + remaining.size());

  auto folder = prepareDiskFolder(ctx, *host.ps, shape.diskFolder, "kavrin-instantboot-*");
  if (!folder) return fail(Error::Wrap("instantboot: create work dir", folder.error()));
  result.WorkDir = folder->path;

  const std::string base = path::Native::Join(folder->path, shape.name + "-base.vhdx");
  log::Info("instantboot: creating base VHDX", "path", base, "sizeGB", shape.diskGB);
  if (auto e = createVHDX(*host.ps, base, *disk_bytes); !e.ok())
    return fail(Error::Wrap("instantboot: create VHDX", e));
  result.BaseVHDXPath = base;

  auto cancelled = [&](const Error& err, bool dismount) {
    if (dismount) (void)dismountVHDX(*host.ps, base);
    result.Error = "operation cancelled: " + err.Message() + kept();
    return Partial<InstantBootResult>{result, Error::WithCause(err.Message() + kept(), err)};
  };
  if (auto e = ctx.Err(); !e.ok()) return cancelled(e, false);
  log::Info("instantboot: mounting and partitioning base VHDX");
  auto letters = mountAndPartitionVHDX(*host.ps, base);
  std::string root = letters ? host.driveRoot(letters->windows) : std::string();
  if (letters && root.empty())
    letters = Fail("no folder for drive " + std::string(1, letters->windows) + ": on this host");
  if (!letters) {
    (void)dismountVHDX(*host.ps, base);
    return fail(Error::Wrap("instantboot: mount/partition", letters.error()));
  }

  if (auto e = ctx.Err(); !e.ok()) return cancelled(e, true);
  log::Info("instantboot: restoring boot-critical files", "count", critical.size());
  std::vector<std::string> failed;
  Error stopped =
      placeOnVolume(ctx, critical, *provider, root, [&](const backup::SnapshotFile& f, backup::PlacedFile&& o) {
        if (inPlace(o)) return;
        logFailure("", f, o);
        failed.push_back(f.sourcePath);
      });
  if (auto e = ctx.Err(); !e.ok()) return cancelled(e, true);
  if (!stopped.ok()) {
    (void)dismountVHDX(*host.ps, base);
    return fail(Error::Wrap("instantboot: restore boot-critical files", stopped));
  }
  if (!failed.empty()) {
    (void)dismountVHDX(*host.ps, base);
    result.Status = "degraded";
    std::string list = str::Join(failed, " ");
    if (list.size() > 64 * 1024) list.resize(64 * 1024);  // one frame holds the answer
    result.Error =
        "failed to download " + std::to_string(failed.size()) + " boot-critical files: [" + list + "]" + kept();
    return {result, Error()};
  }

  if (auto e = ctx.Err(); !e.ok()) return cancelled(e, true);
  log::Info("instantboot: configuring boot loader");
  if (auto e = configureBootLoader(host, *letters); !e.ok())
    log::Warn("instantboot: boot config failed, VM may not boot automatically", "error", e);
  if (auto e = dismountVHDX(*host.ps, base); !e.ok()) return fail(Error::Wrap("instantboot: dismount base VHDX", e));

  if (auto e = ctx.Err(); !e.ok()) return cancelled(e, false);
  const std::string diff = path::Native::Join(folder->path, shape.name + "-diff.vhdx");
  log::Info("instantboot: creating differencing VHDX", "diff", diff, "parent", base);
  if (auto out =
          host.ps->Run("New-VHD -Path " + psLiteral(diff) + " -ParentPath " + psLiteral(base) + " -Differencing");
      !out)
    return fail(Error::Wrap("instantboot: create diff VHDX", out.error()));

  if (auto e = ctx.Err(); !e.ok()) return cancelled(e, false);
  log::Info("instantboot: creating and starting VM");
  auto vm_id = createAndConfigureVM(*host.ps, shape.name, diff, shape.memoryMB, shape.cpus, "");
  if (!vm_id) return fail(Error::Wrap("instantboot: create VM", vm_id.error()));
  result.Generation = kNewVMGeneration;
  if (auto out = host.ps->Run(onNewVM(*vm_id, shape.name, "Start-VM")); !out)
    return fail(Error::Wrap("instantboot: start VM", out.error()));

  result.BootTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  result.NewVMID = vm_id->empty() ? getVMID(*host.ps, shape.name) : *vm_id;
  result.Status = "completed";
  const size_t remaining_count = remaining.size();
  if (!remaining.empty()) {
    result.BackgroundSyncActive = true;
    auto task = [vm = shape.name, base, remaining = std::move(remaining), provider, host](const Context& sync_ctx) {
      backgroundSync(sync_ctx, vm, base, remaining, provider, host);
    };
    if (start_background)
      start_background(std::move(task));
    else
      std::thread([task = std::move(task), ctx] { task(ctx); }).detach();
  }
  log::Info("instantboot: VM booted", "vmName", shape.name, "vmId", result.NewVMID, "bootTimeMs", result.BootTimeMs,
            "remainingFiles", remaining_count);
  return {result, Error()};
}

}  // namespace kb::hyperv
