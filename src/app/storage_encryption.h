// The storage-encryption option that backup commands may carry.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/json_record.h"
#include "storage/provider.h"

namespace kb::app {

struct commandStorageEncryption {
  bool Required = false;
  std::string Mode;
  std::string KeyReference;

  static constexpr auto Fields() {
    using R = commandStorageEncryption;
    return std::make_tuple(json::F("required", &R::Required), json::F("mode", &R::Mode),
                           json::F("keyReference", &R::KeyReference));
  }
};

// Applies the payload's `storageEncryption` to `provider` (possibly null).
// The setting stays on the shared provider for later uploads.
Error applyCommandStorageEncryption(storage::BackupProvider* provider, std::string_view payload);

}  // namespace kb::app
