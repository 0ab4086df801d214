// Backups in an Azure Blob Storage container, reached over the Blob REST API
// with Shared Key authorisation.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "storage/provider.h"
#include "storage/ranged_download.h"

namespace kb::storage {

class AzureProvider : public BackupProvider {
 public:
  AzureProvider(std::string container_name, std::string account_name, std::string account_key,
                std::string service_url = {});
  ~AzureProvider() override;

  Error Delete(const Context& ctx, const std::string& key) override;
  // A missing blob is an error; the local file is then left as it was.
  Error Download(const Context& ctx, const std::string& key, const std::string& local_path) override;
  // Small objects are bound by the round trip, not the link: several at once.
  // Safe: the client is made once under a lock and serves concurrent requests.
  int DownloadConcurrency() const override { return kObjectStoreDownloads; }
  // The blob's bytes in order (large ones in parallel ranges, see StreamObject).
  Error DownloadTo(const Context& ctx, const std::string& key, const ContentSink& sink) override;
  // The ranges of a large object land in `out` at their offsets and are read back for `check`.
  Error DownloadInto(const Context& ctx, const std::string& key, ReplacementFile& out,
                     const ContentSink& check) override;
  // Blob names under `prefix` (a plain string prefix), page after page.
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override;
  Error Upload(const Context& ctx, const std::string& local_path, const std::string& key) override;

  std::string container_name;
  std::string account_name;
  std::string account_key;
  // The Blob service URL. Empty means the account's public endpoint,
  // https://<accountName>.blob.core.windows.net; emulators and tests set a
  // path-style URL such as http://127.0.0.1:10000/devstoreaccount1.
  std::string service_url;
  // Blobs asked for per listing page; 0 leaves it to the service (5,000).
  int list_page_size = 0;

  // Files up to this size go up in one request; larger ones in blocks of
  // `block_size`, committed together at the end.
  int64_t single_upload_limit = int64_t{256} << 20;
  int64_t block_size = int64_t{32} << 20;

  // A blob larger than `downloadPartSize` comes in ranges of about that
  // size, up to `downloadConcurrency` at a time (see StreamObject).
  int64_t downloadPartSize = StreamOptions().part;
  int downloadConcurrency = StreamOptions().concurrency;

 private:
  struct Client;
  Result<std::shared_ptr<Client>> ReadyClient();
  Error UploadBlocks(const Context& ctx, Client& c, const std::string& blob_url, const std::string& local_path,
                     int64_t size);
  // Streams the blob through StreamObject; failures as it gives them.
  Error Stream(const Context& ctx, const std::string& key, const std::function<Error()>& on_found,
               const ContentSink& sink, const FileRanges* file = nullptr);

  std::shared_ptr<Client> client_;
  std::mutex client_mu_;
  RangeBudget range_budget_{kRangeBudget};
};

}  // namespace kb::storage
