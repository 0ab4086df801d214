#include "backup/object_content.h"

#include <optional>
#include <string>

#include "core/crypto.h"

namespace kb::backup {

Result<storage::UploadedContent> streamObject(storage::ContentDownloader& downloader, const Context& ctx,
                                              const SnapshotFile& f, const storage::ContentSink& sink) {
  std::optional<crypto::Sha256> hash;
  if (!f.sha256.empty()) hash.emplace();
  storage::UploadedContent got;
  Error err = downloader.DownloadTo(ctx, f.backupPath, [&](const char* data, size_t n) -> Error {
    got.size += static_cast<int64_t>(n);
    if (hash) hash->Update(data, n);
    return sink ? sink(data, n) : Error();
  });
  if (err) return Fail(err);
  if (hash) got.sha256 = crypto::HexEncode(hash->Final());
  return got;
}

Error checkStreamed(const SnapshotFile& f, const storage::UploadedContent& got) {
  if (!f.sha256.empty()) return checkDigest(f, got.sha256);
  if (got.size != f.size) {
    return Error::New("size does not match the manifest: " + std::to_string(got.size) + " bytes, manifest " +
                      std::to_string(f.size));
  }
  return Error();
}

}  // namespace kb::backup
