/*
 * Persists settings by rewriting whole YAML documents: a file is read, changed as a node tree,
 * encoded and committed through a temporary beside it. SetAndPersist takes the longest path: it
 * migrates inline credentials, sends a secret key through SetSecretAndPersist, edits a freshly
 * read configuration file, migrates once more and reloads the process reader. The two functions it
 * calls for secrets can also be called alone, so each takes the shared lock itself. Secrets are
 * kept under lower-case keys, and a successful write of them has passed through the replaceable
 * enforceSecretFilePermissions hook.
 */
#include "config/persist.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "config/reader.h"
#include "core/os/dacl.h"
#include "core/os/fs.h"
#include "core/os/system.h"
#include "core/path.h"
#include "core/text/strings.h"

namespace kb::config {
namespace {

constexpr unsigned kConfigFileMode = 0644;
constexpr unsigned kSecretsFileMode = 0600;
constexpr const char* kSecretsFileName = "secrets.yaml";

// One writer at a time: the temporary names are fixed.
std::recursive_mutex& PersistMutex() {
  // Recursive because SetAndPersist holds the lock while it calls two functions that take it
  // again. The mutex is never deleted, so it stays usable while other static objects are destroyed
  // at exit.
  static auto* mu = new std::recursive_mutex();
  return *mu;
}

std::string SecretsPathBeside(const std::string& config_path) {
  std::string dir = config_path.empty() ? sys::ConfigDir() : path::Native::Dir(config_path);
  return path::Native::Join(dir, kSecretsFileName);
}

// A key that names a credential; nested keys never do (secrets.yaml is flat).
bool IsSecretSetting(std::string_view lower_key) {
  // A dot rules a key out even when its last part looks secret: "smtp_password" passes,
  // "mail.smtp_password" does not and stays in the configuration file.
  return lower_key.find('.') == std::string_view::npos && IsSecretYAMLKey(lower_key);
}

// The directory of secrets.yaml, made when missing (0755) and protected.
Error PrepareSecretsDir(const std::string& dir) {
  std::error_code ec;
  auto p = fs::FsPath(dir);
  // create_directories returns true just when it made the directory, so the mode of one that
  // already existed is left alone. Both calls report through the same ec, checked once below.
  if (std::filesystem::create_directories(p, ec)) {
    namespace stdfs = std::filesystem;
    stdfs::permissions(p,
                       stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                           stdfs::perms::others_read | stdfs::perms::others_exec,
                       stdfs::perm_options::replace, ec);
  }
  if (ec) return Error::New("mkdir " + dir + ": " + ec.message());
  return dacl::ApplyWindowsDACL(dir, dacl::kSecretsDir);
}

// The secrets mapping with every key in lower case; of two spellings of one
// key the first non-empty value stays.
YAML::Node LowerCaseKeys(const YAML::Node& secrets) {
  YAML::Node out(YAML::NodeType::Map);
  for (const auto& kv : secrets) {
    if (!kv.first.IsScalar()) {
      out[kv.first] = kv.second;
      continue;
    }
    std::string key = str::ToLower(kv.first.Scalar());
    // Looked up in the output built so far: with "Auth_Token: ''" followed by "AUTH_TOKEN: t", the
    // second spelling finds the empty entry and fills it; a third spelling would then be ignored.
    auto existing = FindKeys(out, key);
    if (existing.empty())
      out[key] = kv.second;
    else if (IsEmptyValue(out[existing.front()]))
      out[existing.front()] = kv.second;
  }
  return out;
}

// The secrets file: an empty mapping when it does not exist. `parse_context`
// wraps a parse failure when given.
Result<YAML::Node> ReadSecrets(const std::string& path, const char* parse_context) {
  if (!fs::Exists(path)) return YAML::Node(YAML::NodeType::Map);
  auto text = fs::ReadFile(path);
  if (!text) return Fail(text.error());
  auto doc = ParseYAMLMapping(*text, path);
  if (!doc) return Fail(parse_context ? Error::Wrap(parse_context, doc.error()) : doc.error());
  return LowerCaseKeys(*doc);
}

// Callers choose the temporary name: a single secret goes through ".partial" and adds its own
// context to an encoding error, while migration goes through ".tmp" and returns that error as it
// is.
Error WriteSecrets(const std::string& path, const YAML::Node& secrets, bool through_partial) {
  if (Error err = PrepareSecretsDir(path::Native::Dir(path)); !err.ok()) return err;
  if (through_partial) {
    auto text = EncodeYAML(secrets);
    if (!text) return Error::Wrap("marshaling secrets file", text.error());
    if (Error err = AtomicWriteFile(path, *text, kSecretsFileMode); !err.ok()) return err;
  } else if (Error err = WriteYAMLFile(path, secrets, kSecretsFileMode); !err.ok()) {
    return err;
  }
  // Runs after the file was replaced, so an error from here means that the new secrets are already
  // on disk.
  return enforceSecretFilePermissions(path);
}

}  // namespace

bool IsSecretYAMLKey(std::string_view key) {
  // Has to come before the suffix test, which would match its "_token" ending.
  if (key == "helper_auth_token") return false;
  for (std::string_view k : {"auth_token", "watchdog_auth_token", "mtls_cert_pem", "mtls_key_pem", "mtls_cert_expires"})
    if (key == k) return true;
  for (std::string_view suffix : {"_token", "_secret_key", "_access_key", "_secret", "_password"})
    if (key.ends_with(suffix)) return true;
  return false;
}

Error WriteYAMLFile(const std::string& path, const YAML::Node& mapping, unsigned mode) {
  auto text = EncodeYAML(mapping);
  if (!text) return text.error();
  return fs::CommitFile(path + ".tmp", path, *text, mode);
}

Error AtomicWriteFile(const std::string& path, std::string_view data, unsigned mode) {
  return fs::CommitFile(path + ".partial", path, data, mode);
}

Error EnforceSecretFilePermissionsImpl(const std::string& path) {
  return dacl::ApplyWindowsDACL(path, dacl::kSecretsFile);
}

std::function<Error(const std::string&)> enforceSecretFilePermissions = EnforceSecretFilePermissionsImpl;

Error MigrateInlineSecretsToSecretFile(const std::string& config_path) {
  std::lock_guard lock(PersistMutex());
  auto doc = ReadYAMLMapping(config_path);
  if (!doc) return doc.error();
  // Keys are gathered first because the loop further down removes entries from the same mapping,
  // which must not happen while it is being iterated.
  std::vector<YAML::Node> inline_keys;
  for (const auto& kv : *doc)
    if (kv.first.IsScalar() && IsSecretYAMLKey(str::ToLower(kv.first.Scalar()))) inline_keys.push_back(kv.first);
  if (inline_keys.empty()) return Error();

  std::string secrets_path = SecretsPathBeside(config_path);
  // Taken before anything is written. A missing secrets file is not created when the inline values
  // were all empty, whereas an existing one is rewritten in any case.
  bool existed = fs::Exists(secrets_path);
  auto secrets = ReadSecrets(secrets_path, "reading existing secrets");
  if (!secrets) return secrets.error();
  const YAML::Node& config = *doc;
  for (const auto& key : inline_keys) {
    std::string lower = str::ToLower(key.Scalar());
    YAML::Node value = config[key];
    auto held = FindKeys(*secrets, lower);
    // The mapping is updated as the loop runs, so of two inline spellings of one key the first
    // non-empty value is kept and the later one finds the place taken.
    bool secrets_lack = held.empty() || IsEmptyValue((*secrets)[held.front()]);
    if (secrets_lack && !IsEmptyValue(value)) SetKey(*secrets, lower, value);
    doc->remove(key);
  }
  // The secrets are on disk before the configuration file loses them.
  if (existed || secrets->size() > 0) {
    if (Error err = WriteSecrets(secrets_path, *secrets, false); !err.ok()) return err;
  }
  if (Error err = WriteYAMLFile(config_path, *doc, kConfigFileMode); !err.ok()) return err;
  // The rewrite put a new file in place, so the access list is applied to it afterwards.
  return dacl::ApplyWindowsDACL(config_path, dacl::kConfigFile);
}

Error SetSecretAndPersist(std::string_view key, const Value& value) {
  std::lock_guard lock(PersistMutex());
  std::string path = SecretsPathBeside(ProcessReader().FileUsed());
  auto secrets = ReadSecrets(path, nullptr);
  if (!secrets) return secrets.error();
  SetKey(*secrets, str::ToLower(key), ValueNode(value));
  return WriteSecrets(path, *secrets, true);
}

Error SetAndPersist(std::string_view key, const Value& value) {
  std::lock_guard lock(PersistMutex());
  std::string lower = str::ToLower(key);
  std::string path = ProcessReader().FileUsed();
  if (!path.empty()) {
    if (Error err = MigrateInlineSecretsToSecretFile(path); !err.ok()) return err;
  }
  bool secret = IsSecretSetting(lower);
  if (secret) {
    // Stored before the inline copy is removed below; if this fails, that copy is still there.
    if (Error err = SetSecretAndPersist(lower, value); !err.ok()) return err;
  }
  if (path.empty()) return Error::New("no configuration file in use");

  // Start from the file as the agent left it, not from what was loaded.
  auto doc = ReadYAMLMapping(path);
  if (!doc) return doc.error();
  // The inline entry must go before the closing migration. Were the secret just set to an empty
  // text, a leftover inline value would count as filling a gap and bring the old credential back.
  if (secret)
    RemoveKey(*doc, lower);
  else
    SetKey(*doc, lower, ValueNode(value));
  if (Error err = WriteYAMLFile(path, *doc, kConfigFileMode); !err.ok()) return err;
  // A secret the agent wrote inline meanwhile moves out too.
  if (Error err = MigrateInlineSecretsToSecretFile(path); !err.ok()) return err;
  if (Error err = dacl::ApplyWindowsDACL(path, dacl::kConfigFile); !err.ok()) return err;
  // Reloads by explicit path, so no search directories are needed and later lookups see what was
  // written.
  return ProcessReader().Read(path, {});
}

}  // namespace kb::config
