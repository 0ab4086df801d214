// Instant boot: a VM started from the boot-critical files of a file-backup
// snapshot on a differencing disk, while the remaining files follow in the
// background into a staging folder on the host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backup/snapshot.h"
#include "core/context.h"
#include "core/error.h"
#include "core/partial.h"
#include "core/text/json_record.h"
#include "hyperv/host.h"
#include "hyperv/restore_vm.h"
#include "storage/provider.h"

namespace kb::hyperv {

struct InstantBootResult {
  std::string VMName;
  std::string NewVMID;
  int Generation = 0;             // of the VM made; none before it exists
  std::string Status = "failed";  // "failed", "degraded" or "completed"
  int64_t BootTimeMs = 0;
  bool BackgroundSyncActive = false;
  std::string WorkDir;       // the folder holding the disks, once chosen
  std::string BaseVHDXPath;  // the base disk, once created
  std::string Error;
  static constexpr auto Fields() {
    using R = InstantBootResult;
    return std::make_tuple(
        json::F("vmName", &R::VMName), json::F("newVmId", &R::NewVMID),
        json::F("generation", &R::Generation, json::kOmitEmpty), json::F("status", &R::Status),
        json::F("bootTimeMs", &R::BootTimeMs), json::F("backgroundSyncActive", &R::BackgroundSyncActive),
        json::F("workDir", &R::WorkDir, json::kOmitEmpty), json::F("baseVhdxPath", &R::BaseVHDXPath, json::kOmitEmpty),
        json::F("error", &R::Error, json::kOmitEmpty));
  }
};

// Starts a task that must outlive the command: it is handed the context it
// is to honour. The caller decides what bounds and cancels it.
using BackgroundStarter = std::function<void(std::function<void(const Context&)> task)>;

// True when the source path (with "\" read as "/") contains one of the
// boot-critical texts, compared case-sensitively.
bool IsBootCritical(std::string_view source_path);
// The boot-critical entries and the rest, each in manifest order.
std::pair<std::vector<backup::SnapshotFile>, std::vector<backup::SnapshotFile>> ClassifyFiles(
    const std::vector<backup::SnapshotFile>& files);

// Fetches the remaining files into "sync-staging" beside the base disk and
// then lists them in its "sync-manifest.txt"; stops (without the list) once
// `ctx` is done. Reports only through the log.
void BackgroundSync(const Context& ctx, const std::string& vm_name, const std::string& base_vhdx,
                    const std::vector<backup::SnapshotFile>& remaining,
                    std::shared_ptr<storage::BackupProvider> provider, const Host& host);

// The result always comes back; "failed" with an error, "degraded" (some
// boot-critical file missing, no VM) and "completed" without one. The disks
// go into the shape's folder, or a new "kavrin-instantboot-*" folder in the
// host's default virtual hard disk folder. The folder and the disks stay in
// every outcome, for a look at what went wrong or a retry by hand: the
// result names them, and so does the error text once the folder exists
// ("... (base disk kept at <path>)", "... (work folder kept at <path>)").
// The background sync of the remaining files is handed to `start_background`
// (a detached thread honouring `ctx` when empty).
Partial<InstantBootResult> InstantBoot(const Context& ctx, const Host& host,
                                       std::shared_ptr<storage::BackupProvider> provider,
                                       const std::string& snapshot_id, NewVMShape shape,
                                       BackgroundStarter start_background);

}  // namespace kb::hyperv
