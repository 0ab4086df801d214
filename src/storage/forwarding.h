// A provider that hands every call to another one, for wrappers to derive
// from: a wrapper overrides only what it changes and keeps every capability
// of what it wraps, including the defaults that provider overrides.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/provider.h"

namespace kb::storage {

// Forwards every operation, hint and query to `target` unchanged. A wrapper
// that changes keys overrides every operation that takes one. Safe for
// concurrent use when the target is; the target never changes.
class ForwardingProvider : public BackupProvider {
 public:
  // `target` must not be null.
  explicit ForwardingProvider(std::shared_ptr<BackupProvider> target) : target_(std::move(target)) {}

  BackupProvider& Target() const { return *target_; }

  Error Delete(const Context& ctx, const std::string& key) override;
  Error Download(const Context& ctx, const std::string& key, const std::string& local_path) override;
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override;
  Error Upload(const Context& ctx, const std::string& local_path, const std::string& key) override;
  Result<UploadedContent> UploadDigest(const Context& ctx, const std::string& local_path, const std::string& key,
                                       Placement placement) override;
  int UploadConcurrency() const override;
  int DownloadConcurrency() const override;
  Error DownloadTo(const Context& ctx, const std::string& key, const ContentSink& sink) override;
  Error DownloadInto(const Context& ctx, const std::string& key, ReplacementFile& out,
                     const ContentSink& check) override;
  Error DownloadSizedTo(const Context& ctx, const std::string& key, int64_t expected_size,
                        const ContentSink& sink) override;
  Error DownloadSizedInto(const Context& ctx, const std::string& key, int64_t expected_size, ReplacementFile& out,
                          const ContentSink& check) override;
  Result<std::vector<std::string>> ListChildren(const Context& ctx, const std::string& prefix) override;
  bool SupportsServerSideEncryption() const override;
  void SetServerSideEncryption(const std::string& mode, const std::string& key_id) override;
  std::string LocalFolder() const override;

 private:
  const std::shared_ptr<BackupProvider> target_;
};

}  // namespace kb::storage
