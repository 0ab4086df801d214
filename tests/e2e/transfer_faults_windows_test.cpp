// The transfer fault table of the native build, run by the Windows build
// under Wine: curl over Winsock meets each kind of fault, with our retries
// and body rewinds. The object stores and the fault-injecting proxies in
// front of them run natively (kb_fault_services, which scripts/test-windows.sh
// starts and whose control URLs it exports); this test arms each proxy through
// its control interface.
//
// For every service and each kind of fault, a backup job in this process
// (as the native table runs it) and then a restore of its snapshot, each
// through the fault; every restored file must match its source byte for
// byte. S3, the one store the helper's configuration builds, also runs the
// table through agent-sim and the helper: backup_run, then backup_restore.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "backup/manager.h"
#include "backup/restore.h"
#include "backup/restore_paths.h"
#include "bmr/target_provider.h"
#include "core/crypto/crypto.h"
#include "core/net/http.h"
#include "core/net/url.h"
#include "core/os/fs.h"
#include "core/os/system.h"
#include "core/path.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"
#include "e2e_records.h"
#include "fault_control.h"
#include "sim_run.h"

namespace kb::e2e {
namespace {

using fakes::FaultCase;

// One proxy's control interface (tests/fakes/fault_proxy.h).
class FaultControl {
 public:
  explicit FaultControl(std::string url) : url_(std::move(url)) {}

  Error Arm(const FaultCase& c, const std::string& except) {
    std::string query =
        "fault=" + std::string(c.fault) + "&n=" + std::to_string(c.n) + "&stall_ms=" + std::to_string(c.stall_ms);
    if (!except.empty()) query += "&except=" + url::QueryEscape(except);
    return Status(Call("POST", "arm?" + query));
  }
  Error Disarm() { return Status(Call("POST", "disarm")); }
  kb::Result<fakes::FaultStats> Stats() { return Decoded<fakes::FaultStats>("GET", "stats"); }
  // A fresh, empty bucket reached through the proxy.
  kb::Result<fakes::FaultTarget> Target() { return Decoded<fakes::FaultTarget>("POST", "target"); }

 private:
  kb::Result<std::string> Call(const std::string& method, const std::string& what) {
    auto resp = http_.Do(Context::Background(), http::Request{.method = method, .url = url_ + what});
    if (!resp) return Fail(resp.error());
    if (resp->status != 200) return Fail(what + ": " + std::to_string(resp->status) + " " + resp->body);
    return resp->body;
  }
  static Error Status(const kb::Result<std::string>& r) { return r ? Error() : r.error(); }
  template <class T>
  kb::Result<T> Decoded(const std::string& method, const std::string& what) {
    auto body = Call(method, what);
    if (!body) return Fail(body.error());
    T v;
    if (Error err = json::Decode(*body, v); !err.ok()) return Fail(err);
    return v;
  }

  std::string url_;
  // No stall time-out (the tests shorten the providers'): making a bucket may take seconds.
  http::Client http_{http::ClientOptions{.stall_ms = 0}};
};

// The recovery target configuration of `target`, decoded.
bmr::ConfigMap ConfigOf(const fakes::FaultTarget& target) {
  bmr::ConfigMap config;
  EXPECT_TRUE(json::Decode(target.targetConfig.text, config).ok()) << target.targetConfig.text;
  return config;
}

// A provider over the target's bucket, tuned as the native table's.
std::shared_ptr<storage::BackupProvider> ProviderFor(const fakes::FaultTarget& target) {
  for (const auto& [name, value] : target.env) setenv(name.c_str(), value.c_str(), 1);
  auto p = bmr::ProviderFromAuthenticatedConfig(ConfigOf(target));
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  if (!p) return nullptr;
  fakes::TuneForFaults(**p);
  return *p;
}

// What the helper's log says of a run's retries: one line per retried
// request, and a backup job's summary of the faults it met by kind.
std::pair<int64_t, std::string> RetriesLogged(const SimRun& run) {
  int64_t retries = 0;
  std::string kinds = "none";
  for (const auto& line : run.helper_log) {
    if (line.find("msg=\"retrying request\"") != std::string::npos) ++retries;
    auto f = line.find(" faults=\"");
    if (line.find("msg=\"cloud transfer retries\"") != std::string::npos && f != std::string::npos) {
      kinds = line.substr(f + 9, line.find('"', f + 9) - f - 9);
    }
  }
  return {retries, kinds};
}

class TransferFaultsWindows : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string url = sys::GetEnv("KB_FAULT_" + str::ToUpper(GetParam()) + "_CONTROL");
    if (url.empty()) {
      GTEST_SKIP() << GetParam() << " is not served here: scripts/test-windows.sh starts kb_fault_services of the "
                   << "native build (build-asan) when it is there";
    }
    control_.emplace(url);
    setenv("KAVRIN_HTTP_RETRY_BASE_MS", "5", 0);
    setenv("KAVRIN_HTTP_STALL_MS", "400", 1);  // the clients made from now on give up on a stall soon
    dir_ = TempDir("kb-faults-win-*");
    src_ = path::Native::Join(dir_, "src");
    // Twelve small files and one that goes up in three parts and comes down in ranges.
    for (int i = 0; i < 12; ++i) {
      WriteFile(path::Native::Join(src_, "small", std::to_string(i) + ".txt"), "file " + std::to_string(i) + "\n");
    }
    std::string large(static_cast<size_t>(2 * fakes::kFaultPart + 7), '\0');
    ASSERT_TRUE(crypto::RandomBytes(large.data(), large.size()).ok());
    WriteFile(path::Native::Join(src_, "large.bin"), large);
  }
  void TearDown() override {
    if (control_) {
      EXPECT_TRUE(control_->Disarm().ok());
    }
    if (!dir_.empty()) static_cast<void>(fs::RemoveAll(dir_));  // best effort: the test's scratch folder
  }

  // What a row prints of a phase beside the faults the proxy dealt.
  struct Tally {
    int64_t retries = 0;
    std::string kinds;  // the faults the client met, by kind (the job's)
  };
  // What a row's backup job answered.
  struct Job {
    std::string status;
    int files = 0;
    std::optional<backup::Snapshot> snapshot;
  };
  // Runs every row of the table and prints it under `heading`: `job` runs the
  // backup on the fresh bucket it is given, `restore` brings the snapshot
  // back into the folder it is given, each through the row's fault; then
  // every file restored must match its source.
  void RunTable(const std::string& who, const std::string& heading,
                const std::function<Job(const fakes::FaultTarget&, const std::string& row, Tally&)>& job,
                const std::function<void(const std::string& snapshot_id, const std::string& into, Tally&)>& restore) {
    std::string table;
    for (const auto& c : fakes::kFaultCases) {
      SCOPED_TRACE(c.title);
      const std::string row = std::to_string(&c - fakes::kFaultCases);
      const auto start = std::chrono::steady_clock::now();
      auto target = control_->Target();  // each job stores every file
      ASSERT_TRUE(target.has_value()) << target.error().Message();
      ASSERT_TRUE(control_->Arm(c, fakes::FaultExcept(GetParam(), c.fault)).ok());
      Tally tally;
      Job done = job(*target, row, tally);
      auto stats = control_->Stats();
      ASSERT_TRUE(control_->Disarm().ok());
      ASSERT_TRUE(stats.has_value()) << stats.error().Message();
      ASSERT_FALSE(HasFatalFailure());
      EXPECT_EQ(done.status, "completed");
      EXPECT_EQ(done.files, 13);
      ASSERT_TRUE(done.snapshot.has_value());
      ASSERT_EQ(done.snapshot->files.size(), 13u);
      EXPECT_GT(stats->faults, 0);
      if (c.stall_ms > 1000) {
        EXPECT_GT(stats->stallsGivenUp, 0) << "the client's stall time-out ended them";
      }

      // The restore meets the fault afresh: listings, the manifest and the
      // ranges of the large file.
      std::string into = path::Native::Join(dir_, "restored-" + row);
      ASSERT_TRUE(control_->Arm(c, fakes::FaultExcept(GetParam(), c.fault)).ok());
      Tally restore_tally;
      restore(done.snapshot->id, into, restore_tally);
      auto restore_stats = control_->Stats();
      ASSERT_TRUE(control_->Disarm().ok());
      ASSERT_TRUE(restore_stats.has_value()) << restore_stats.error().Message();
      ASSERT_FALSE(HasFatalFailure());
      EXPECT_GT(restore_stats->faults, 0);
      for (const auto& f : done.snapshot->files) {
        auto got = fs::ReadFile(backup::DestinationUnder<path::Native>(into, f.sourcePath));
        auto want = fs::ReadFile(f.sourcePath);
        ASSERT_TRUE(got.has_value() && want.has_value()) << f.sourcePath;
        EXPECT_TRUE(*got == *want) << f.sourcePath;
      }

      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      char line[320];
      std::snprintf(line, sizeof line, "%-12s %-32s %6d %7lld  %6d %7lld  %6lld ms  %s\n", who.c_str(), c.title,
                    stats->faults, static_cast<long long>(tally.retries), restore_stats->faults,
                    static_cast<long long>(restore_tally.retries), static_cast<long long>(ms.count()),
                    tally.kinds.c_str());
      table += line;
    }
    char head[320];
    std::snprintf(head, sizeof head, "%-12s %-32s %6s %7s  %6s %7s  %9s  %s\n", "", "", "backup", "", "restore", "", "",
                  "");
    std::string columns = head;
    std::snprintf(head, sizeof head, "%-12s %-32s %6s %7s  %6s %7s  %9s  %s\n", "store", "fault", "faults", "retries",
                  "faults", "retries", "time", "faults the backup met, by kind");
    columns += head;
    std::cerr << "\n" << heading << " (faults: dealt by the proxy; retries: made by the client)\n" << columns << table;
  }

  std::optional<FaultControl> control_;
  std::string dir_, src_;
};

// The native table's job, in this process: every file and the manifest go
// up through the fault, and the restore brings every byte back.
TEST_P(TransferFaultsWindows, EveryKindOfFaultLeavesACompleteSnapshot) {
  std::shared_ptr<storage::BackupProvider> provider;
  auto job = [&](const fakes::FaultTarget& target, const std::string&, Tally& tally) -> Job {
    provider = ProviderFor(target);
    if (!provider) return {};
    backup::BackupConfig cfg;
    cfg.Provider = provider;
    cfg.Paths = {src_};
    backup::BackupManager mgr(cfg);
    auto before = http::CurrentTally();
    auto [job, err] = mgr.RunBackup();
    auto counted = http::CurrentTally().Since(before);
    tally = {counted.retries, counted.FaultsText()};
    EXPECT_TRUE(err.ok()) << err.Message();
    if (!job) return {};
    return {job->Status, job->FilesBackedUp, job->Snapshot};
  };
  auto restore = [&](const std::string& id, const std::string& into, Tally& tally) {
    auto before = http::CurrentTally();
    auto out = backup::RestoreFromSnapshotContext(Context::Background(), provider.get(), {}, id, into, std::nullopt);
    tally.retries = http::CurrentTally().Since(before).retries;
    ASSERT_TRUE(out.result.has_value()) << out.error.Message();
    EXPECT_TRUE(out.error.ok()) << out.error.Message();
    EXPECT_EQ(out.result->status, "completed") << json::Encode(*out.result);
    EXPECT_EQ(out.result->filesRestored, 13);
  };
  RunTable(GetParam(), "fault table under Wine", job, restore);
}

INSTANTIATE_TEST_SUITE_P(Services, TransferFaultsWindows, ::testing::Values("s3", "azure", "gcs", "b2"),
                         [](const auto& info) { return info.param; });

// The same table through agent-sim and the helper, its configuration naming
// the bucket and AWS_ENDPOINT_URL_S3 the proxy (S3 is the one store the
// helper's configuration builds).
class TransferFaultsWindowsHelper : public TransferFaultsWindows {};

TEST_P(TransferFaultsWindowsHelper, BackupRunAndRestoreThroughEveryKindOfFault) {
  std::string conf;
  auto job = [&](const fakes::FaultTarget& target, const std::string& row, Tally& tally) -> Job {
    auto config = ConfigOf(target);
    auto s3 = bmr::AsObject(config["providerConfig"]);
    EXPECT_TRUE(s3.has_value()) << target.targetConfig.text;
    if (!s3) return {};
    auto setting = [&](const char* key) { return bmr::FirstString(*s3, {key}); };
    conf = path::Native::Join(dir_, "config-" + row);
    WriteFile(path::Native::Join(conf, "agent.yaml"),
              "backup_enabled: true\nbackup_paths: ['" + src_ +
                  "']\nbackup_provider: s3\nbackup_s3_bucket: " + setting("bucketName") +
                  "\nbackup_s3_region: " + setting("region") + "\nbackup_s3_access_key: " + setting("accessKeyId") +
                  "\nbackup_s3_secret_key: " + setting("secretAccessKey") + "\n");
    setenv("AWS_ENDPOINT_URL_S3", setting("endpoint").c_str(), 1);
    auto run = RunSim({"backup_run"}, conf);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text << str::Join(run.helper_log, "\n");
    auto [retries, kinds] = RetriesLogged(run);
    tally = {retries, kinds};
    auto view = Answer<JobView>(run, 0);
    return {view.Status, view.FilesBackedUp, view.Snapshot};
  };
  auto restore = [&](const std::string& id, const std::string& into, Tally& tally) {
    auto run =
        RunSim({R"(backup_restore={"snapshotId":")" + id + R"(","targetPath":)" + json::Encode(into) + "}"}, conf);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text << str::Join(run.helper_log, "\n");
    tally.retries = RetriesLogged(run).first;
    auto result = Answer<backup::RestoreResult>(run, 0);
    EXPECT_EQ(result.status, "completed") << json::Encode(result);
    EXPECT_EQ(result.filesRestored, 13);
  };
  RunTable("s3 (helper)", "fault table under Wine, through the helper", job, restore);
  unsetenv("AWS_ENDPOINT_URL_S3");
}

INSTANTIATE_TEST_SUITE_P(S3, TransferFaultsWindowsHelper, ::testing::Values("s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kb::e2e
