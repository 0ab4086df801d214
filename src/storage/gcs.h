// Backups in a Google Cloud Storage bucket, over the JSON API.
//
// Endpoints: https://storage.googleapis.com, or the emulator named by the
// STORAGE_EMULATOR_HOST variable ("host:port" or a URL). Tokens come from the
// service-account key's `token_uri` (see gcs_auth.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "storage/provider.h"

namespace kb::storage {

class GCSProvider : public BackupProvider {
 public:
  // `credentials_json`: a service-account key document; empty uses the default credentials.
  GCSProvider(std::string bucket_name, std::string credentials_json);
  ~GCSProvider() override;

  Error Delete(const Context& ctx, const std::string& key) override;
  // A missing object is an error and creates no local file.
  Error Download(const Context& ctx, const std::string& key, const std::string& local_path) override;
  // Small objects are bound by the round trip, not the link: several at once.
  // Safe: the client is made once under a lock and serves concurrent requests.
  int DownloadConcurrency() const override { return kObjectStoreDownloads; }
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override;
  Error Upload(const Context& ctx, const std::string& local_path, const std::string& key) override;

  std::string bucket_name;
  std::string credentials_json;
  // Objects asked for per listing page; 0 leaves it to the service (1,000).
  int list_page_size = 0;

  // Files up to this size go up in one multipart request; larger ones as a
  // resumable upload in chunks of this size (a multiple of 256 KiB).
  int64_t chunk_size = int64_t{16} << 20;

 private:
  struct Client;
  Result<std::shared_ptr<Client>> ReadyClient();
  Error UploadResumable(const Context& ctx, Client& c, const std::string& upload_base, const std::string& local_path,
                        const std::string& key, int64_t size);

  std::shared_ptr<Client> client_;
  std::mutex client_mu_;
};

}  // namespace kb::storage
