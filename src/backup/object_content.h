// Reading a file object's content as it streams by: its size and SHA-256
// taken on the way, so a check needs no second pass over a written file.
#pragma once

#include "backup/snapshot.h"
#include "core/context.h"
#include "core/error.h"
#include "storage/provider.h"

namespace kb::backup {

// Streams the object of `f` through `sink` (may be empty: nothing is kept),
// counting its bytes and, when the manifest records a digest, hashing them.
// The provider is told the manifest's size (a stored form that expands past
// it fails).
// `sha256` of the answer is empty when the manifest has none. Failure: the
// download's error.
Result<storage::UploadedContent> StreamObject(storage::BackupProvider& provider, const Context& ctx,
                                              const SnapshotFile& f, const storage::ContentSink& sink);

// The same into `out` (a fresh file), through the provider's DownloadInto:
// a large object may land in parts at once.
Result<storage::UploadedContent> StreamObjectInto(storage::BackupProvider& provider, const Context& ctx,
                                                  const SnapshotFile& f, storage::ReplacementFile& out);

// The object's content against the manifest: its digest when recorded
// (CheckDigest's failure), else its size: "size does not match the manifest:
// <got> bytes, manifest <want>".
Error CheckStreamed(const SnapshotFile& f, const storage::UploadedContent& got);

}  // namespace kb::backup
