/*
 * Decodes small JSON literals into configuration maps and checks what the settings helpers make of
 * them. The main table drives ProviderFromAuthenticatedConfig and compares either the concrete
 * provider class or the exact error text; further tests cover the merge of the two configurations,
 * the credential forms and the path overrides. Providers are built and inspected, but no storage
 * operation is called on them.
 */
#include "bmr/target_provider.h"

#include <gtest/gtest.h>

#include "core/path.h"
#include "storage/azure.h"
#include "storage/b2.h"
#include "storage/gcs.h"
#include "storage/local.h"
#include "storage/s3.h"

namespace kb::bmr {
namespace {

// EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
// function that returns one. A literal that fails to decode is reported with its text and the test
// goes on.
ConfigMap Config(const char* json_text) {
  ConfigMap m;
  EXPECT_TRUE(json::Decode(json_text, m).ok()) << json_text;
  return m;
}

BootstrapResponse Bootstrap(const char* text) {
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful result.
  auto b = DecodeBootstrapResponse(text);
  EXPECT_TRUE(b) << b.error().Message();
  return b ? *b : BootstrapResponse{};
}

TEST(FirstString, SkipsBlankAndNonText) {
  ConfigMap m = Config(R"({"a":" ","b":7,"c":null,"d":" v ","e":"w"})");
  // "x" is missing, "a" blank, "b" a number and "c" null, so "d" is the first hit. It comes back
  // with its spaces: trimming serves the blank test only.
  EXPECT_EQ(FirstString(m, {"x", "a", "b", "c", "d", "e"}), " v ");
  EXPECT_EQ(FirstString(m, {"a", "b"}), "");
}

// Each row gives a configuration and either the provider class it must produce or the error text
// it must fail with. Several rows pin precedence: an empty "providerConfig" hides a top-level
// path, and a bucket outranks a key ID when the type is inferred.
TEST(ProviderFromAuthenticatedConfig, TypesAndInference) {
  enum Kind { kLocal, kS3, kAzure, kGCS, kB2, kError };
  struct Case {
    const char* name;
    const char* config;
    Kind kind;
    const char* error;
  } cases[] = {
      {"empty", "{}", kError, "missing authenticated target config"},
      {"local nested", R"({"provider":"local","providerConfig":{"path":"/b/./x/"}})", kLocal, ""},
      {"local inferred from basePath", R"({"basePath":"/b"})", kLocal, ""},
      {"local without folder", R"({"provider":"local","path":"/b","providerConfig":{}})", kError,
       "local provider path is required"},
      {"bucket wins over keyId", R"({"bucket":"b","keyId":"k","region":"r"})", kS3, ""},
      {"s3 region not text", R"({"type":"s3","bucket":"b","region":5})", kError, "s3 bucket and region are required"},
      {"s3 alternate keys", R"({"storageProvider":"s3","bucketName":"b","region":"eu","accessKeyId":"a"})", kS3, ""},
      {"upper-case type", R"({"provider":"S3","bucket":"b","region":"r"})", kError,
       R"(unsupported backup provider "S3")"},
      {"nothing to infer", R"({"x":1})", kError, R"(unsupported backup provider "")"},
      {"azure inferred", R"({"containerName":"c","account":"a","key":"k"})", kAzure, ""},
      {"azure without key", R"({"provider":"azure","container":"c","accountName":"a"})", kError,
       "azure account key is required"},
      {"azure without account", R"({"provider":"azure_blob"})", kError, "azure account name is required"},
      {"gcs inferred", R"({"credentials":{"type":"service_account"},"bucketName":"g","type":"gcs"})", kGCS, ""},
      {"gcs bad credentials", R"({"provider":"gcs","bucket":"g","credentialsJson":"%%%"})", kError,
       "invalid encoded credentials payload"},
      {"gcs without bucket", R"({"provider":"google_cloud"})", kError, "gcs bucket name is required"},
      {"b2 inferred", R"({"appKey":"s","keyID":"k","bucketName":"b","provider":"backblaze"})", kB2, ""},
      {"b2 without app key", R"({"provider":"b2","keyId":"k"})", kError, "b2 application key is required"},
      {"b2 inferred without key id", R"({"applicationKey":"s"})", kError, "b2 key ID is required"},
  };
  for (const auto& c : cases) {
    auto p = ProviderFromAuthenticatedConfig(Config(c.config));
    if (c.kind == kError) {
      // ASSERT stops the test here, because error() on the next line needs a failed result.
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().Message(), c.error) << c.name;
      // A failed result holds no provider, so the class check below must be skipped.
      continue;
    }
    ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
    storage::BackupProvider* raw = p->get();
    // Starts false so that a null cast, or a kind without a class, fails the row.
    bool right = false;
    switch (c.kind) {
      case kLocal:
        // The function returns the base type, so only a dynamic_cast shows which provider was
        // built; it gives null for a different class.
        right = dynamic_cast<storage::LocalProvider*>(raw) != nullptr;
        break;
      case kS3:
        right = dynamic_cast<storage::S3Provider*>(raw) != nullptr;
        break;
      case kAzure:
        right = dynamic_cast<storage::AzureProvider*>(raw) != nullptr;
        break;
      case kGCS:
        right = dynamic_cast<storage::GCSProvider*>(raw) != nullptr;
        break;
      case kB2:
        right = dynamic_cast<storage::B2Provider*>(raw) != nullptr;
        break;
      case kError:
        break;
    }
    EXPECT_TRUE(right) << c.name;
  }
  // Inferred as local from "path" alone; cleaning drops the "." element and the trailing slashes,
  // leaving /b/x.
  auto local = ProviderFromAuthenticatedConfig(Config(R"({"path":"/b/./x//"})"));
  EXPECT_EQ(dynamic_cast<storage::LocalProvider*>(local->get())->base_path,
            path::Native::FromSlash("/b/x"));  // cleaned by the platform's rules
}

TEST(RecoveryTargetConfig, TargetConfigKeysReplaceTheBackupConfig) {
  // Both configurations carry the same two keys, so the local ones replace the s3 ones completely
  // and no bucket is left in the merged settings.
  auto b = Bootstrap(R"({"version":1,"snapshot":{"snapshotId":"s"},
      "backupConfig":{"provider":"s3","providerConfig":{"bucket":"b","region":"r"}},
      "targetConfig":{"provider":"local","providerConfig":{"path":"/restore"}}})");
  auto p = ProviderFromAuthenticatedConfig(RecoveryTargetConfig(b));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(dynamic_cast<storage::LocalProvider*>(p->get())->base_path, path::Native::FromSlash("/restore"));

  // A top-level path does not count while providerConfig holds an object.
  auto b2 = Bootstrap(R"({"version":1,"snapshot":{"snapshotId":"s"},
      "backupConfig":{"provider":"s3","providerConfig":{"bucket":"b","region":"r"}},
      "targetConfig":{"provider":"local","path":"/restore"}})");
  // The merged map has provider "local" and the top-level path, but "providerConfig" is still the
  // backup's bucket and region. That object becomes the settings, and it has no path.
  EXPECT_EQ(ProviderFromAuthenticatedConfig(RecoveryTargetConfig(b2)).error().Message(),
            "local provider path is required");
}

TEST(BytesFromConfig, CredentialForms) {
  // The space inside "a b" shows that compacting leaves string contents alone, while the first
  // case has spaces between tokens that must go.
  const std::string doc = R"({"type":"service_account","k":"a b"})";
  struct Case {
    std::string config;
    std::string want;
  } cases[] = {
      {R"({"credentials":{ "type" : "service_account", "k":"a b" }})", doc},
      {R"({"credentialsJson":"  {\"type\":\"service_account\",\"k\":\"a b\"} "})", doc},
      // base64 of the document
      {R"({"credentials":"eyJ0eXBlIjoic2VydmljZV9hY2NvdW50IiwiayI6ImEgYiJ9"})", doc},
      {R"({"credentialsJson":"  ","credentials":7})", ""},
      {R"({})", ""},
  };
  // The key order matters for the fourth case: "credentialsJson" is blank and "credentials" a
  // number, so both are passed over and the result is a success holding an empty string.
  for (const auto& c : cases) {
    auto got = BytesFromConfig(Config(c.config.c_str()), {"credentialsJson", "credentials"});
    ASSERT_TRUE(got) << c.config;
    EXPECT_EQ(*got, c.want) << c.config;
  }
  // The text is neither valid JSON nor valid base64, so both attempts fail in turn.
  EXPECT_EQ(BytesFromConfig(Config(R"({"credentials":"not base64!"})"), {"credentials"}).error().Message(),
            "invalid encoded credentials payload");
}

TEST(TargetPathsFromConfig, TopLevelThenNested) {
  using M = std::map<std::string, std::string>;
  // The empty "C:\\Temp" entry and the numeric "x" are dropped. The expected map is in parentheses
  // because the commas within its braces could otherwise split the macro's arguments.
  EXPECT_EQ(TargetPathsFromConfig(Config(R"({"targetPaths":{"C:\\Data":"D:\\Data","C:\\Temp":"","x":1}})")),
            (M{{"C:\\Data", "D:\\Data"}}));
  // The top-level map has one entry, but it is empty and gets filtered out, so the nested map is
  // used.
  EXPECT_EQ(TargetPathsFromConfig(Config(R"({"targetPaths":{"a":""},"providerConfig":{"targetPaths":{"b":"c"}}})")),
            (M{{"b", "c"}}));
  // Texts in place of both objects give an empty map, not an error.
  EXPECT_EQ(TargetPathsFromConfig(Config(R"({"targetPaths":"x","providerConfig":"y"})")), M{});
}

}  // namespace
}  // namespace kb::bmr
