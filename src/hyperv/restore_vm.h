// Restoring a file-backup snapshot of a Windows computer as a new VM: a new
// virtual disk with the snapshot's files and the host's Hyper-V drivers, and
// a generation 2 VM on it.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/partial.h"
#include "core/text/json_record.h"
#include "hyperv/host.h"
#include "hyperv/vm_disk.h"
#include "storage/provider.h"

namespace kb::hyperv {

struct VMRestoreFromBackupResult {
  std::string VMName;
  std::string NewVMID;
  int Generation = 0;  // of the VM made; none before it exists
  std::string VHDXPath;
  std::string Status = "failed";
  int64_t DurationMs = 0;
  std::vector<std::string> Warnings;
  std::string Error;
  static constexpr auto Fields() {
    using R = VMRestoreFromBackupResult;
    return std::make_tuple(json::F("vmName", &R::VMName), json::F("newVmId", &R::NewVMID),
                           json::F("generation", &R::Generation, json::kOmitEmpty), json::F("vhdxPath", &R::VHDXPath),
                           json::F("status", &R::Status), json::F("durationMs", &R::DurationMs),
                           json::F("warnings", &R::Warnings, json::kOmitEmpty | json::kItemList),
                           json::F("error", &R::Error, json::kOmitEmpty));
  }
};

// The result always comes back; with an error its status is "failed". The
// disk goes into the shape's folder, or a new "kavrin-vmrestore-*" folder in
// the host's default virtual hard disk folder. After a failure the disk is
// dismounted and removed (with the folder when this run made it); after
// success it stays, attached to the new VM, with the UEFI boot files written
// from its Windows folder (without one, a warning). Stops at the next check
// once `ctx` is done (before each file too), returning the context's error.
// A snapshot with files of which none could be restored fails ("vmrestore:
// no files restored: <n> failed").
Partial<VMRestoreFromBackupResult> RestoreAsVM(const Context& ctx, const Host& host, storage::BackupProvider* provider,
                                               const std::string& snapshot_id, NewVMShape shape,
                                               const std::string& switch_name);

}  // namespace kb::hyperv
