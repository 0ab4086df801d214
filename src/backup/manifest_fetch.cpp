#include "backup/manifest_fetch.h"

#include "core/fs.h"

namespace kb::backup {

std::expected<std::string, ManifestFailure> fetchManifestText(const Context& ctx, storage::BackupProvider& provider,
                                                              const std::string& snapshot_id,
                                                              std::string_view temp_pattern) {
  auto fail = [](ManifestStep step, Error cause) {
    return std::unexpected<ManifestFailure>(ManifestFailure{step, std::move(cause)});
  };
  auto tmp = fs::CreateTemp("", temp_pattern);
  if (!tmp) return fail(ManifestStep::CreateTemp, tmp.error());
  struct Remove {
    std::string path;
    ~Remove() { fs::RemoveAll(path); }
  } remove{*tmp};
  if (auto err = provider.Download(ctx, snapshotManifestKey(snapshot_id), *tmp))
    return fail(ManifestStep::Download, err);
  auto text = fs::ReadFile(*tmp);
  if (!text) return fail(ManifestStep::Read, text.error());
  return std::move(*text);
}

std::expected<Snapshot, ManifestFailure> fetchManifest(const Context& ctx, storage::BackupProvider& provider,
                                                       const std::string& snapshot_id, std::string_view temp_pattern) {
  auto text = fetchManifestText(ctx, provider, snapshot_id, temp_pattern);
  if (!text) return std::unexpected(text.error());
  auto snap = decodeSnapshotManifest(*text);
  if (!snap) return std::unexpected(ManifestFailure{ManifestStep::Decode, snap.error()});
  return std::move(*snap);
}

}  // namespace kb::backup
