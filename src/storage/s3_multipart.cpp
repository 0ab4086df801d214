#include "storage/s3_multipart.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "storage/file_io.h"
#include "storage/object_http.h"

namespace kb::storage::s3 {
namespace {

// How long the clean-up of a failed upload may take, even after the caller's context ended.
constexpr auto kAbortTimeout = std::chrono::seconds(60);

}  // namespace

int64_t PartSizeFor(int64_t size, int64_t wanted) {
  int64_t min_for_count = (size + kMaxParts - 1) / kMaxParts;
  return std::max(wanted, min_for_count);
}

Error UploadMultipart(const Context& ctx, Client& client, const std::string& bucket, const std::string& key,
                      const std::string& path, int64_t size, const Encryption& enc, const MultipartOptions& opts) {
  auto upload_id = client.CreateMultipartUpload(ctx, bucket, key, enc);
  if (!upload_id) return upload_id.error();

  const int64_t part_size = PartSizeFor(size, opts.part_size);
  const int parts = static_cast<int>((size + part_size - 1) / part_size);
  std::vector<std::string> etags(static_cast<size_t>(parts));
  std::atomic<int> next{0};
  std::mutex mu;
  Error first_err;
  auto [work_ctx, stop] = WithCancel(ctx);

  auto fail = [&, stop = stop](Error e) {
    std::lock_guard lock(mu);
    if (!first_err) first_err = e;
    stop();
  };
  auto worker = [&] {
    for (int i = next++; i < parts && !work_ctx.Done(); i = next++) {
      int64_t offset = int64_t{i} * part_size;
      int64_t n = std::min(part_size, size - offset);
      auto body = [&path, offset, n] { return FileSectionBody(path, offset, n); };
      auto etag = client.UploadPart(work_ctx, bucket, key, *upload_id, i + 1, body, n);
      if (!etag) return fail(etag.error());
      etags[static_cast<size_t>(i)] = *etag;
    }
  };
  std::vector<std::thread> workers;
  int n_workers = std::clamp(opts.concurrency, 1, std::max(parts, 1));
  for (int w = 0; w < n_workers; ++w) workers.emplace_back(worker);
  for (auto& t : workers) t.join();
  stop();

  Error err = first_err;
  if (!err && ctx.Err()) err = ctx.Err();
  if (!err) {
    err = client.CompleteMultipartUpload(ctx, bucket, key, *upload_id, etags);
    // A repeated completion is refused when the first one went through and
    // only its answer was lost: the object then carries exactly our parts' ETag.
    if (err && !ctx.Done()) {
      auto etag = client.HeadETag(ctx, bucket, key);
      std::string want = MultipartETag(etags);
      if (etag && !want.empty() && *etag == want) return Error();
    }
  }
  if (!err) return Error();

  // The caller's context may have ended: the clean-up gets its own.
  auto [abort_ctx, cancel_abort] = WithTimeout(Context::Background(), kAbortTimeout);
  if (auto e = client.AbortMultipartUpload(abort_ctx, bucket, key, *upload_id)) {
    log::Warn("failed to abort s3 multipart upload", "bucket", bucket, "key", key, "error", e);
  }
  cancel_abort();
  return err;
}

}  // namespace kb::storage::s3
