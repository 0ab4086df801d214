// The storage-encryption option that backup commands may carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text/json_record.h"
#include "storage/provider.h"

namespace kb::app {

struct CommandStorageEncryption {
  bool Required = false;
  std::string Mode;
  std::string KeyReference;

  static constexpr auto Fields() {
    using R = CommandStorageEncryption;
    return std::make_tuple(json::F("required", &R::Required), json::F("mode", &R::Mode),
                           json::F("keyReference", &R::KeyReference));
  }
};

// What a payload's `storageEncryption` asks `provider` to set.
struct StorageEncryptionSetting {
  std::string mode;    // "AES256" or "aws:kms"
  std::string key_id;  // the KMS key, for "aws:kms"
};

// Checks the payload's `storageEncryption` against `provider` (possibly null)
// without changing anything: the setting to apply, or none when the payload
// asks for nothing. Failures carry the texts of ApplyCommandStorageEncryption.
Result<std::optional<StorageEncryptionSetting>> CheckCommandStorageEncryption(storage::BackupProvider* provider,
                                                                              std::string_view payload);

// Applies the payload's `storageEncryption` to `provider` (possibly null).
// The setting stays on the shared provider for later uploads. A backup job
// applies it only once it has been admitted (see ExecBackupRun and
// AdmitBackupJob), so a refused command changes nothing under a running job.
Error ApplyCommandStorageEncryption(storage::BackupProvider* provider, std::string_view payload);

}  // namespace kb::app
