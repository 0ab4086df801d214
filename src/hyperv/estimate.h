// Sizing a VM for restoring a file-backup snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "core/context.h"
#include "core/error.h"
#include "core/text/json_record.h"
#include "storage/provider.h"

namespace kb::hyperv {

struct VMEstimate {
  int64_t RecommendedMemoryMB = 4096;
  int RecommendedCPU = 2;
  int64_t RequiredDiskGB = 50;
  std::string Platform = "windows";
  std::string OSVersion;
  static constexpr auto Fields() {
    using R = VMEstimate;
    return std::make_tuple(json::F("recommendedMemoryMb", &R::RecommendedMemoryMB),
                           json::F("recommendedCpu", &R::RecommendedCPU), json::F("requiredDiskGb", &R::RequiredDiskGB),
                           json::F("platform", &R::Platform), json::F("osVersion", &R::OSVersion));
  }
};

// 50 GiB of disk below 25 GiB of snapshot, else twice the snapshot's whole GiB.
VMEstimate EstimateForSize(int64_t snapshot_bytes);

// Reads the snapshot's manifest and sizes it. Errors: "failed to create temp
// file: ...", "failed to download manifest: ...", "failed to read manifest:
// ...", "failed to parse manifest: ...".
Result<VMEstimate> EstimateVM(const Context& ctx, storage::BackupProvider& provider, const std::string& snapshot_id);

}  // namespace kb::hyperv
