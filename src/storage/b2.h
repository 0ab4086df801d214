// Backups in a Backblaze B2 bucket, over the B2 native API.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "storage/provider.h"

namespace kb::storage {

namespace b2 {
class Api;
}

class B2Provider : public BackupProvider {
 public:
  // `api_url`: where b2_authorize_account is asked; empty means
  // https://api.backblazeb2.com. Tests point it at a local server.
  B2Provider(std::string key_id, std::string app_key, std::string bucket_name, std::string api_url = {});
  ~B2Provider() override;

  // Removes every version stored under the key; a missing object is an error.
  Error Delete(const Context& ctx, const std::string& key) override;
  // A missing object is an error and creates no local file.
  Error Download(const Context& ctx, const std::string& key, const std::string& local_path) override;
  // Small objects are bound by the round trip, not the link: several at once.
  // Safe: the client is made once under a lock and serves concurrent requests.
  int DownloadConcurrency() const override { return kObjectStoreDownloads; }
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override;
  Error Upload(const Context& ctx, const std::string& local_path, const std::string& key) override;

  std::string key_id;
  std::string app_key;
  std::string bucket_name;
  std::string api_url;
  // Names asked for per listing page; 0 leaves it to the service (100).
  int list_page_size = 0;

 private:
  struct Client;
  // Authorised and its bucket found on first use, through `ctx`.
  Result<std::shared_ptr<Client>> ReadyClient(const Context& ctx);
  Error UploadLarge(const Context& ctx, Client& c, const std::string& local_path, int64_t size, const std::string& key,
                    int64_t part);
  // True when `key` has a finished version with id `file_id`.
  bool HasVersion(const Context& ctx, Client& c, const std::string& key, const std::string& file_id);
  // Cancels the unfinished large files named `key` but `keep` (starts whose answers were lost).
  void CancelStrays(Client& c, const std::string& key, const std::string& keep);

  std::shared_ptr<Client> client_;
  std::mutex client_mu_;
};

}  // namespace kb::storage
