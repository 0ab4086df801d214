// Large objects go up in parts sent by a few workers at once. The file is read
// once, in order, one part at a time into the buffer of the worker that sends
// it, so its content can be hashed as it is read and memory stays bounded
// (workers x part size) whatever the file's size. A failed or cancelled upload
// is aborted so that no parts stay behind on the service.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "storage/provider.h"
#include "storage/s3_client.h"

namespace kb::storage::s3 {

// Each worker holds one part in memory (for its retries), so the two together
// set the upload's memory: 15 MiB, S3's smallest parts three at a time.
struct MultipartOptions {
  int64_t part_size = int64_t{5} << 20;
  int concurrency = 3;
};

// S3 allows at most this many parts in one upload.
inline constexpr int64_t kMaxParts = 10000;

// The part size used for `size` bytes: at least `wanted`, large enough to stay within kMaxParts.
int64_t PartSizeFor(int64_t size, int64_t wanted);

// Uploads the first `size` bytes of the file at `path` as `key`; `content`,
// when given, receives their size and digest. A file that ends sooner fails.
Error UploadMultipart(const Context& ctx, Client& client, const std::string& bucket, const std::string& key,
                      const std::string& path, int64_t size, const Encryption& enc, const MultipartOptions& opts,
                      UploadedContent* content = nullptr);

}  // namespace kb::storage::s3
