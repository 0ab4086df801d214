// The object-store services the storage tests run against: Azure Blob on the
// emulator that scripts/test.sh starts (its URL in KB_AZURITE_URL), Google
// Cloud Storage and B2 on the fakes of this folder, all on loopback.
#pragma once

#include <memory>
#include <string>

#include "http_fake.h"
#include "storage/provider.h"

namespace kb::fakes {

class CloudBackend {
 public:
  virtual ~CloudBackend() = default;
  // A provider over a new, empty bucket (container), listing `page_size` keys a page.
  virtual std::unique_ptr<storage::BackupProvider> Fresh(int page_size = 0) = 0;
  // A provider whose bucket does not exist, and one with a wrong secret.
  virtual std::unique_ptr<storage::BackupProvider> MissingBucket() = 0;
  virtual std::unique_ptr<storage::BackupProvider> WrongCredentials() = 0;
  // The secret of the right credentials, which no error text may contain.
  virtual std::string Secret() const = 0;
  // A provider over a new, empty bucket that reaches the service through
  // `url` (a proxy in front of it), tokens and upload URLs included.
  virtual std::unique_ptr<storage::BackupProvider> Via(const std::string& url) = 0;
  // The service's own URL.
  virtual std::string URL() const = 0;
  // The fake behind the service, for faults; null for the emulator.
  virtual HttpFake* Fake() { return nullptr; }
};

// "azure", "gcs" or "b2"; fails when the service is not running.
Result<std::unique_ptr<CloudBackend>> MakeBackend(const std::string& name);

// The emulator's well-known development account.
inline constexpr const char* kAzuriteAccount = "devstoreaccount1";
inline constexpr const char* kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// A container-level read and list signature (service SAS, version 2018-11-09)
// of the emulator's account, for third-party clients, which cannot be pointed
// at an emulator on another port otherwise.
std::string AzuriteContainerSAS(const std::string& service_url, const std::string& container);

}  // namespace kb::fakes
