#include "backup/manifest_fetch.h"

#include "core/fs.h"

namespace kb::backup {

namespace {

enum Step { kCreateTemp, kDownload, kRead, kDecode };

std::unexpected<Error> stepFailed(const ManifestWording& wording, Step step, const Error& cause) {
  return Fail(wording[step] ? Error::Wrap(wording[step], cause) : cause);
}

}  // namespace

Result<std::string> fetchManifestText(const Context& ctx, storage::BackupProvider& provider,
                                      const std::string& snapshot_id, std::string_view temp_pattern,
                                      const ManifestWording& wording) {
  auto tmp = fs::CreateTemp("", temp_pattern);
  if (!tmp) return stepFailed(wording, kCreateTemp, tmp.error());
  struct Remove {
    std::string path;
    ~Remove() { static_cast<void>(fs::RemoveAll(path)); }  // best effort: a temporary file
  } remove{*tmp};
  if (Error err = provider.Download(ctx, snapshotManifestKey(snapshot_id), *tmp); !err.ok())
    return stepFailed(wording, kDownload, err);
  auto text = fs::ReadFile(*tmp);
  if (!text) return stepFailed(wording, kRead, text.error());
  return std::move(*text);
}

Result<Snapshot> fetchManifest(const Context& ctx, storage::BackupProvider& provider, const std::string& snapshot_id,
                               std::string_view temp_pattern, const ManifestWording& wording) {
  auto text = fetchManifestText(ctx, provider, snapshot_id, temp_pattern, wording);
  if (!text) return Fail(text.error());
  auto snap = decodeSnapshotManifest(*text);
  if (!snap) return stepFailed(wording, kDecode, snap.error());
  return std::move(*snap);
}

}  // namespace kb::backup
