/*
 * Measures a stored object's bytes while they download, then compares the result with its manifest
 * entry. Both streaming functions share one counting and hashing wrapper and differ in the
 * provider call and where the bytes go. The check takes the measurements of a finished stream,
 * with the same manifest entry.
 */
#include "backup/object_content.h"

#include <optional>
#include <string>

#include "core/crypto/crypto.h"
#include "storage/file_io.h"

namespace kb::backup {

namespace {

// Counts and, when the manifest records a digest, hashes what `download`
// hands its sink.
template <class Download>
Result<storage::UploadedContent> Measured(const SnapshotFile& f, const storage::ContentSink& then, Download download) {
  std::optional<crypto::Sha256> hash;
  if (!f.sha256.empty()) hash.emplace();
  storage::UploadedContent got;
  Error err = download([&](const char* data, size_t n) -> Error {
    got.size += static_cast<int64_t>(n);
    if (hash) hash->Update(data, n);
    // Runs after the chunk is counted and hashed; an error from `then` goes back to the provider
    // as this callback's result.
    return then ? then(data, n) : Error();
  });
  // Drops the partial count, so a failed download yields no measurements.
  if (!err.ok()) return Fail(err);
  if (hash) got.sha256 = crypto::HexEncode(hash->Final());
  return got;
}

}  // namespace

Result<storage::UploadedContent> StreamObject(storage::BackupProvider& provider, const Context& ctx,
                                              const SnapshotFile& f, const storage::ContentSink& sink) {
  return Measured(
      f, sink, [&](const storage::ContentSink& s) { return provider.DownloadSizedTo(ctx, f.backupPath, f.size, s); });
}

Result<storage::UploadedContent> StreamObjectInto(storage::BackupProvider& provider, const Context& ctx,
                                                  const SnapshotFile& f, storage::ReplacementFile& out) {
  // No further sink: the provider gets `out` for the bytes, and `s` only measures.
  return Measured(f, nullptr, [&](const storage::ContentSink& s) {
    return provider.DownloadSizedInto(ctx, f.backupPath, f.size, out, s);
  });
}

Error CheckStreamed(const SnapshotFile& f, const storage::UploadedContent& got) {
  // A recorded digest decides alone; sizes are compared only without one, where 10 bytes against a
  // manifest's 12 fails.
  if (!f.sha256.empty()) return CheckDigest(f, got.sha256);
  if (got.size != f.size) {
    return Error::New("size does not match the manifest: " + std::to_string(got.size) + " bytes, manifest " +
                      std::to_string(f.size));
  }
  return Error();
}

}  // namespace kb::backup
