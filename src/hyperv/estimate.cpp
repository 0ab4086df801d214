#include "hyperv/estimate.h"

#include "backup/manifest_fetch.h"

namespace kb::hyperv {

VMEstimate EstimateForSize(int64_t snapshot_bytes) {
  VMEstimate e;
  int64_t gib = snapshot_bytes / 1073741824;
  e.RequiredDiskGB = gib < 25 ? 50 : 2 * gib;
  return e;
}

Result<VMEstimate> EstimateVM(const Context& ctx, storage::BackupProvider& provider, const std::string& snapshot_id) {
  auto snap = backup::FetchManifest(ctx, provider, snapshot_id,
                                    {.download = "failed to download manifest", .decode = "failed to parse manifest"});
  if (!snap) return Fail(snap.error());
  // The whole restore point lands on the disk: the files this snapshot stored and the ones it carries.
  return EstimateForSize(snap->size + snap->carriedSize);
}

}  // namespace kb::hyperv
