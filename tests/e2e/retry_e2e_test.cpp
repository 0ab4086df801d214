// A backup and a restore through agent-sim and the real helper, into s3rver
// behind a proxy that makes the first requests of every object fail: the
// helper retries and both jobs complete with every byte in place. The test
// reports the attempts made and the time spent backing off (KAVRIN_HTTP_RETRY_BASE_MS
// from the caller's environment sets the back-off; 20 ms otherwise).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "backup/restore.h"
#include "backup/verify.h"
#include "core/crypto/crypto.h"
#include "core/os/fs.h"
#include "core/os/system.h"
#include "e2e_records.h"
#include "fault_proxy.h"
#include "sim_run.h"
#include "storage/s3.h"

namespace kb::e2e {
namespace {

using fakes::FaultProxy;

// The successful result number `i` of a run, decoded.
template <class T>
T Value(const SimRun& run, size_t i) {
  auto r = Result(run, i);
  EXPECT_TRUE(r.Success) << r.Stderr;
  T v;
  EXPECT_TRUE(json::Decode(r.Stdout, v).ok()) << r.Stdout;
  return v;
}

void Report(const char* phase, FaultProxy& proxy) {
  auto s = proxy.CurrentStats();
  std::cerr << "retry figures, " << phase << ": " << s.requests << " requests, " << s.faults
            << " answered with a fault and retried, " << s.backoff.count() << " ms between a fault and its retry\n";
  ::testing::Test::RecordProperty(std::string(phase) + "_requests", s.requests);
  ::testing::Test::RecordProperty(std::string(phase) + "_retries", s.faults);
  ::testing::Test::RecordProperty(std::string(phase) + "_backoff_ms", static_cast<int>(s.backoff.count()));
}

TEST(RetryE2E, BackupAndRestoreThroughAFaultyConnection) {
  std::string endpoint = sys::GetEnv("KB_S3_ENDPOINT");
  if (endpoint.empty()) GTEST_SKIP() << "KB_S3_ENDPOINT is not set: start tests/emulators/s3rver/start.sh";
  ::setenv("KAVRIN_HTTP_RETRY_BASE_MS", "20", 0);
  // Snapshots go under "snapshots/" of the shared test bucket: start it empty there.
  storage::S3Provider bucket(storage::S3Settings{.bucket = "kb-test",
                                                 .region = "us-east-1",
                                                 .endpoint = endpoint,
                                                 .access_key_id = "S3RVER",
                                                 .secret_access_key = "S3RVER",
                                                 .session_token = ""});
  auto old = bucket.List(Context::Background(), "snapshots/");
  ASSERT_TRUE(old.has_value()) << old.error().Message();
  for (const auto& k : *old) ASSERT_TRUE(bucket.Delete(Context::Background(), k).ok());

  FaultProxy proxy(endpoint);
  proxy.SetBusyAnswer({503,
                       {{"Content-Type", "application/xml"}},
                       "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>"});
  std::string dir = TempDir("retry-e2e-*");
  std::string sample = dir + "/sample";
  WriteFile(sample + "/a.txt", "alpha\n");
  WriteFile(sample + "/docs/b.bin", std::string("\0\1\2\3", 4));
  std::string blob(3 << 20, '\0');
  ASSERT_TRUE(crypto::RandomBytes(blob.data(), blob.size()).ok());
  WriteFile(sample + "/docs/blob.bin", blob);
  WriteFile(dir + "/config/agent.yaml", "backup_enabled: true\nbackup_paths: [" + sample +
                                            "]\nbackup_provider: s3\nbackup_s3_bucket: kb-test\n"
                                            "backup_s3_region: us-east-1\nbackup_s3_access_key: S3RVER\n"
                                            "backup_s3_secret_key: S3RVER\n");
  ::setenv("AWS_ENDPOINT_URL_S3", proxy.URL().c_str(), 1);

  // The backup: every object's first two requests are refused as busy.
  proxy.Arm(FaultProxy::Fault::Busy, 2);
  auto run = RunSim({"backup_run", "backup_list"}, dir + "/config");
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  auto job = Value<JobView>(run, 0);
  EXPECT_EQ(job.Status, "completed");
  EXPECT_EQ(job.FilesBackedUp, 3);
  ASSERT_TRUE(job.Snapshot);
  EXPECT_EQ(Value<std::vector<backup::Snapshot>>(run, 1).size(), 1u);
  Report("backup", proxy);
  EXPECT_GT(proxy.CurrentStats().faults, 0);

  // The restore and a verification: every object's first two requests meet a reset connection.
  proxy.Arm(FaultProxy::Fault::Reset, 2);
  std::string target = dir + "/restored";
  auto rest = RunSim({"backup_restore={\"snapshotId\":\"" + job.Snapshot->id + "\",\"targetPath\":\"" + target + "\"}",
                      "backup_verify={\"snapshotId\":\"" + job.Snapshot->id + "\"}"},
                     dir + "/config");
  ASSERT_EQ(rest.exit_code, 0) << rest.stderr_text;
  EXPECT_EQ(Value<backup::RestoreResult>(rest, 0).status, "completed");
  EXPECT_EQ(Value<backup::VerifyResult>(rest, 1).status, "passed");
  for (const char* rel : {"/a.txt", "/docs/b.bin", "/docs/blob.bin"}) {
    auto got = fs::ReadFile(target + sample + rel);
    auto want = fs::ReadFile(sample + rel);
    ASSERT_TRUE(got && want) << rel;
    EXPECT_TRUE(*got == *want) << rel;
  }
  Report("restore", proxy);
  EXPECT_GT(proxy.CurrentStats().faults, 0);
  ::unsetenv("AWS_ENDPOINT_URL_S3");
  EXPECT_TRUE(fs::RemoveAll(dir).ok());
}

}  // namespace
}  // namespace kb::e2e
