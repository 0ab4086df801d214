// A file backup into S3 through agent-sim and the real helper: the configuration
// names the bucket, AWS_ENDPOINT_URL_S3 points the helper at s3rver on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "backup/restore.h"
#include "backup/snapshot.h"
#include "backup/verify.h"
#include "core/os/fs.h"
#include "core/os/system.h"
#include "core/text/json_record.h"
#include "e2e_records.h"
#include "ipc/messages.h"
#include "sim_run.h"
#include "storage/s3.h"

namespace kb::e2e {
namespace {

// Unwraps two layers of JSON: the result line becomes a BackupCommandResult, whose Stdout is then
// decoded into T. The checks are EXPECT, not ASSERT, because a failed ASSERT returns without a
// value and cannot be used in a function that returns one.
template <class T>
T Stdout(const SimRun& run, size_t i) {
  T v;
  EXPECT_LT(i, run.results.size()) << run.stderr_text;
  // An index past the end has already counted as a failure; returning here keeps run.results[i]
  // from reading outside the vector.
  if (i >= run.results.size()) return v;
  ipc::BackupCommandResult r;
  EXPECT_TRUE(json::Decode(run.results[i], r).ok()) << run.results[i];
  EXPECT_TRUE(r.Success) << r.Stderr;
  EXPECT_TRUE(json::Decode(r.Stdout, v).ok()) << r.Stdout << r.Stderr;
  return v;
}

TEST(S3E2E, BackupListRestoreVerify) {
  std::string endpoint = sys::GetEnv("KB_S3_ENDPOINT");
  if (endpoint.empty()) GTEST_SKIP() << "KB_S3_ENDPOINT is not set: start tests/emulators/s3rver/start.sh";
  // The bucket starts empty, whatever an earlier run left.
  storage::S3Provider bucket(storage::S3Settings{.bucket = "kb-e2e",
                                                 .region = "us-east-1",
                                                 .endpoint = endpoint,
                                                 .access_key_id = "S3RVER",
                                                 .secret_access_key = "S3RVER",
                                                 .session_token = ""});
  auto old = bucket.List(Context::Background(), "");
  ASSERT_TRUE(old.has_value()) << old.error().Message();
  for (const auto& k : *old) ASSERT_TRUE(bucket.Delete(Context::Background(), k).ok());

  std::string dir = TempDir("s3-e2e-*");
  std::string sample = dir + "/sample";
  WriteFile(sample + "/a.txt", "alpha\n");
  // The length is given because the text starts with a zero byte; read as a C string it would be
  // empty.
  WriteFile(sample + "/docs/b.bin", std::string("\0\1\2\3", 4));
  std::string big(150'000'000, '\0');
  uint64_t x = 88172645463325252ull;
  // A xorshift generator with a fixed, non-zero start fills the file with the same bytes on every
  // run. 150,000,000 is a multiple of 8, so the 18,750,000 steps leave no tail of zeros.
  for (size_t i = 0; i + 8 <= big.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&big[i], &x, 8);
  }
  WriteFile(sample + "/big.bin", big);
  WriteFile(dir + "/config/agent.yaml", "backup_enabled: true\nbackup_paths: [" + sample +
                                            "]\nbackup_provider: s3\nbackup_s3_bucket: kb-e2e\n"
                                            "backup_s3_region: us-east-1\nbackup_s3_access_key: S3RVER\n"
                                            "backup_s3_secret_key: S3RVER\n");
  setenv("AWS_ENDPOINT_URL_S3", endpoint.c_str(), 1);

  // The storage-encryption option reaches the S3 provider (the emulator accepts and ignores it).
  auto run = RunSim({R"(backup_run={"storageEncryption":{"required":true,"mode":"s3-sse-s3"}})", "backup_list"},
                    dir + "/config");
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  // Results follow the order of the commands: 0 is backup_run, 1 is backup_list.
  auto job = Stdout<JobView>(run, 0);
  EXPECT_EQ(job.Status, "completed");
  EXPECT_EQ(job.FilesBackedUp, 3);
  ASSERT_TRUE(job.Snapshot);
  auto listed = Stdout<std::vector<backup::Snapshot>>(run, 1);
  // Exactly one can be expected only because the bucket was emptied first.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, job.Snapshot->id);

  std::string target = dir + "/restored";
  auto rest = RunSim({"backup_restore={\"snapshotId\":\"" + job.Snapshot->id + "\",\"targetPath\":\"" + target + "\"}",
                      "backup_verify={\"snapshotId\":\"" + job.Snapshot->id + "\"}"},
                     dir + "/config");
  ASSERT_EQ(rest.exit_code, 0) << rest.stderr_text;
  EXPECT_EQ(Stdout<backup::RestoreResult>(rest, 0).status, "completed");
  auto verify = Stdout<backup::VerifyResult>(rest, 1);
  EXPECT_EQ(verify.status, "passed");
  EXPECT_EQ(verify.filesVerified, 3);
  for (const char* rel : {"/a.txt", "/docs/b.bin", "/big.bin"}) {
    // A restore keeps the whole source path below the target, so /tmp/d/sample/a.txt comes back as
    // /tmp/d/restored/tmp/d/sample/a.txt.
    auto got = fs::ReadFile(target + sample + rel);
    auto want = fs::ReadFile(sample + rel);
    ASSERT_TRUE(got && want) << rel;
    // Comparing inside EXPECT_TRUE makes a mismatch print the file's name, not 150 MB of content.
    EXPECT_TRUE(*got == *want) << rel;
  }
  // The variable belongs to the whole test process, so later tests would inherit it.
  unsetenv("AWS_ENDPOINT_URL_S3");
  EXPECT_TRUE(fs::RemoveAll(dir).ok());
}

}  // namespace
}  // namespace kb::e2e
