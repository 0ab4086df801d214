// One provider over an ordered list: reads try each member in turn, writes
// and listings go to the first, deletions to all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/forwarding.h"
#include "storage/provider.h"

namespace kb::storage {

// Reads that a later member served because an earlier one failed them,
// counted across every FallbackProvider given the same counter (so a vault's
// status covers all the restores and verifications that read through it).
class FallbackReadCounter {
 public:
  void Add() { n_.fetch_add(1, std::memory_order_relaxed); }
  int64_t Count() const { return n_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> n_{0};
};

// Writes, listings and their hints are the first member's, forwarded as it
// answers them (its digest upload, upload concurrency, one-level listing);
// reads go to each member through its own streamed, sized or plain form.
// Safe for concurrent use when its members are.
class FallbackProvider : public ForwardingProvider {
 public:
  // Index 0 is the preferred provider. An empty list is accepted; every
  // operation then fails. Without `reads` the provider counts on its own.
  explicit FallbackProvider(std::vector<std::shared_ptr<BackupProvider>> providers,
                            std::shared_ptr<FallbackReadCounter> reads = nullptr);

  Error Delete(const Context& ctx, const std::string& key) override;
  Error Download(const Context& ctx, const std::string& key, const std::string& local_path) override;
  // The smallest concurrency of its members: a download may go to any of them.
  int DownloadConcurrency() const override;

  // Streamed reads go to the next member only when the failed one handed
  // over nothing yet (no byte reached the sink, `check` or `out`): what a
  // caller has seen cannot be taken back. Such a failure ends the read.
  Error DownloadTo(const Context& ctx, const std::string& key, const ContentSink& sink) override;
  Error DownloadInto(const Context& ctx, const std::string& key, ReplacementFile& out,
                     const ContentSink& check) override;
  Error DownloadSizedTo(const Context& ctx, const std::string& key, int64_t expected_size,
                        const ContentSink& sink) override;
  Error DownloadSizedInto(const Context& ctx, const std::string& key, int64_t expected_size, ReplacementFile& out,
                          const ContentSink& check) override;

  // Set on every member that stores with server-side encryption.
  void SetServerSideEncryption(const std::string& mode, const std::string& key_id) override;

  // Reads served by a later member, as counted by the shared counter.
  int64_t FallbackReads() const { return reads_->Count(); }
  const std::shared_ptr<FallbackReadCounter>& ReadCounter() const { return reads_; }

  const std::vector<std::shared_ptr<BackupProvider>> providers;

 private:
  // One read through `member`; it sets `handed_over` once the caller has been given any of the content.
  using Attempt = std::function<Error(BackupProvider& member, bool& handed_over)>;
  Error Read(const Context& ctx, const std::string& key, const Attempt& attempt);

  std::shared_ptr<FallbackReadCounter> reads_;
};

}  // namespace kb::storage
