/*
 * Builds the description of one object store that the fault tests run against: its address, its
 * throttling answer and a set of callbacks that make providers, describe a target for another
 * process and copy stored objects out. Providers and targets take the address they are given,
 * normally a proxy's, while the command-line clients go straight to the service, so checking the
 * result neither meets a fault nor counts as a request. The callbacks outlive the function that
 * builds them and share state through what they capture: a bucket name for S3, a backend object
 * for the others. A service that cannot be started yields an empty upstream, which callers must
 * test before using the callbacks.
 */
#include "fault_services.h"

#include <gtest/gtest.h>

#include <map>

#include "b2_fake.h"
#include "bmr/target_provider.h"
#include "core/crypto/crypto.h"
#include "core/os/process.h"
#include "core/os/system.h"
#include "core/text/json_record.h"
#include "gcs_fake.h"
#include "storage/azure.h"
#include "storage/b2.h"
#include "storage/gcs.h"
#include "storage/s3.h"

namespace kb::fakes {
namespace {

using storage::AzureProvider;
using storage::B2Provider;
using storage::BackupProvider;
using storage::GCSProvider;
using storage::S3Provider;
using storage::S3Settings;

// Runs a third-party client; its standard output. Whatever it would send
// beyond loopback goes to a proxy address where nothing listens.
Result<std::string> RunTool(const std::string& name, const std::vector<std::string>& args, proc::Options o) {
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) o.env_set[v] = "http://127.0.0.1:9";
  // Exempts loopback from the dead proxy set above; without it the client could not reach the
  // emulators or fakes either. Both spellings are set because programs differ in which one they
  // read.
  o.env_set["NO_PROXY"] = o.env_set["no_proxy"] = "127.0.0.1,localhost";
  proc::Output out;
  if (auto err = proc::Run(Context::Background(), name, args, o, out); !err.ok()) {
    return Fail(name + ": " + err.Message() + "\n" + out.error_output);
  }
  return out.output;
}

// The same in a test: a failure fails the test.
std::string Tool(const std::string& name, const std::vector<std::string>& args, proc::Options o) {
  auto out = RunTool(name, args, std::move(o));
  // EXPECT records the failure and carries on, so the return below still needs a value: empty
  // output stands in for a failed run.
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

// A FaultTarget of `type` with its settings under the recovery target
// configuration's names, and the endpoint variables it needs.
std::string Target(const std::string& type, const std::map<std::string, std::string>& settings,
                   std::map<std::string, std::string> env = {}) {
  // The settings become a JSON text of their own, which is then carried as a string inside the
  // encoded FaultTarget. For S3 the inner text starts
  // {"type":"s3","providerConfig":{"accessKeyId":..., with the keys in the map's sorted order and
  // every value a string.
  json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String(type);
  w.Key("providerConfig");
  w.BeginObject();
  for (const auto& [k, v] : settings) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  w.EndObject();
  return json::Encode(FaultTarget{.targetConfig = {w.Take()}, .env = std::move(env)});
}

// Copies the folder `from` ("bucket/prefix/") of a remote described by
// `settings` (rclone's option names) into the local folder `to`.
void RcloneCopy(const std::map<std::string, std::string>& settings, const std::string& from, const std::string& to) {
  proc::Options o;
  // An empty configuration file keeps the developer's own remotes out. The remote named "remote"
  // exists only through the variables below: the setting TYPE with the value b2 becomes
  // RCLONE_CONFIG_REMOTE_TYPE=b2.
  o.env_set = {{"RCLONE_CONFIG", "/dev/null"}};
  for (const auto& [k, v] : settings) o.env_set["RCLONE_CONFIG_REMOTE_" + k] = v;
  Tool("rclone", {"copy", "--retries", "1", "remote:" + from, to}, o);
}

FaultService S3Service() {
  FaultService s;
  s.upstream = sys::GetEnv("KB_S3_ENDPOINT");
  s.busy = {503,
            {{"Content-Type", "application/xml"}},
            "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>"};
  // The name is shared, not copied, between the callbacks: once a fresh bucket is made, later
  // calls of make, target and copy_out all see it. They hold the pointer by value because `s`
  // itself is moved away to the caller.
  auto bucket = s.s3_bucket = std::make_shared<std::string>("kb-test");
  s.make = [bucket](const std::string& via, bool wrong) -> std::unique_ptr<BackupProvider> {
    auto p = std::make_unique<S3Provider>(S3Settings{.bucket = *bucket,
                                                     .region = "us-east-1",
                                                     .endpoint = via,
                                                     .access_key_id = wrong ? "WRONGKEY" : "S3RVER",
                                                     .secret_access_key = "S3RVER",
                                                     .session_token = ""});
    TuneForFaults(*p);
    return p;
  };
  // Takes its own copy of the upstream address, so it must come after that is set. The environment
  // is fixed and the developer's profile, session token and configuration files are shut out, so
  // the outcome does not depend on the machine.
  auto aws = [endpoint = s.upstream](const std::vector<std::string>& args) {
    proc::Options o;
    o.env_set = {{"AWS_ACCESS_KEY_ID", "S3RVER"},     {"AWS_SECRET_ACCESS_KEY", "S3RVER"},
                 {"AWS_DEFAULT_REGION", "us-east-1"}, {"AWS_EC2_METADATA_DISABLED", "true"},
                 {"AWS_CONFIG_FILE", "/dev/null"},    {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}};
    o.env_unset = {"AWS_CA_BUNDLE", "AWS_PROFILE", "AWS_SESSION_TOKEN"};
    std::vector<std::string> all = {"--endpoint-url", endpoint};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool("aws", all, o);
  };
  s.copy_out = [aws, bucket](BackupProvider&, const std::string& prefix, const std::string& to) {
    auto out = aws({"s3", "cp", "--recursive", "--only-show-errors", "s3://" + *bucket + "/" + prefix, to});
    EXPECT_TRUE(out.has_value()) << out.error().Message();
  };
  // Returns the error instead of failing a test, because `target` also runs in a server process
  // where no test is active; fresh_s3_bucket turns the same error into a test failure.
  auto fresh = [aws, bucket]() -> Error {
    *bucket = "kb-faults-" + crypto::RandomHex(6);
    auto out = aws({"s3", "mb", "s3://" + *bucket});
    return out ? Error() : out.error();
  };
  s.fresh_s3_bucket = [fresh] {
    Error err = fresh();
    EXPECT_TRUE(err.ok()) << err.Message();
  };
  // Switches the shared bucket too, so providers made here afterwards use the bucket handed to the
  // other process.
  s.target = [fresh, bucket](const std::string& via) -> Result<std::string> {
    if (Error err = fresh(); !err.ok()) return Fail(err);
    return Target("s3", {{"bucketName", *bucket},
                         {"region", "us-east-1"},
                         {"endpoint", via},
                         {"accessKeyId", "S3RVER"},
                         {"secretAccessKey", "S3RVER"}});
  };
  return s;
}

FaultService CloudService(const std::string& name) {
  FaultService s;
  auto backend_or = MakeBackend(name);
  // Leaves upstream empty and every callback null, which is how callers learn that the service is
  // not available.
  if (!backend_or) return s;
  s.backend = std::move(*backend_or);
  s.upstream = s.backend->URL();
  // A plain pointer stays valid when the FaultService is moved, since only the owning unique_ptr
  // moves. The callbacks may be called only while that service's backend is alive.
  auto* backend = s.backend.get();
  if (name == "azure") {
    s.busy = {503,
              {{"x-ms-error-code", "ServerBusy"}, {"Content-Type", "application/xml"}},
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>ServerBusy</Code>"
              "<Message>Ingress is over the account limit.</Message></Error>"};
    s.make = [backend](const std::string& via, bool wrong) -> std::unique_ptr<BackupProvider> {
      auto p = backend->Via(via);
      auto& az = dynamic_cast<AzureProvider&>(*p);
      if (wrong) az.account_key = "d3Jvbmcga2V5IGZvciB0aGUgZW11bGF0b3I=";
      TuneForFaults(az);
      return p;
    };
    s.target = [backend](const std::string& via) -> Result<std::string> {
      // This provider serves only to obtain a bucket and its settings and is dropped on return.
      // The address goes into the environment part of the target, apart from the account settings.
      auto p = backend->Via(via);
      auto& az = dynamic_cast<AzureProvider&>(*p);
      return Target("azure_blob",
                    {{"account", az.account_name}, {"key", az.account_key}, {"containerName", az.container_name}},
                    {{bmr::kAzureEndpointEnv, az.service_url}});
    };
    s.copy_out = [](BackupProvider& p, const std::string& prefix, const std::string& to) {
      auto& az = dynamic_cast<AzureProvider&>(p);
      std::string direct = sys::GetEnv("KB_AZURITE_URL");  // not through the proxy
      // The client gets a signed URL for this one container instead of the account key, so copying
      // works even for a provider made with a wrong key.
      RcloneCopy({{"TYPE", "azureblob"}, {"SAS_URL", AzuriteContainerSAS(direct, az.container_name)}},
                 az.container_name + "/" + prefix, to);
    };
  } else if (name == "gcs") {
    s.busy = {503,
              {{"Content-Type", "application/json"}},
              R"({"error":{"code":503,"message":"Backend Error","errors":[{"reason":"backendError"}]}})"};
    auto* fake = dynamic_cast<GcsFake*>(backend->Fake());
    s.make = [backend, fake](const std::string& via, bool wrong) -> std::unique_ptr<BackupProvider> {
      auto p = backend->Via(via);
      auto& g = dynamic_cast<GCSProvider&>(*p);
      if (wrong) g.credentials_json = fake->WrongKeyCredentialsJSON(via);
      TuneForFaults(g);
      return p;
    };
    s.target = [backend](const std::string& via) -> Result<std::string> {
      auto p = backend->Via(via);
      auto& g = dynamic_cast<GCSProvider&>(*p);
      return Target("google_cloud", {{"bucketName", g.bucket_name}, {"credentials", g.credentials_json}},
                    {{"STORAGE_EMULATOR_HOST", via}});
    };
    s.open_uploads = [fake] { return fake->OpenSessions(); };
    s.copy_out = [fake](BackupProvider& p, const std::string& prefix, const std::string& to) {
      RcloneCopy({{"TYPE", "google cloud storage"},
                  {"SERVICE_ACCOUNT_CREDENTIALS", fake->CredentialsJSON()},  // tokens from the fake itself
                  {"ENDPOINT", fake->URL() + "/storage/v1/"}},
                 dynamic_cast<GCSProvider&>(p).bucket_name + "/" + prefix, to);
    };
  } else {
    s.busy = {503,
              {{"Content-Type", "application/json"}},
              R"({"status":503,"code":"service_unavailable","message":"c001 is too busy"})"};
    auto* fake = dynamic_cast<B2Fake*>(backend->Fake());
    // The part size is set on the service's side here, which is why make below does no tuning of
    // the provider.
    fake->SetRecommendedPartSize(kFaultPart);
    s.make = [backend](const std::string& via, bool wrong) -> std::unique_ptr<BackupProvider> {
      auto p = backend->Via(via);
      if (wrong) dynamic_cast<B2Provider&>(*p).app_key = "revoked";
      return p;
    };
    s.target = [backend](const std::string& via) -> Result<std::string> {
      auto p = backend->Via(via);
      auto& b2 = dynamic_cast<B2Provider&>(*p);
      return Target("backblaze", {{"keyID", b2.key_id}, {"appKey", b2.app_key}, {"bucket", b2.bucket_name}},
                    {{bmr::kB2APIURLEnv, b2.api_url}});
    };
    s.open_uploads = [fake] { return fake->UnfinishedLargeFiles(); };
    s.copy_out = [fake](BackupProvider& p, const std::string& prefix, const std::string& to) {
      auto& b2 = dynamic_cast<B2Provider&>(p);
      // The credentials come from the provider passed in, so it must be one made with the right
      // key.
      RcloneCopy({{"TYPE", "b2"}, {"ACCOUNT", b2.key_id}, {"KEY", b2.app_key}, {"ENDPOINT", fake->URL()}},
                 b2.bucket_name + "/" + prefix, to);
    };
  }
  return s;
}

}  // namespace

// Names other than "s3", "azure" and "gcs" end in the B2 branch if MakeBackend accepts them, so
// callers check the name first.
FaultService MakeFaultService(const std::string& name) { return name == "s3" ? S3Service() : CloudService(name); }

}  // namespace kb::fakes
