/*
 * Relays each provider call to the wrapped target and returns its answer as it came, with no
 * locking, logging, retry or added error text. The calls are virtual on the target, and its method
 * then runs on the target itself: whatever it calls in turn stays there and does not come back
 * through a wrapper's overrides. So a wrapper that changes one operation has to look at its
 * siblings too, such as DownloadTo, DownloadInto and the sized forms.
 */
#include "storage/forwarding.h"

namespace kb::storage {

Error ForwardingProvider::Delete(const Context& ctx, const std::string& key) { return target_->Delete(ctx, key); }

Error ForwardingProvider::Download(const Context& ctx, const std::string& key, const std::string& local_path) {
  return target_->Download(ctx, key, local_path);
}

Result<std::vector<std::string>> ForwardingProvider::List(const Context& ctx, const std::string& prefix) {
  return target_->List(ctx, prefix);
}

Error ForwardingProvider::Upload(const Context& ctx, const std::string& local_path, const std::string& key) {
  return target_->Upload(ctx, local_path, key);
}

Result<UploadedContent> ForwardingProvider::UploadDigest(const Context& ctx, const std::string& local_path,
                                                         const std::string& key, Placement placement) {
  return target_->UploadDigest(ctx, local_path, key, placement);
}

// Asked of the target on each call rather than kept, so a target whose answer changes is followed.
int ForwardingProvider::UploadConcurrency() const { return target_->UploadConcurrency(); }

int ForwardingProvider::DownloadConcurrency() const { return target_->DownloadConcurrency(); }

Error ForwardingProvider::DownloadTo(const Context& ctx, const std::string& key, const ContentSink& sink) {
  return target_->DownloadTo(ctx, key, sink);
}

Error ForwardingProvider::DownloadInto(const Context& ctx, const std::string& key, ReplacementFile& out,
                                       const ContentSink& check) {
  return target_->DownloadInto(ctx, key, out, check);
}

Error ForwardingProvider::DownloadSizedTo(const Context& ctx, const std::string& key, int64_t expected_size,
                                          const ContentSink& sink) {
  return target_->DownloadSizedTo(ctx, key, expected_size, sink);
}

// An empty `check` goes on as it is, and `out` stays the caller's: nothing here commits it.
Error ForwardingProvider::DownloadSizedInto(const Context& ctx, const std::string& key, int64_t expected_size,
                                            ReplacementFile& out, const ContentSink& check) {
  return target_->DownloadSizedInto(ctx, key, expected_size, out, check);
}

Result<std::vector<std::string>> ForwardingProvider::ListChildren(const Context& ctx, const std::string& prefix) {
  return target_->ListChildren(ctx, prefix);
}

bool ForwardingProvider::SupportsServerSideEncryption() const { return target_->SupportsServerSideEncryption(); }

// Changes the target itself, so everyone else sharing that target gets the setting too.
void ForwardingProvider::SetServerSideEncryption(const std::string& mode, const std::string& key_id) {
  target_->SetServerSideEncryption(mode, key_id);
}

std::string ForwardingProvider::LocalFolder() const { return target_->LocalFolder(); }

}  // namespace kb::storage
