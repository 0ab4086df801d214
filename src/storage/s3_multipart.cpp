#include "storage/s3_multipart.h"

#include <algorithm>
#include <atomic>
#include <cstring>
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

// A part already in memory as a request body.
http::BodySource PartBody(const std::string& part) {
  auto sent = std::make_shared<size_t>(0);
  return [&part, sent](char* buf, size_t want) -> Result<size_t> {
    size_t n = std::min(want, part.size() - *sent);
    std::memcpy(buf, part.data() + *sent, n);
    *sent += n;
    return n;
  };
}

// Fills `part` with the next `n` bytes of `file`.
Error ReadPart(Reader& file, std::string& part, int64_t n) {
  part.resize(static_cast<size_t>(n));
  for (size_t got = 0; got < part.size();) {
    auto r = file.Read(part.data() + got, part.size() - got);
    if (!r) return r.error();
    if (*r == 0) return Error::New("source file ended early: it changed while being uploaded");
    got += *r;
  }
  return Error();
}

}  // namespace

int64_t PartSizeFor(int64_t size, int64_t wanted) {
  int64_t min_for_count = (size + kMaxParts - 1) / kMaxParts;
  return std::max(wanted, min_for_count);
}

Error UploadMultipart(const Context& ctx, Client& client, const std::string& bucket, const std::string& key,
                      const std::string& path, int64_t size, const Encryption& enc, const MultipartOptions& opts,
                      UploadedContent* content) {
  auto file = InputFile::Open(path);
  if (!file) return file.error();
  auto upload_id = client.CreateMultipartUpload(ctx, bucket, key, enc);
  if (!upload_id) return upload_id.error();

  const int64_t part_size = PartSizeFor(size, opts.part_size);
  const int parts = static_cast<int>((size + part_size - 1) / part_size);
  std::vector<std::string> etags(static_cast<size_t>(parts));
  HashingReader hashing(**file);
  Reader& source = content ? static_cast<Reader&>(hashing) : **file;
  std::mutex read_mu;  // parts are read in order, one at a time
  int next = 0;
  std::mutex mu;
  Error first_err;
  auto [work_ctx, stop] = WithCancel(ctx);

  auto fail = [&, stop = stop](Error e) {
    std::lock_guard lock(mu);
    if (first_err.ok()) first_err = e;
    stop();
  };
  auto worker = [&] {
    std::string part;
    for (;;) {
      int i;
      {
        std::lock_guard lock(read_mu);
        if (next >= parts || work_ctx.Done()) return;
        i = next++;
        int64_t offset = int64_t{i} * part_size;
        if (auto e = ReadPart(source, part, std::min(part_size, size - offset)); !e.ok()) return fail(e);
      }
      auto n = static_cast<int64_t>(part.size());
      auto etag = client.UploadPart(
          work_ctx, bucket, key, *upload_id, i + 1, [&part] { return PartBody(part); }, n);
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
  if (err.ok() && !ctx.Err().ok()) err = ctx.Err();
  if (err.ok()) {
    err = client.CompleteMultipartUpload(ctx, bucket, key, *upload_id, etags);
    // A repeated completion is refused when the first one went through and
    // only its answer was lost: the object then carries exactly our parts' ETag.
    if (!err.ok() && !ctx.Done()) {
      auto etag = client.HeadETag(ctx, bucket, key);
      std::string want = MultipartETag(etags);
      if (etag && !want.empty() && *etag == want) err = Error();
    }
  }
  if (err.ok()) {
    if (content) *content = hashing.Finish();
    return Error();
  }

  // The caller's context may have ended: the clean-up gets its own.
  auto [abort_ctx, cancel_abort] = WithTimeout(Context::Background(), kAbortTimeout);
  if (auto e = client.AbortMultipartUpload(abort_ctx, bucket, key, *upload_id); !e.ok()) {
    // A store that refuses aborts refuses every one: said once, in full; the
    // parts stay until a lifecycle rule on the bucket removes them (README).
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      log::Warn("failed to abort s3 multipart upload", "bucket", bucket, "key", key, "error", e, "left",
                "the parts uploaded so far stay on the service, never as an object, until a bucket lifecycle rule "
                "that aborts incomplete multipart uploads removes them");
    } else {
      log::Debug("failed to abort s3 multipart upload", "bucket", bucket, "key", key, "error", e);
    }
  }
  cancel_abort();
  return err;
}

}  // namespace kb::storage::s3
