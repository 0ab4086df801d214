// A provider in front of a real one for engine tests: chosen uploads fail
// (once or always), a hook runs before each upload, and every key lives under
// a prefix of its own, so several tests can share one bucket. Capabilities of
// the real provider (cancellable and concurrent uploads) pass through.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/fs.h"
#include "storage/provider.h"

namespace kb::fakes {

class FaultyProvider : public storage::BackupProvider,
                       public storage::ContextUploader,
                       public storage::ConcurrentUploader,
                       public storage::DigestUploader {
 public:
  FaultyProvider(std::shared_ptr<storage::BackupProvider> inner, std::string prefix = "")
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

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

  Error Delete(const std::string& key) override { return inner_->Delete(prefix_ + key); }
  Error Download(const std::string& key, const std::string& local_path) override {
    return inner_->Download(prefix_ + key, local_path);
  }
  Result<std::vector<std::string>> List(const std::string& prefix) override {
    auto keys = inner_->List(prefix_ + prefix);
    if (!keys) return keys;
    for (auto& k : *keys) k.erase(0, prefix_.size());
    return keys;
  }
  Error Upload(const std::string& local_path, const std::string& key) override {
    return UploadContext(Context::Background(), local_path, key);
  }
  Error UploadContext(const Context& ctx, const std::string& local_path, const std::string& key) override {
    if (before_upload) before_upload(key);
    if (Injected(key)) return Error::New("injected fault");
    Count(key);
    if (auto* cu = dynamic_cast<storage::ContextUploader*>(inner_.get())) {
      return cu->UploadContext(ctx, local_path, prefix_ + key);
    }
    return inner_->Upload(local_path, prefix_ + key);
  }
  // The real provider's account of what it read, or (when it has none) a hash of the file after the upload.
  Result<storage::UploadedContent> UploadDigest(const Context& ctx, const std::string& local_path,
                                                const std::string& key, storage::Placement placement) override {
    auto* du = dynamic_cast<storage::DigestUploader*>(inner_.get());
    if (!du) {
      if (auto e = UploadContext(ctx, local_path, key); !e.ok()) return Fail(e);
      auto text = fs::ReadFile(local_path);
      if (!text) return Fail(text.error());
      return storage::UploadedContent{static_cast<int64_t>(text->size()), crypto::HexEncode(crypto::Sha256Of(*text))};
    }
    if (before_upload) before_upload(key);
    if (Injected(key)) return Fail("injected fault");
    Count(key);
    return du->UploadDigest(ctx, local_path, prefix_ + key, placement);
  }
  int UploadConcurrency() const override {
    auto* cu = dynamic_cast<storage::ConcurrentUploader*>(inner_.get());
    return cu ? cu->UploadConcurrency() : 1;
  }

  std::function<void(const std::string& key)> before_upload;

 private:
  struct Fault {
    std::function<bool(const std::string&)> match;
    int left;
  };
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

  std::shared_ptr<storage::BackupProvider> inner_;
  const std::string prefix_;
  std::mutex mu_;
  std::vector<Fault> faults_;
  std::vector<std::string> uploaded_;
};

}  // namespace kb::fakes
