// One provider over an ordered list: reads try each member in turn, writes
// and listings go to the first, deletions to all.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/provider.h"

namespace kb::storage {

// Safe for concurrent use when its members are: it keeps no state of its own.
class FallbackProvider : public BackupProvider,
                         public ContextUploader,
                         public ConcurrentDownloader,
                         public ChildLister {
 public:
  // Index 0 is the preferred provider. An empty list is accepted; every
  // operation then fails.
  explicit FallbackProvider(std::vector<std::shared_ptr<BackupProvider>> providers) : providers(std::move(providers)) {}

  Error Delete(const std::string& key) override;
  Error Download(const std::string& key, const std::string& local_path) override;
  Result<std::vector<std::string>> List(const std::string& prefix) override;
  // Lists, like List, the preferred provider.
  Result<std::vector<std::string>> ListChildren(const std::string& prefix) override;
  Error Upload(const std::string& local_path, const std::string& key) override;
  Error UploadContext(const Context& ctx, const std::string& local_path, const std::string& key) override;
  // The smallest concurrency of its members (1 when one of them has none):
  // a download may go to any of them.
  int DownloadConcurrency() const override;

  std::vector<std::shared_ptr<BackupProvider>> providers;
};

}  // namespace kb::storage
