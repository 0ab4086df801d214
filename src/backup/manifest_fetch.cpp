/*
 * Reads a snapshot's manifest from storage under a size cap and, for file snapshots, decodes it,
 * stopping at the first step that fails.
 */
#include "backup/manifest_fetch.h"

namespace kb::backup {
namespace {

std::unexpected<Error> StepFailed(const char* wording, const Error& cause) {
  return Fail(wording ? Error::Wrap(wording, cause) : cause);
}

}  // namespace

Result<std::string> FetchManifestText(const Context& ctx, storage::BackupProvider& provider,
                                      const std::string& snapshot_id, const ManifestWording& wording) {
  auto text = storage::ReadObject(ctx, provider, SnapshotManifestKey(snapshot_id), kMaxManifestBytes);
  if (!text) return StepFailed(wording.download, text.error());
  return std::move(*text);
}

Result<Snapshot> FetchManifest(const Context& ctx, storage::BackupProvider& provider, const std::string& snapshot_id,
                               const ManifestWording& wording) {
  auto text = FetchManifestText(ctx, provider, snapshot_id, wording);
  // Passed on as it is: FetchManifestText has already applied the download wording, and wrapping
  // again would repeat it.
  if (!text) return Fail(text.error());
  auto snap = DecodeSnapshotManifest(*text);
  // Reached only once the text has arrived, so the decode wording never covers a storage failure.
  if (!snap) return StepFailed(wording.decode, snap.error());
  return std::move(*snap);
}

}  // namespace kb::backup
