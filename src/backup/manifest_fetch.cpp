#include "backup/manifest_fetch.h"

namespace kb::backup {
namespace {

std::unexpected<Error> stepFailed(const char* wording, const Error& cause) {
  return Fail(wording ? Error::Wrap(wording, cause) : cause);
}

}  // namespace

Result<std::string> fetchManifestText(const Context& ctx, storage::BackupProvider& provider,
                                      const std::string& snapshot_id, const ManifestWording& wording) {
  auto text = storage::ReadObject(ctx, provider, snapshotManifestKey(snapshot_id), kMaxManifestBytes);
  if (!text) return stepFailed(wording.download, text.error());
  return std::move(*text);
}

Result<Snapshot> fetchManifest(const Context& ctx, storage::BackupProvider& provider, const std::string& snapshot_id,
                               const ManifestWording& wording) {
  auto text = fetchManifestText(ctx, provider, snapshot_id, wording);
  if (!text) return Fail(text.error());
  auto snap = decodeSnapshotManifest(*text);
  if (!snap) return stepFailed(wording.decode, snap.error());
  return std::move(*snap);
}

}  // namespace kb::backup
