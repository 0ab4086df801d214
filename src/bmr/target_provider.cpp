#include "bmr/target_provider.h"

#include "core/base64.h"
#include "core/json_read.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/system.h"
#include "storage/azure.h"
#include "storage/b2.h"
#include "storage/gcs.h"
#include "storage/local.h"
#include "storage/s3.h"

namespace kb::bmr {
namespace {

json::Kind kindOf(const json::RawJson& v) {
  if (v.empty()) return json::Kind::Invalid;
  json::Reader r(v.text);
  return r.Peek();
}

bool present(const ConfigMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it != m.end() && !it->second.IsNull();
}

// JSON text without the white space between tokens.
std::string compact(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
      out.append(in.substr(i, j + 1 - i));
      i = j;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> textEntries(const json::RawJson& v) {
  std::map<std::string, std::string> out;
  auto obj = asObject(v);
  if (!obj) return out;
  for (const auto& [k, raw] : *obj)
    if (auto s = asString(raw); s && !s->empty()) out[k] = *s;
  return out;
}

}  // namespace

std::optional<ConfigMap> asObject(const json::RawJson& v) {
  ConfigMap m;
  if (kindOf(v) != json::Kind::Object || !json::Decode(v.text, m).ok()) return std::nullopt;
  return m;
}

std::optional<std::string> asString(const json::RawJson& v) {
  std::string s;
  if (kindOf(v) != json::Kind::String || !json::Decode(v.text, s).ok()) return std::nullopt;
  return s;
}

ConfigMap recoveryTargetConfig(const BootstrapResponse& b) {
  ConfigMap m;
  if (b.BackupConfig) {
    m["provider"].text = json::Encode(b.BackupConfig->Provider);
    m["providerConfig"].text = json::Encode(b.BackupConfig->ProviderConfig);
  }
  for (const auto& [k, v] : b.TargetConfig) m[k] = v;
  return m;
}

std::string firstString(const ConfigMap& m, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = m.find(std::string(key));
    if (it == m.end()) continue;
    if (auto s = asString(it->second); s && !str::TrimSpace(*s).empty()) return *s;
  }
  return {};
}

Result<std::string> bytesFromConfig(const ConfigMap& m, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = m.find(std::string(key));
    if (it == m.end()) continue;
    if (kindOf(it->second) == json::Kind::Object) return compact(it->second.text);
    auto s = asString(it->second);
    if (!s || str::TrimSpace(*s).empty()) continue;
    std::string trimmed(str::TrimSpace(*s));
    if (json::Validate(trimmed).ok()) return trimmed;
    auto decoded = base64::Decode(trimmed);
    if (!decoded) return Fail("invalid encoded credentials payload");
    return *decoded;
  }
  return std::string();
}

Result<std::shared_ptr<storage::BackupProvider>> providerFromAuthenticatedConfig(const ConfigMap& config) {
  if (config.empty()) return Fail("missing authenticated target config");
  std::string type = firstString(config, {"provider", "providerType", "backupProvider", "type", "storageProvider"});
  ConfigMap settings = config;
  if (auto it = config.find("providerConfig"); it != config.end())
    if (auto nested = asObject(it->second)) settings = std::move(*nested);

  if (type.empty()) {
    if (present(settings, "path") || present(settings, "basePath"))
      type = "local";
    else if (present(settings, "bucket") || present(settings, "bucketName"))
      type = "s3";
    else if (present(settings, "container") || present(settings, "containerName"))
      type = "azure_blob";
    else if (present(settings, "credentialsJson") || present(settings, "credentials"))
      type = "google_cloud";
    else if (present(settings, "appKey") || present(settings, "applicationKey") || present(settings, "keyId") ||
             present(settings, "keyID"))
      type = "backblaze";
  }

  if (type == "s3") {
    storage::S3Settings s{.bucket = firstString(settings, {"bucket", "bucketName"}),
                          .region = firstString(settings, {"region"}),
                          .endpoint = firstString(settings, {"endpoint"}),
                          .access_key_id = firstString(settings, {"accessKey", "accessKeyId"}),
                          .secret_access_key = firstString(settings, {"secretKey", "secretAccessKey"}),
                          .session_token = firstString(settings, {"sessionToken"})};
    if (s.bucket.empty() || s.region.empty()) return Fail("s3 bucket and region are required");
    return std::make_shared<storage::S3Provider>(std::move(s));
  }
  if (type == "azure" || type == "azure_blob") {
    std::string account = firstString(settings, {"accountName", "account"});
    std::string key = firstString(settings, {"accountKey", "key"});
    std::string container = firstString(settings, {"container", "containerName"});
    if (account.empty()) return Fail("azure account name is required");
    if (key.empty()) return Fail("azure account key is required");
    if (container.empty()) return Fail("azure container name is required");
    return std::make_shared<storage::AzureProvider>(container, account, key, sys::GetEnv(kAzureEndpointEnv));
  }
  if (type == "gcs" || type == "google_cloud") {
    auto creds = bytesFromConfig(settings, {"credentialsJson", "credentials"});
    if (!creds) return Fail(creds.error());
    std::string bucket = firstString(settings, {"bucket", "bucketName"});
    if (bucket.empty()) return Fail("gcs bucket name is required");
    return std::make_shared<storage::GCSProvider>(bucket, *creds);
  }
  if (type == "b2" || type == "backblaze") {
    std::string key_id = firstString(settings, {"keyId", "keyID"});
    std::string app_key = firstString(settings, {"applicationKey", "appKey"});
    std::string bucket = firstString(settings, {"bucket", "bucketName"});
    if (key_id.empty()) return Fail("b2 key ID is required");
    if (app_key.empty()) return Fail("b2 application key is required");
    if (bucket.empty()) return Fail("b2 bucket name is required");
    return std::make_shared<storage::B2Provider>(key_id, app_key, bucket, sys::GetEnv(kB2APIURLEnv));
  }
  if (type == "local") {
    std::string folder = firstString(settings, {"path", "basePath"});
    if (folder.empty()) return Fail("local provider path is required");
    return std::make_shared<storage::LocalProvider>(path::Native::Clean(folder));
  }
  return Fail("unsupported backup provider " + str::Quote(type));
}

std::map<std::string, std::string> targetPathsFromConfig(const ConfigMap& targetConfig) {
  if (auto it = targetConfig.find("targetPaths"); it != targetConfig.end()) {
    auto found = textEntries(it->second);
    if (!found.empty()) return found;
  }
  if (auto it = targetConfig.find("providerConfig"); it != targetConfig.end()) {
    if (auto nested = asObject(it->second)) {
      if (auto inner = nested->find("targetPaths"); inner != nested->end()) return textEntries(inner->second);
    }
  }
  return {};
}

}  // namespace kb::bmr
