#include "storage/fallback.h"

#include <algorithm>

#include "core/log.h"

namespace kb::storage {
namespace {

Error noProviders() { return Error::New("fallback provider has no configured providers"); }

}  // namespace

Error FallbackProvider::Upload(const std::string& local_path, const std::string& key) {
  return UploadContext(Context::Background(), local_path, key);
}

Error FallbackProvider::UploadContext(const Context& ctx, const std::string& local_path, const std::string& key) {
  if (providers.empty()) return noProviders();
  BackupProvider& first = *providers.front();
  if (auto* uploader = dynamic_cast<ContextUploader*>(&first)) return uploader->UploadContext(ctx, local_path, key);
  return first.Upload(local_path, key);
}

Error FallbackProvider::Download(const std::string& key, const std::string& local_path) {
  if (providers.empty()) return noProviders();
  Error last;
  for (size_t i = 0; i < providers.size(); ++i) {
    last = providers[i]->Download(key, local_path);
    if (!last) {
      if (i > 0) log::Info("fallback download succeeded on secondary provider", "providerIndex", i, "remotePath", key);
      return Error();
    }
    log::Debug("fallback download failed, trying next provider", "providerIndex", i, "error", last);
  }
  return Error::Wrap("all " + std::to_string(providers.size()) + " providers failed to download " + key, last);
}

int FallbackProvider::DownloadConcurrency() const {
  int n = 0;
  for (const auto& p : providers) {
    auto* cd = dynamic_cast<ConcurrentDownloader*>(p.get());
    int m = cd ? cd->DownloadConcurrency() : 1;
    n = n == 0 ? m : std::min(n, m);
  }
  return std::max(n, 1);
}

Result<std::vector<std::string>> FallbackProvider::List(const std::string& prefix) {
  if (providers.empty()) return Fail(noProviders());
  return providers.front()->List(prefix);
}

Result<std::vector<std::string>> FallbackProvider::ListChildren(const std::string& prefix) {
  if (providers.empty()) return Fail(noProviders());
  return storage::ListChildren(*providers.front(), prefix);
}

Error FallbackProvider::Delete(const std::string& key) {
  if (providers.empty()) return noProviders();
  std::vector<Error> errs;
  for (size_t i = 0; i < providers.size(); ++i) {
    if (Error e = providers[i]->Delete(key)) {
      log::Warn("fallback delete failed on provider", "providerIndex", i, "error", e);
      errs.push_back(Error::Wrap("provider " + std::to_string(i), e));
    }
  }
  return Join(errs);
}

}  // namespace kb::storage
