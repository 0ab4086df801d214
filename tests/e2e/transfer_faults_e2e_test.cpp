// A backup job into each object store through the fault-injecting proxy, one
// kind of fault at a time: S3 on s3rver, Azure on azurite, GCS and B2 on the
// fakes. Every job completes with every file and its manifest, every stored
// object reads back byte for byte (S3 and Azure through a third-party
// client), and the job's retries are counted. The table of what each fault
// cost is written to the test log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "backup/manager.h"
#include "backup/snapshot.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json_record.h"
#include "fault_proxy.h"
#include "fault_services.h"

namespace kb {
namespace {

using fakes::FaultProxy;
using Fault = FaultProxy::Fault;

class TransferFaultsJob : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ::setenv("KAVRIN_HTTP_RETRY_BASE_MS", "5", 0);
    ::setenv("KAVRIN_HTTP_STALL_MS", "400", 1);  // the clients made from now on give up on a stall soon
    svc_ = fakes::MakeFaultService(GetParam());
    if (svc_.upstream.empty()) GTEST_SKIP() << GetParam() << " is not running here (see README: emulators)";
    if (svc_.fresh_s3_bucket) svc_.fresh_s3_bucket();  // no other test's snapshots
    dir_ = *fs::MkdirTemp("", "kb-transfer-faults-*");
    // Twelve small files and one that goes up in three parts and comes down in ranges.
    for (int i = 0; i < 12; ++i) Put("small/" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
    std::string large(static_cast<size_t>(2 * svc_.part + 7), '\0');
    ASSERT_FALSE(crypto::RandomBytes(large.data(), large.size()));
    Put("large.bin", large);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::RemoveAll(dir_);
  }
  void Put(const std::string& rel, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/src/" + rel).parent_path());
    std::ofstream(dir_ + "/src/" + rel, std::ios::binary) << data;
  }
  fakes::FaultService svc_;
  std::string dir_;
};

TEST_P(TransferFaultsJob, EveryKindOfFaultLeavesACompleteSnapshot) {
  struct Case {
    const char* name;
    Fault fault;
    int n;
    int stall_ms = 100;
  } cases[] = {
      {"kept-alive connection closed", Fault::KeptAliveClose, 2},
      {"closed after the request body", Fault::CloseAfterBody, 2},
      {"reset in the upload body", Fault::ResetMidUpload, 2},
      {"reset in the download body", Fault::CutBody, 2},
      {"busy / throttled", Fault::Busy, 2},
      {"stalled past the stall time-out", Fault::Stall, 1, 30000},
      {"reply cut short", Fault::ShortReply, 2},
  };
  FaultProxy proxy(svc_.upstream);
  proxy.SetBusyAnswer(svc_.busy);
  std::string table;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.SetStall(std::chrono::milliseconds(c.stall_ms));
    // s3rver's ETag of a completed multipart upload is not S3's, so a torn
    // answer to the completion cannot be recognised there.
    bool torn = c.fault == Fault::CutBody || c.fault == Fault::ShortReply;
    proxy.Arm(c.fault, c.n, "", GetParam() == "s3" && torn ? "?uploadId=" : "");
    if (svc_.fresh_s3_bucket && &c != cases) svc_.fresh_s3_bucket();  // each job stores every file
    std::shared_ptr<storage::BackupProvider> provider = svc_.make(proxy.URL(), false);
    backup::BackupConfig cfg;
    cfg.Provider = provider;
    cfg.Paths = {dir_ + "/src"};
    backup::BackupManager mgr(cfg);
    auto before = http::CurrentTally();
    auto [job, err] = mgr.RunBackup();
    auto tally = http::CurrentTally().Since(before);
    auto stats = proxy.stats();
    proxy.Disarm();
    ASSERT_TRUE(job.has_value()) << err.Message();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(job->Status, "completed");
    EXPECT_EQ(job->FilesBackedUp, 13);
    ASSERT_TRUE(job->Snapshot.has_value());
    EXPECT_GT(stats.faults, 0);
    if (c.stall_ms > 1000) {
      EXPECT_GT(stats.stalls_given_up, 0) << "the client's stall time-out ended them";
    }

    // Every object as stored, the proxy disarmed: the files and the manifest.
    // A third-party client reads the large file and the manifest of the
    // first job too (once: each of its runs takes seconds).
    auto read = [&](const std::string& key) {
      std::string local = dir_ + "/read";
      EXPECT_FALSE(provider->Download(key, local)) << key;
      std::string got = fs::ReadFile(local).value_or("");
      if (svc_.read_back && &c == cases && (key.ends_with("large.bin.gz") || key.ends_with("manifest.json"))) {
        EXPECT_TRUE(svc_.read_back(*provider, key) == got) << key;
      }
      return got;
    };
    ASSERT_EQ(job->Snapshot->files.size(), 13u);
    for (const auto& f : job->Snapshot->files) {
      auto want = fs::ReadFile(f.sourcePath);
      ASSERT_TRUE(want.has_value()) << f.sourcePath;
      EXPECT_TRUE(read(f.backupPath) == *want) << f.backupPath;
    }
    backup::Snapshot manifest;
    ASSERT_FALSE(json::Decode(read(backup::snapshotManifestKey(job->Snapshot->id)), manifest));
    EXPECT_EQ(manifest.id, job->Snapshot->id);
    EXPECT_EQ(manifest.files.size(), 13u);

    char line[256];
    std::snprintf(line, sizeof line, "%-6s %-32s faults %3d  retries %3lld  by kind: %s\n", GetParam().c_str(), c.name,
                  stats.faults, static_cast<long long>(tally.retries), tally.FaultsText().c_str());
    table += line;
  }
  std::cerr << "\nfault table (proxy faults dealt, retries the job made, faults the client met by kind):\n" << table;
}

INSTANTIATE_TEST_SUITE_P(Services, TransferFaultsJob, ::testing::Values("s3", "azure", "gcs", "b2"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kb
