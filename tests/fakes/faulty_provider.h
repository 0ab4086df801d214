// A provider in front of a real one for engine tests: chosen uploads fail
// (once or always), a hook runs before each upload, and every key lives under
// a prefix of its own, so several tests can share one bucket. Everything else
// the real provider does (streaming, digests, concurrency) passes through.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "storage/forwarding.h"

namespace kb::fakes {

class FaultyProvider : public storage::ForwardingProvider {
 public:
  FaultyProvider(std::shared_ptr<storage::BackupProvider> inner, std::string prefix = "")
      : ForwardingProvider(std::move(inner)), prefix_(std::move(prefix)) {}

  // The next upload of a key for which `match` holds fails with "injected fault" (`times` times).
  void FailUpload(std::function<bool(const std::string& key)> match, int times = 1) {
    std::lock_guard lk(mu_);
    faults_.push_back(Fault{std::move(match), times});
  }

  void ClearFaults() {
    std::lock_guard lk(mu_);
    faults_.clear();
  }

  // The keys of the uploads attempted (past any injected fault), in order.
  std::vector<std::string> Uploaded() {
    std::lock_guard lk(mu_);
    return uploaded_;
  }

  // Every operation that takes a key puts it under the prefix.
  Error Delete(const Context& ctx, const std::string& key) override { return Target().Delete(ctx, prefix_ + key); }
  Error Download(const Context& ctx, const std::string& key, const std::string& local_path) override {
    return Target().Download(ctx, prefix_ + key, local_path);
  }
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override {
    auto keys = Target().List(ctx, prefix_ + prefix);
    if (!keys) return keys;
    for (auto& k : *keys) k.erase(0, prefix_.size());
    return keys;
  }
  Result<std::vector<std::string>> ListChildren(const Context& ctx, const std::string& prefix) override {
    return Target().ListChildren(ctx, prefix_ + prefix);
  }
  Error Upload(const Context& ctx, const std::string& local_path, const std::string& key) override {
    if (Error e = Admit(key); !e.ok()) return e;
    return Target().Upload(ctx, local_path, prefix_ + key);
  }
  Result<storage::UploadedContent> UploadDigest(const Context& ctx, const std::string& local_path,
                                                const std::string& key, storage::Placement placement) override {
    if (Error e = Admit(key); !e.ok()) return Fail(e);
    return Target().UploadDigest(ctx, local_path, prefix_ + key, placement);
  }
  Error DownloadTo(const Context& ctx, const std::string& key, const storage::ContentSink& sink) override {
    return Target().DownloadTo(ctx, prefix_ + key, sink);
  }
  Error DownloadInto(const Context& ctx, const std::string& key, storage::ReplacementFile& out,
                     const storage::ContentSink& check) override {
    return Target().DownloadInto(ctx, prefix_ + key, out, check);
  }
  Error DownloadSizedTo(const Context& ctx, const std::string& key, int64_t expected_size,
                        const storage::ContentSink& sink) override {
    return Target().DownloadSizedTo(ctx, prefix_ + key, expected_size, sink);
  }
  Error DownloadSizedInto(const Context& ctx, const std::string& key, int64_t expected_size,
                          storage::ReplacementFile& out, const storage::ContentSink& check) override {
    return Target().DownloadSizedInto(ctx, prefix_ + key, expected_size, out, check);
  }

  std::function<void(const std::string& key)> before_upload;

 private:
  struct Fault {
    std::function<bool(const std::string&)> match;
    int left;
  };
  // Runs the hook, then fails the upload when a fault matches; else counts it.
  Error Admit(const std::string& key) {
    if (before_upload) before_upload(key);
    if (Injected(key)) return Error::New("injected fault");
    Count(key);
    return Error();
  }
  bool Injected(const std::string& key) {
    std::lock_guard lk(mu_);
    for (auto& f : faults_) {
      if (f.left > 0 && f.match(key)) {
        --f.left;
        return true;
      }
    }
    return false;
  }
  void Count(const std::string& key) {
    std::lock_guard lk(mu_);
    uploaded_.push_back(key);
  }

  const std::string prefix_;
  std::mutex mu_;
  std::vector<Fault> faults_;
  std::vector<std::string> uploaded_;
};

}  // namespace kb::fakes
