/*
 * Turns the loosely typed settings of a recovery response into a storage provider, or into the
 * error that says why none can be built. RecoveryTargetConfig flattens the response into one map;
 * ProviderFromAuthenticatedConfig picks a type from it, narrows the map to the nested settings and
 * passes the values to one constructor. Values stay raw JSON text until a helper reads them, so to
 * FirstString a missing key, a null and a value of the wrong kind all look the same.
 */
#include "bmr/target_provider.h"

#include "core/os/system.h"
#include "core/path.h"
#include "core/text/base64.h"
#include "core/text/json_read.h"
#include "core/text/strings.h"
#include "storage/azure.h"
#include "storage/b2.h"
#include "storage/gcs.h"
#include "storage/local.h"
#include "storage/s3.h"

namespace kb::bmr {
namespace {

json::Kind KindOf(const json::RawJson& v) {
  if (v.empty()) return json::Kind::Invalid;
  json::Reader r(v.text);
  return r.Peek();
}

// Counts a value of any kind but null, so a blank text or a number is present here although
// FirstString would pass over it. Type inference relies on this: {"bucket":5} is taken for s3 and
// then fails on its required settings.
bool Present(const ConfigMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it != m.end() && !it->second.IsNull();
}

// JSON text without the white space between tokens.
std::string Compact(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"') {
      // A string is copied whole, quotes included, so its spaces survive. A backslash steps over
      // two characters, which keeps an escaped quote from ending the string early: { "k" : "a b" }
      // becomes {"k":"a b"}.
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

// A value that is not an object gives the same empty map as an object without usable entries;
// callers cannot tell the two apart.
std::map<std::string, std::string> TextEntries(const json::RawJson& v) {
  std::map<std::string, std::string> out;
  auto obj = AsObject(v);
  if (!obj) return out;
  for (const auto& [k, raw] : *obj)
    if (auto s = AsString(raw); s && !s->empty()) out[k] = *s;
  return out;
}

}  // namespace

// An empty object gives an empty map, not nullopt, and that difference decides whether an empty
// "providerConfig" hides the top-level settings.
std::optional<ConfigMap> AsObject(const json::RawJson& v) {
  ConfigMap m;
  if (KindOf(v) != json::Kind::Object || !json::Decode(v.text, m).ok()) return std::nullopt;
  return m;
}

std::optional<std::string> AsString(const json::RawJson& v) {
  std::string s;
  if (KindOf(v) != json::Kind::String || !json::Decode(v.text, s).ok()) return std::nullopt;
  return s;
}

ConfigMap RecoveryTargetConfig(const BootstrapResponse& b) {
  ConfigMap m;
  if (b.BackupConfig) {
    // Both values are encoded back to JSON text so that they read like the raw values copied from
    // TargetConfig below.
    m["provider"].text = json::Encode(b.BackupConfig->Provider);
    m["providerConfig"].text = json::Encode(b.BackupConfig->ProviderConfig);
  }
  // Replacement is by whole key: a "providerConfig" here drops the backup's one entirely, and
  // without one the backup's bucket and region stay in force even under a new "provider".
  for (const auto& [k, v] : b.TargetConfig) m[k] = v;
  return m;
}

std::string FirstString(const ConfigMap& m, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = m.find(std::string(key));
    if (it == m.end()) continue;
    if (auto s = AsString(it->second); s && !str::TrimSpace(*s).empty()) return *s;
  }
  return {};
}

Result<std::string> BytesFromConfig(const ConfigMap& m, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = m.find(std::string(key));
    if (it == m.end()) continue;
    // Tested before the text forms, because AsString would reject an object and the loop would
    // move on to the next key.
    if (KindOf(it->second) == json::Kind::Object) return Compact(it->second.text);
    auto s = AsString(it->second);
    if (!s || str::TrimSpace(*s).empty()) continue;
    std::string trimmed(str::TrimSpace(*s));
    // JSON is tried before base64, since some texts are both: "1234" is a valid JSON number and is
    // returned unchanged, not decoded.
    if (json::Validate(trimmed).ok()) return trimmed;
    auto decoded = base64::Decode(trimmed);
    // A text that is neither form ends the search; later keys are not tried, unlike after a blank
    // or non-text value.
    if (!decoded) return Fail("invalid encoded credentials payload");
    return *decoded;
  }
  return std::string();
}

Result<std::shared_ptr<storage::BackupProvider>> ProviderFromAuthenticatedConfig(const ConfigMap& config) {
  if (config.empty()) return Fail("missing authenticated target config");
  // Read from the outer map before the settings are narrowed, so a type named inside
  // "providerConfig" is not seen. The text is neither trimmed nor lower-cased: "S3" does not match
  // "s3".
  std::string type = FirstString(config, {"provider", "providerType", "backupProvider", "type", "storageProvider"});
  // The nested object replaces the outer settings rather than adding to them. When
  // "providerConfig" is absent or not an object, the top-level keys serve as the settings.
  ConfigMap settings = config;
  if (auto it = config.find("providerConfig"); it != config.end())
    if (auto nested = AsObject(it->second)) settings = std::move(*nested);

  if (type.empty()) {
    // The order decides when several keys are present: {"bucket":"b","keyId":"k"} becomes s3. A
    // gcs or b2 configuration that holds a bucket therefore has to name its type.
    if (Present(settings, "path") || Present(settings, "basePath"))
      type = "local";
    else if (Present(settings, "bucket") || Present(settings, "bucketName"))
      type = "s3";
    else if (Present(settings, "container") || Present(settings, "containerName"))
      type = "azure_blob";
    else if (Present(settings, "credentialsJson") || Present(settings, "credentials"))
      type = "google_cloud";
    else if (Present(settings, "appKey") || Present(settings, "applicationKey") || Present(settings, "keyId") ||
             Present(settings, "keyID"))
      type = "backblaze";
  }

  if (type == "s3") {
    storage::S3Settings s{.bucket = FirstString(settings, {"bucket", "bucketName"}),
                          .region = FirstString(settings, {"region"}),
                          .endpoint = FirstString(settings, {"endpoint"}),
                          .access_key_id = FirstString(settings, {"accessKey", "accessKeyId"}),
                          .secret_access_key = FirstString(settings, {"secretKey", "secretAccessKey"}),
                          .session_token = FirstString(settings, {"sessionToken"})};
    // The other fields may be empty and are passed on as they are.
    if (s.bucket.empty() || s.region.empty()) return Fail("s3 bucket and region are required");
    return std::make_shared<storage::S3Provider>(std::move(s));
  }
  if (type == "azure" || type == "azure_blob") {
    std::string account = FirstString(settings, {"accountName", "account"});
    std::string key = FirstString(settings, {"accountKey", "key"});
    std::string container = FirstString(settings, {"container", "containerName"});
    // The first missing setting names the error, so a configuration lacking all three reports the
    // account.
    if (account.empty()) return Fail("azure account name is required");
    if (key.empty()) return Fail("azure account key is required");
    if (container.empty()) return Fail("azure container name is required");
    return std::make_shared<storage::AzureProvider>(container, account, key, sys::GetEnv(kAzureEndpointEnv));
  }
  if (type == "gcs" || type == "google_cloud") {
    // Credentials are decoded before the bucket is looked at, so a bad payload is reported first.
    // Absent credentials are not an error here; they arrive as an empty string.
    auto creds = BytesFromConfig(settings, {"credentialsJson", "credentials"});
    if (!creds) return Fail(creds.error());
    std::string bucket = FirstString(settings, {"bucket", "bucketName"});
    if (bucket.empty()) return Fail("gcs bucket name is required");
    return std::make_shared<storage::GCSProvider>(bucket, *creds);
  }
  if (type == "b2" || type == "backblaze") {
    std::string key_id = FirstString(settings, {"keyId", "keyID"});
    std::string app_key = FirstString(settings, {"applicationKey", "appKey"});
    std::string bucket = FirstString(settings, {"bucket", "bucketName"});
    if (key_id.empty()) return Fail("b2 key ID is required");
    if (app_key.empty()) return Fail("b2 application key is required");
    if (bucket.empty()) return Fail("b2 bucket name is required");
    return std::make_shared<storage::B2Provider>(key_id, app_key, bucket, sys::GetEnv(kB2APIURLEnv));
  }
  if (type == "local") {
    std::string folder = FirstString(settings, {"path", "basePath"});
    if (folder.empty()) return Fail("local provider path is required");
    return std::make_shared<storage::LocalProvider>(path::Native::Clean(folder));
  }
  // Also reached when no type was given and none could be inferred; the message then quotes an
  // empty name.
  return Fail("unsupported backup provider " + str::Quote(type));
}

std::map<std::string, std::string> TargetPathsFromConfig(const ConfigMap& target_config) {
  if (auto it = target_config.find("targetPaths"); it != target_config.end()) {
    // A top-level map counts only if an entry survives the filter: {"a":""} leaves nothing, and
    // the search goes on inside "providerConfig".
    auto found = TextEntries(it->second);
    if (!found.empty()) return found;
  }
  if (auto it = target_config.find("providerConfig"); it != target_config.end()) {
    if (auto nested = AsObject(it->second)) {
      if (auto inner = nested->find("targetPaths"); inner != nested->end()) return TextEntries(inner->second);
    }
  }
  return {};
}

}  // namespace kb::bmr
