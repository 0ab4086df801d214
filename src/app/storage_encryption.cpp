/*
 * Reads the storage encryption that a command's payload asks for and sets it on the provider.
 * CheckCommandStorageEncryption changes nothing and gives an error, no setting or a setting;
 * ApplyCommandStorageEncryption repeats that check before it touches the provider. AdmitBackupJob
 * uses the split to refuse a bad payload before taking the job's place.
 */
#include "app/storage_encryption.h"

#include <optional>

#include "core/text/strings.h"

namespace kb::app {
namespace {
struct EncryptionPayload {
  std::optional<CommandStorageEncryption> StorageEncryption;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("storageEncryption", &EncryptionPayload::StorageEncryption));
  }
};
}  // namespace

Result<std::optional<StorageEncryptionSetting>> CheckCommandStorageEncryption(storage::BackupProvider* provider,
                                                                              std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  EncryptionPayload p;
  if (auto e = json::Decode(payload, p); !e.ok()) return Fail(Error::Wrap("invalid backup encryption payload", e));
  // Without Required the request is ignored, even if it names an unknown mode, and no provider is
  // needed.
  if (!p.StorageEncryption || !p.StorageEncryption->Required) return std::nullopt;
  if (!provider) return Fail("backup storage encryption is required but backup storage is not configured");
  if (!provider->SupportsServerSideEncryption())
    return Fail("backup storage encryption is required but the configured provider cannot enforce it");
  const auto& enc = *p.StorageEncryption;
  if (enc.Mode == "s3-sse-s3") return StorageEncryptionSetting{"AES256", ""};
  if (enc.Mode == "s3-sse-kms") {
    if (enc.KeyReference.empty()) return Fail("backup storage encryption requires a KMS key reference");
    return StorageEncryptionSetting{"aws:kms", enc.KeyReference};
  }
  return Fail("unsupported backup storage encryption mode " + str::Quote(enc.Mode));
}

Error ApplyCommandStorageEncryption(storage::BackupProvider* provider, std::string_view payload) {
  auto setting = CheckCommandStorageEncryption(provider, payload);
  if (!setting) return setting.error();
  // With no setting the provider is left as it is: encryption set by an earlier command is not
  // cleared here.
  if (*setting) provider->SetServerSideEncryption((*setting)->mode, (*setting)->key_id);
  return Error();
}

}  // namespace kb::app
