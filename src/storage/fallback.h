// One provider over an ordered list: reads try each member in turn, writes
// and listings go to the first, deletions to all.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/provider.h"

namespace kb::storage {

class FallbackProvider : public BackupProvider, public ContextUploader {
 public:
  // Index 0 is the preferred provider. An empty list is accepted; every
  // operation then fails.
  explicit FallbackProvider(std::vector<std::shared_ptr<BackupProvider>> providers)
      : providers(std::move(providers)) {}

  Error Delete(const std::string& key) override;
  Error Download(const std::string& key, const std::string& local_path) override;
  Result<std::vector<std::string>> List(const std::string& prefix) override;
  Error Upload(const std::string& local_path, const std::string& key) override;
  Error UploadContext(const Context& ctx, const std::string& local_path, const std::string& key) override;

  std::vector<std::shared_ptr<BackupProvider>> providers;
};

}  // namespace kb::storage
