// A backup job into each object store through the fault-injecting proxy, one
// kind of fault at a time: S3 on s3rver, Azure on azurite, GCS and B2 on the
// fakes. Every job completes with every file and its manifest, every object
// of the snapshot reads back byte for byte, through our provider and through
// a third-party client (awscli, rclone), and the job's retries are counted.
// The table of what each fault cost is written to the test log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "backup/manager.h"
#include "backup/snapshot.h"
#include "core/crypto/crypto.h"
#include "core/net/http.h"
#include "core/os/fs.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"
#include "fault_control.h"
#include "fault_proxy.h"
#include "fault_services.h"

namespace kb {
namespace {

using fakes::FaultProxy;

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
    ASSERT_TRUE(crypto::RandomBytes(large.data(), large.size()).ok());
    Put("large.bin", large);
  }
  void TearDown() override {
    if (!dir_.empty()) static_cast<void>(fs::RemoveAll(dir_));  // best effort: the test's scratch folder
  }
  void Put(const std::string& rel, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/src/" + rel).parent_path());
    std::ofstream(dir_ + "/src/" + rel, std::ios::binary) << data;
  }
  fakes::FaultService svc_;
  std::string dir_;
};

TEST_P(TransferFaultsJob, EveryKindOfFaultLeavesACompleteSnapshot) {
  FaultProxy proxy(svc_.upstream);
  proxy.SetBusyAnswer(svc_.busy);
  std::string table;
  for (const auto& c : fakes::kFaultCases) {
    SCOPED_TRACE(c.title);
    const size_t row = &c - fakes::kFaultCases;
    proxy.SetStall(std::chrono::milliseconds(c.stall_ms));
    proxy.Arm(*FaultProxy::FaultNamed(c.fault), c.n, "", fakes::FaultExcept(GetParam(), c.fault));
    if (svc_.fresh_s3_bucket && row > 0) svc_.fresh_s3_bucket();  // each job stores every file
    std::shared_ptr<storage::BackupProvider> provider = svc_.make(proxy.URL(), false);
    backup::BackupConfig cfg;
    cfg.Provider = provider;
    cfg.Paths = {dir_ + "/src"};
    backup::BackupManager mgr(cfg);
    auto before = http::CurrentTally();
    auto [job, err] = mgr.RunBackup();
    auto tally = http::CurrentTally().Since(before);
    auto stats = proxy.CurrentStats();
    proxy.Disarm();
    ASSERT_TRUE(job.has_value()) << err.Message();
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(job->Status, "completed");
    EXPECT_EQ(job->FilesBackedUp, 13);
    ASSERT_TRUE(job->Snapshot.has_value());
    EXPECT_GT(stats.faults, 0);
    if (c.stall_ms > 1000) {
      EXPECT_GT(stats.stalls_given_up, 0) << "the client's stall time-out ended them";
    }

    // Every object of the snapshot as stored, the proxy disarmed, as our
    // provider reads it and as a third-party client copies it: the files and
    // the manifest.
    const std::string prefix = "snapshots/" + job->Snapshot->id + "/";
    auto keys = provider->List(Context::Background(), prefix);
    ASSERT_TRUE(keys.has_value()) << keys.error().Message();
    EXPECT_EQ(keys->size(), 14u) << str::Join(*keys, "\n");
    std::map<std::string, std::string> stored;
    for (const auto& key : *keys) {
      std::string local = dir_ + "/read";
      EXPECT_TRUE(provider->Download(Context::Background(), key, local).ok()) << key;
      stored[key] = fs::ReadFile(local).value_or("");
    }
    if (svc_.copy_out) {
      std::string copy = dir_ + "/copy-" + std::to_string(row);
      svc_.copy_out(*provider, prefix, copy);
      size_t copied = 0;
      for (const auto& e : std::filesystem::recursive_directory_iterator(copy)) copied += e.is_regular_file();
      EXPECT_EQ(copied, stored.size());
      for (const auto& [key, data] : stored) {
        EXPECT_TRUE(fs::ReadFile(copy + "/" + key.substr(prefix.size())) == data) << key;
      }
    }
    ASSERT_EQ(job->Snapshot->files.size(), 13u);
    for (const auto& f : job->Snapshot->files) {
      auto want = fs::ReadFile(f.sourcePath);
      ASSERT_TRUE(want.has_value()) << f.sourcePath;
      EXPECT_TRUE(stored[f.backupPath] == *want) << f.backupPath;
    }
    backup::Snapshot manifest;
    ASSERT_TRUE(json::Decode(stored[backup::SnapshotManifestKey(job->Snapshot->id)], manifest).ok());
    EXPECT_EQ(manifest.id, job->Snapshot->id);
    EXPECT_EQ(manifest.files.size(), 13u);

    char line[256];
    std::snprintf(line, sizeof line, "%-6s %-32s faults %3d  retries %3lld  by kind: %s\n", GetParam().c_str(), c.title,
                  stats.faults, static_cast<long long>(tally.retries), tally.FaultsText().c_str());
    table += line;
  }
  std::cerr << "\nfault table (proxy faults dealt, retries the job made, faults the client met by kind):\n" << table;
}

INSTANTIATE_TEST_SUITE_P(Services, TransferFaultsJob, ::testing::Values("s3", "azure", "gcs", "b2"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kb
