// The provider that keeps objects in an Amazon S3 bucket or in any
// S3-compatible store. Objects are stored byte for byte (no compression).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "storage/provider.h"
#include "storage/ranged_download.h"
#include "storage/s3_client.h"
#include "storage/s3_multipart.h"

namespace kb::storage {

// Files up to this size go up in one request; larger ones as multipart uploads.
inline constexpr int64_t kS3SingleUploadMax = 104857600;

struct S3Settings {
  std::string bucket;
  std::string region;
  std::string endpoint;  // custom service URL; empty: AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, then Amazon S3
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
};

class S3Provider : public BackupProvider {
 public:
  explicit S3Provider(S3Settings s);

  Error Delete(const Context& ctx, const std::string& key) override;
  Error Download(const Context& ctx, const std::string& key, const std::string& local_path) override;
  // Small objects are bound by the round trip, not the link: several at once.
  // Safe: the client is made once under a lock and serves concurrent requests.
  int DownloadConcurrency() const override { return kObjectStoreDownloads; }
  // The object's bytes in order (large ones in parallel ranges, see StreamObject).
  Error DownloadTo(const Context& ctx, const std::string& key, const ContentSink& sink) override;
  // The ranges of a large object land in `out` at their offsets and are read back for `check`.
  Error DownloadInto(const Context& ctx, const std::string& key, ReplacementFile& out,
                     const ContentSink& check) override;
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override;
  // One listing with the delimiter "/".
  Result<std::vector<std::string>> ListChildren(const Context& ctx, const std::string& prefix) override;
  Error Upload(const Context& ctx, const std::string& local_path, const std::string& key) override;
  Result<UploadedContent> UploadDigest(const Context& ctx, const std::string& local_path, const std::string& key,
                                       Placement placement) override;
  bool SupportsServerSideEncryption() const override { return true; }
  // "AES256" or "aws:kms" (with an optional key id) for later uploads; anything else asks for nothing.
  // Safe while uploads run: each upload takes the pair as it stands when it starts.
  void SetServerSideEncryption(const std::string& mode, const std::string& key_id) override;

  // Tests and benchmarks: where multipart starts, and its part size and workers.
  void SetMultipartTuning(int64_t single_upload_max, s3::MultipartOptions opts);
  // Tests and benchmarks: how large objects come down (the budget stays the provider's).
  void SetDownloadTuning(int64_t part, int concurrency);
  // The client, created on first use (tests reach calls the provider does not make).
  Result<s3::Client*> ServiceClient();
  const std::string& Bucket() const { return bucket_; }
  const std::string& Region() const { return region_; }

 private:
  Error Check() const;
  Error UploadMeasured(const Context& ctx, const std::string& local_path, const std::string& key,
                       UploadedContent* content);
  // Every page of a listing: the keys, then (with a delimiter) the common prefixes.
  // Streams the object through StreamObject; failures as it gives them.
  Error Stream(const Context& ctx, const std::string& key, const std::function<Error()>& on_found,
               const ContentSink& sink, const FileRanges* file = nullptr);
  Result<std::vector<std::string>> ListPages(const Context& ctx, const std::string& prefix,
                                             const std::string& delimiter);

  const std::string bucket_;
  const std::string region_;
  const std::string endpoint_;
  const std::string access_key_id_;
  const std::string secret_access_key_;
  const std::string session_token_;
  // Set by a command while other uploads may read them: guarded by sse_mu_.
  std::string sse_algorithm_;
  std::string sse_kms_key_id_;
  mutable std::mutex sse_mu_;
  std::unique_ptr<s3::Client> client_;
  std::mutex client_mu_;

  int64_t single_upload_max_ = kS3SingleUploadMax;
  s3::MultipartOptions multipart_;
  RangeBudget range_budget_{kRangeBudget};
  StreamOptions download_{.budget = &range_budget_};
};

// True when a file of `size` bytes goes up as a multipart upload.
inline bool S3UsesMultipart(int64_t size, int64_t single_upload_max = kS3SingleUploadMax) {
  return size > single_upload_max;
}

}  // namespace kb::storage
