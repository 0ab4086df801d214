// Copies a file or a folder tree to an Azure Blob container through the
// Azure provider, and back through the helper's restore, for bench/azure.sh:
//   azure_copy up       SERVICE_URL CONTAINER <local file or dir> <prefix>
//   azure_copy snapshot SERVICE_URL CONTAINER <local file or dir> <prefix>  (after up: the manifest)
//   azure_copy down     SERVICE_URL CONTAINER <prefix> <local dir>           (restores that snapshot)
//   azure_copy mkcontainer SERVICE_URL CONTAINER
// Account: AZURE_STORAGE_ACCOUNT / AZURE_STORAGE_KEY.
#include <cstdio>
#include <string>

#include "core/net/http.h"
#include "core/os/system.h"
#include "provider_copy.h"
#include "storage/azure.h"
#include "storage/azure_auth.h"

namespace {

kb::Error MakeContainer(const std::string& url, const std::string& account, const std::string& key) {
  auto cred = kb::storage::azure::SharedKeyCredential::Make(account, key);
  if (!cred) return cred.error();
  kb::http::Request req{.method = "PUT", .url = url + "?restype=container"};
  if (auto e = cred->Sign(req, 0); !e.ok()) return e;
  kb::http::Client client;
  auto resp = client.Do(kb::Context::Background(), req);
  if (!resp) return resp.error();
  if (resp->status != 201 && resp->status != 409) return kb::Error::New("create container: " + resp->body);
  return kb::Error();
}

}  // namespace

int main(int argc, char** argv) {
  kb::sys::TuneAllocator();  // as the helper sets up its process
  std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "mkcontainer" && argc == 4) ||
        ((mode == "up" || mode == "snapshot" || mode == "down") && argc == 6))) {
    std::fprintf(stderr,
                 "usage: azure_copy up|snapshot|down SERVICE_URL CONTAINER SRC DST\n"
                 "       azure_copy mkcontainer SERVICE_URL CONTAINER\n");
    return 2;
  }
  std::string account = kb::sys::GetEnv("AZURE_STORAGE_ACCOUNT"), key = kb::sys::GetEnv("AZURE_STORAGE_KEY");
  kb::Error err;
  if (mode == "mkcontainer") {
    err = MakeContainer(std::string(argv[2]) + "/" + argv[3], account, key);
  } else {
    kb::storage::AzureProvider azure(argv[3], account, key, argv[2]);
    if (int mib = kb::bench::RangeMiB()) azure.downloadPartSize = int64_t{mib} << 20;
    if (mode == "up") {
      err = kb::bench::CopyUp(azure, argv[4], argv[5]);
    } else if (mode == "snapshot") {
      err = kb::bench::WriteSnapshot(azure, argv[4], argv[5]);
    } else {
      err = kb::bench::Restore(azure, argv[4], argv[5]);
    }
  }
  if (!err.ok()) {
    std::fprintf(stderr, "azure_copy: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
