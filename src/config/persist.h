// Writing settings back into agent.yaml, and keeping credentials out of it:
// every secret key found there moves into secrets.yaml beside it, which only
// the system and administrators may read (mode 0600 on POSIX, a protected
// access list on Windows). Files are replaced whole and durably, so a crash
// or power loss leaves the previous or the new complete file, and a secret is
// always in one of the two files: secrets.yaml is written before agent.yaml
// loses the inline value.
//
// The agent owns agent.yaml and may edit it at any time: each write starts
// from the file as it is on disk just then, never from values loaded earlier
// or taken from KAVRIN_<KEY> environment overrides.
//
// Thread safety: the functions here serialise among themselves on one lock;
// callers that reload the configuration after a write hold their own lock
// around both (the vault configuration command does).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/yaml_doc.h"
#include "core/error.h"

namespace kb::config {

// True when `key` (a top-level key, compared exactly) names a credential that
// belongs in secrets.yaml: auth_token, watchdog_auth_token, mtls_cert_pem,
// mtls_key_pem, mtls_cert_expires, and keys ending in _token, _secret_key,
// _access_key, _secret or _password; helper_auth_token is never secret.
// Keys from files are lower-cased before this test, as the reader does.
bool IsSecretYAMLKey(std::string_view key);

// Sets `key` (lower-cased; "a.b" for `b` under the section `a`) in the
// configuration file in use (ConfigFileUsed) and persists it: inline secrets
// move to secrets.yaml first, a secret key goes to secrets.yaml instead, the
// file is rewritten from its current content with the key set, any secret
// that appeared meanwhile is moved out again, and the configuration-file list
// is applied. The process reader then holds the file as written. Without a
// configuration file in use: "no configuration file in use" and no file is
// made (a secret key is still stored in secrets.yaml first).
Error SetAndPersist(std::string_view key, const Value& value);

// Stores `key` = `value` in secrets.yaml beside the configuration file in use
// (in the configuration directory when there is none), through a ".partial"
// temporary. Failures are returned; "marshaling secrets file: ..." when the
// secrets cannot be encoded.
Error SetSecretAndPersist(std::string_view key, const Value& value);

// Moves every secret key of the configuration file at `config_path` into
// secrets.yaml beside it (a non-empty value already there wins; empty values
// are dropped), then rewrites the configuration file without them. Nothing is
// written when the file holds no secret key. Keys are decided and stored in
// lower case. Errors: the read or parse error of the configuration file as
// is, "reading existing secrets: ..." for a secrets file that does not parse,
// then the write and access-list errors.
Error MigrateInlineSecretsToSecretFile(const std::string& config_path);

// Encodes `mapping` and replaces `path` with it through path + ".tmp",
// created with permission bits `mode`.
Error WriteYAMLFile(const std::string& path, const YAML::Node& mapping, unsigned mode);
// Replaces `path` with `data` through path + ".partial", created with `mode`.
Error AtomicWriteFile(const std::string& path, std::string_view data, unsigned mode);

// Applies the secrets-file access list to `path`.
Error EnforceSecretFilePermissionsImpl(const std::string& path);
// What persisting calls to protect the secrets file; tests may swap it.
extern std::function<Error(const std::string&)> enforceSecretFilePermissions;

}  // namespace kb::config
