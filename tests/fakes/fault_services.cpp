#include "fault_services.h"

#include <gtest/gtest.h>

#include "b2_fake.h"
#include "core/crypto.h"
#include "core/process.h"
#include "core/system.h"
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

// Runs a third-party client; its standard output.
std::string Tool(const std::string& name, const std::vector<std::string>& args, proc::Options o) {
  proc::Output out;
  auto err = proc::Run(Context::Background(), name, args, o, out);
  EXPECT_FALSE(err) << name << ": " << err.Message() << "\n" << out.error_output;
  return out.output;
}

FaultService S3Service() {
  FaultService s;
  s.upstream = sys::GetEnv("KB_S3_ENDPOINT");
  s.busy = {503,
            {{"Content-Type", "application/xml"}},
            "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>"};
  auto bucket = s.s3_bucket = std::make_shared<std::string>("kb-test");
  s.make = [bucket](const std::string& via, bool wrong) -> std::unique_ptr<BackupProvider> {
    auto p = std::make_unique<S3Provider>(S3Settings{.bucket = *bucket,
                                                     .region = "us-east-1",
                                                     .endpoint = via,
                                                     .access_key_id = wrong ? "WRONGKEY" : "S3RVER",
                                                     .secret_access_key = "S3RVER",
                                                     .session_token = ""});
    p->SetMultipartTuning(kFaultPart, {.part_size = kFaultPart, .concurrency = 2});
    p->SetDownloadTuning(kFaultPart, 4);  // the large file comes in ranges
    return p;
  };
  auto aws = [endpoint = s.upstream](const std::vector<std::string>& args) {
    proc::Options o;
    o.env_set = {{"AWS_ACCESS_KEY_ID", "S3RVER"},     {"AWS_SECRET_ACCESS_KEY", "S3RVER"},
                 {"AWS_DEFAULT_REGION", "us-east-1"}, {"AWS_EC2_METADATA_DISABLED", "true"},
                 {"AWS_CONFIG_FILE", "/dev/null"},    {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}};
    o.env_unset = {"AWS_CA_BUNDLE", "AWS_PROFILE", "AWS_SESSION_TOKEN"};
    std::vector<std::string> all = {"--endpoint-url", endpoint};
    all.insert(all.end(), args.begin(), args.end());
    return Tool("aws", all, o);
  };
  s.read_back = [aws, bucket](BackupProvider&, const std::string& key) {
    return aws({"s3", "cp", "s3://" + *bucket + "/" + key, "-"});
  };
  s.fresh_s3_bucket = [aws, bucket] {
    *bucket = "kb-faults-" + crypto::RandomHex(6);
    aws({"s3", "mb", "s3://" + *bucket});
  };
  return s;
}

FaultService CloudService(const std::string& name) {
  FaultService s;
  std::string why;
  s.backend = MakeBackend(name, &why);
  if (!s.backend) return s;
  s.upstream = s.backend->URL();
  auto* backend = s.backend.get();
  if (name == "azure") {
    s.busy = {503,
              {{"x-ms-error-code", "ServerBusy"}, {"Content-Type", "application/xml"}},
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>ServerBusy</Code>"
              "<Message>Ingress is over the account limit.</Message></Error>"};
    s.make = [backend](const std::string& via, bool wrong) -> std::unique_ptr<BackupProvider> {
      auto p = backend->Via(via);
      auto& az = dynamic_cast<AzureProvider&>(*p);
      if (wrong) az.accountKey = "d3Jvbmcga2V5IGZvciB0aGUgZW11bGF0b3I=";
      az.singleUploadLimit = kFaultPart;
      az.blockSize = kFaultPart;
      az.downloadPartSize = kFaultPart;  // the large file comes in ranges
      return p;
    };
    s.read_back = [](BackupProvider& p, const std::string& key) {
      auto& az = dynamic_cast<AzureProvider&>(p);
      std::string direct = sys::GetEnv("KB_AZURITE_URL");  // not through the proxy
      proc::Options o;
      o.env_set = {{"RCLONE_CONFIG", "/dev/null"},
                   {"RCLONE_CONFIG_AZ_TYPE", "azureblob"},
                   {"RCLONE_CONFIG_AZ_SAS_URL", AzuriteContainerSAS(direct, az.containerName)}};
      return Tool("rclone", {"cat", "az:" + az.containerName + "/" + key}, o);
    };
  } else if (name == "gcs") {
    s.busy = {503,
              {{"Content-Type", "application/json"}},
              R"({"error":{"code":503,"message":"Backend Error","errors":[{"reason":"backendError"}]}})"};
    auto* fake = dynamic_cast<GcsFake*>(backend->Fake());
    s.make = [backend, fake](const std::string& via, bool wrong) -> std::unique_ptr<BackupProvider> {
      auto p = backend->Via(via);
      auto& g = dynamic_cast<GCSProvider&>(*p);
      if (wrong) g.credentialsJSON = fake->WrongKeyCredentialsJSON(via);
      g.chunkSize = int64_t{256} << 10;  // chunks must be multiples of 256 KiB
      return p;
    };
    s.open_uploads = [fake] { return fake->OpenSessions(); };
  } else {
    s.busy = {503,
              {{"Content-Type", "application/json"}},
              R"({"status":503,"code":"service_unavailable","message":"c001 is too busy"})"};
    auto* fake = dynamic_cast<B2Fake*>(backend->Fake());
    fake->SetRecommendedPartSize(kFaultPart);
    s.make = [backend](const std::string& via, bool wrong) -> std::unique_ptr<BackupProvider> {
      auto p = backend->Via(via);
      if (wrong) dynamic_cast<B2Provider&>(*p).appKey = "revoked";
      return p;
    };
    s.open_uploads = [fake] { return fake->UnfinishedLargeFiles(); };
  }
  return s;
}

}  // namespace

FaultService MakeFaultService(const std::string& name) { return name == "s3" ? S3Service() : CloudService(name); }

}  // namespace kb::fakes
