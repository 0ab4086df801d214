// The storage provider a recovery reads from when the server sent storage
// settings instead of a download channel. The settings arrive loosely typed:
// the type under one of several keys, the settings nested or not, names in
// two spellings, credentials as an object, JSON text or base64.
//
// Pure functions over their inputs; safe from any thread.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bmr/session.h"
#include "core/error.h"
#include "storage/provider.h"

namespace kb::bmr {

// The endpoints a target configuration cannot name (loopback in tests).
inline constexpr const char* kAzureEndpointEnv = "KAVRIN_AZURE_BLOB_ENDPOINT";
inline constexpr const char* kB2APIURLEnv = "KAVRIN_B2_API_URL";

// The recovery target configuration: "provider" and "providerConfig" from the
// backupConfig, then every key of targetConfig over them.
ConfigMap RecoveryTargetConfig(const BootstrapResponse& b);

// The first value under `keys` that is a JSON text not blank after trimming,
// as it stands; empty when none.
std::string FirstString(const ConfigMap& m, std::initializer_list<std::string_view> keys);

// Credential bytes from the first usable value under `keys`: an object
// re-encoded compactly, JSON text as sent (trimmed), else base64 text decoded.
// Fails with "invalid encoded credentials payload"; empty when none is given.
Result<std::string> BytesFromConfig(const ConfigMap& m, std::initializer_list<std::string_view> keys);

// The provider for the configuration. Fails with "missing authenticated target
// config", "unsupported backup provider %q" or the type's required-setting texts.
Result<std::shared_ptr<storage::BackupProvider>> ProviderFromAuthenticatedConfig(const ConfigMap& config);

// The target-path overrides carried in targetConfig ("targetPaths" at the top,
// else inside "providerConfig"); entries with empty or non-text values dropped.
std::map<std::string, std::string> TargetPathsFromConfig(const ConfigMap& target_config);

// ---- JSON value helpers shared by the recovery code ----

// The value as an object, when it is one.
std::optional<ConfigMap> AsObject(const json::RawJson& v);
// The value as a text, when it is one.
std::optional<std::string> AsString(const json::RawJson& v);

}  // namespace kb::bmr
