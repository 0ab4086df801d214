#include "app/storage_encryption.h"

#include <optional>

#include "core/strings.h"

namespace kb::app {
namespace {
struct EncryptionPayload {
  std::optional<commandStorageEncryption> StorageEncryption;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("storageEncryption", &EncryptionPayload::StorageEncryption));
  }
};
}  // namespace

Error applyCommandStorageEncryption(storage::BackupProvider* provider, std::string_view payload) {
  if (payload.empty()) return Error();
  EncryptionPayload p;
  if (auto e = json::Decode(payload, p)) return Error::Wrap("invalid backup encryption payload", e);
  if (!p.StorageEncryption || !p.StorageEncryption->Required) return Error();
  if (!provider) return Error::New("backup storage encryption is required but backup storage is not configured");
  auto* sse = dynamic_cast<storage::ServerSideEncryptionSetter*>(provider);
  if (!sse) return Error::New("backup storage encryption is required but the configured provider cannot enforce it");
  const auto& enc = *p.StorageEncryption;
  if (enc.Mode == "s3-sse-s3") {
    sse->SetServerSideEncryption("AES256", "");
  } else if (enc.Mode == "s3-sse-kms") {
    if (enc.KeyReference.empty()) return Error::New("backup storage encryption requires a KMS key reference");
    sse->SetServerSideEncryption("aws:kms", enc.KeyReference);
  } else {
    return Error::New("unsupported backup storage encryption mode " + str::Quote(enc.Mode));
  }
  return Error();
}

}  // namespace kb::app
