// File backups through agent-sim and the real helper on local folder storage.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "backup/restore.h"
#include "backup/snapshot.h"
#include "backup/verify.h"
#include "core/os/fs.h"
#include "core/text/json_record.h"
#include "e2e_records.h"
#include "ipc/messages.h"
#include "sim_run.h"

namespace kb::e2e {
namespace {

class BackupE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("backup-e2e-*");
    sample_ = dir_ + "/sample";
    WriteFile(sample_ + "/a.txt", "alpha\n");
    WriteFile(sample_ + "/docs/b.txt", std::string(100000, 'b'));
    WriteFile(sample_ + "/docs/deep/c.bin", std::string("\0\1\2\3", 4));
    WriteFile(sample_ + "/empty.txt", "");
    Configure("");
  }
  void TearDown() override { static_cast<void>(fs::RemoveAll(dir_)); }  // best effort: the test's scratch folder

  void Configure(const std::string& extra) {
    WriteFile(dir_ + "/config/agent.yaml", "backup_enabled: true\nbackup_paths: [" + sample_ +
                                               "]\nbackup_provider: local\nbackup_local_path: " + dir_ +
                                               "/storage\nbackup_retention: 3\n" + extra);
  }
  SimRun Run(const std::vector<std::string>& steps) { return RunSim(steps, dir_ + "/config"); }

  template <class T>
  static T Stdout(const ipc::BackupCommandResult& r) {
    T v;
    EXPECT_TRUE(json::Decode(r.Stdout, v).ok()) << r.Stdout << r.Stderr;
    return v;
  }

  std::string dir_, sample_;
};

TEST_F(BackupE2E, BackupIncrementalListRestoreVerifyAndCleanUp) {
  auto run = Run({"backup_run", "@exec=echo changed >> " + sample_ + "/a.txt; echo new > " + sample_ + "/new.txt",
                  "backup_run", "backup_list"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  auto first = Stdout<JobView>(Result(run, 0));
  auto second = Stdout<JobView>(Result(run, 1));
  EXPECT_EQ(first.Status, "completed");
  EXPECT_EQ(first.FilesBackedUp, 4);
  ASSERT_TRUE(first.Snapshot && second.Snapshot);
  EXPECT_EQ(second.FilesBackedUp, 2);  // only the changed and the new file
  auto listed = Stdout<std::vector<backup::Snapshot>>(Result(run, 2));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, first.Snapshot->id);  // oldest first

  // Each snapshot restored in turn into one folder gives back the current tree, with progress on the way.
  std::string target = dir_ + "/restored";
  auto restore =
      Run({"backup_restore={\"snapshotId\":\"" + first.Snapshot->id + "\",\"targetPath\":\"" + target + "\"}",
           "backup_restore={\"snapshotId\":\"" + second.Snapshot->id + "\",\"targetPath\":\"" + target + "\"}"});
  ASSERT_EQ(restore.exit_code, 0) << restore.stderr_text;
  EXPECT_EQ(Stdout<backup::RestoreResult>(Result(restore, 0)).status, "completed");
  EXPECT_EQ(Tree(target + sample_), Tree(sample_));
  int progress = 0;
  for (const auto& line : restore.trace)
    if (line.find("\"type\":\"backup_progress\"") != std::string::npos) {
      ++progress;
      EXPECT_NE(line.find("\"id\":\"\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"commandId\":\"cmd-"), std::string::npos) << line;
    }
  // "starting" and one per file, for each restore; the second snapshot is a
  // whole restore point: the two files it stored and the three it carries.
  EXPECT_EQ(progress, 1 + 4 + 1 + 5);

  auto check = Run({"backup_verify={\"snapshotId\":\"" + first.Snapshot->id + "\"}",
                    "backup_test_restore={\"snapshotId\":\"" + first.Snapshot->id + "\"}"});
  ASSERT_EQ(check.exit_code, 0) << check.stderr_text;
  auto verify = Stdout<backup::VerifyResult>(Result(check, 0));
  EXPECT_EQ(verify.status, "passed");
  EXPECT_EQ(verify.filesVerified, 4);
  auto test = Stdout<backup::TestRestoreResult>(Result(check, 1));
  EXPECT_EQ(test.status, "passed");
}

TEST_F(BackupE2E, RefusalsAndBadPayloads) {
  struct Case {
    std::string step, want_stderr;
  };
  const Case cases[] = {
      {R"(backup_run={"storageEncryption":{"required":true,"mode":"s3-sse-s3"}})",
       "backup storage encryption is required but the configured provider cannot enforce it"},
      {R"(backup_run={"storageEncryption":"yes"})",
       "invalid backup encryption payload: json: cannot unmarshal string into field storageEncryption of type "
       "object"},
      {R"(backup_restore={"snapshotId":5})",
       "invalid restore payload: json: cannot unmarshal number into field snapshotId of type string"},
      {R"(backup_verify=[1])", "invalid verify payload: json: cannot unmarshal array into value of type object"},
      {R"(backup_test_restore="x")",
       "invalid test restore payload: json: cannot unmarshal string into value of type object"},
      {R"(backup_cleanup={"restorePath":1})",
       "invalid cleanup payload: json: cannot unmarshal number into field restorePath of type string"},
  };
  std::vector<std::string> steps;
  for (const auto& c : cases) steps.push_back(c.step);
  steps.push_back("backup_list");
  auto run = Run(steps);
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = Result(run, i);
    EXPECT_FALSE(r.Success) << cases[i].step;
    EXPECT_EQ(r.Stderr, cases[i].want_stderr) << cases[i].step;
  }
  // Nothing was stored: the list is null.
  auto list = Result(run, std::size(cases));
  EXPECT_TRUE(list.Success);
  EXPECT_EQ(list.Stdout, "null");
}

TEST_F(BackupE2E, SecondRunWhileOneRunsAndStopDuringARun) {
  // A file large enough that the job is still uploading when the next commands arrive.
  // Incompressible, so that compressing it takes a while.
  std::string big(96 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i + 8 <= big.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&big[i], &x, 8);
  }
  WriteFile(sample_ + "/big.bin", big);
  auto run = Run({"--parallel", "backup_run", "@sleep=150", "backup_run", "@sleep=100", "backup_stop"});
  ASSERT_EQ(run.results.size(), 3u) << run.stderr_text;
  std::map<std::string, ipc::BackupCommandResult> by_id;
  for (size_t i = 0; i < 3; ++i) {
    auto r = Result(run, i);
    by_id[r.CommandID] = r;
  }
  EXPECT_EQ(by_id["cmd-3"].Stderr, "backup already running");
  EXPECT_EQ(by_id["cmd-5"].Stdout, "{\"stopped\":true}");
  EXPECT_EQ(by_id["cmd-1"].Stderr, "backup stopped");
  // The stopped job left no partial snapshot behind.
  EXPECT_TRUE(Tree(dir_ + "/storage").empty());
}

// Backup progress is sent only when the payload asks for it (agent-sim asks
// by default): phases in order, counts reaching the totals, then the job's
// status; the result itself is the same record as without.
TEST_F(BackupE2E, BackupProgressOnlyWhenAskedFor) {
  auto run = Run({"backup_run", "@exec=echo new > " + sample_ + "/new.txt",
                  R"(@request={"commandId":"plain","commandType":"backup_run","payload":{}})"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  auto job = Stdout<JobView>(Result(run, 0));
  EXPECT_EQ(job.Status, "completed");
  EXPECT_EQ(job.FilesBackedUp, 4);
  EXPECT_EQ(Stdout<JobView>(Result(run, 1)).FilesBackedUp, 1);

  std::vector<ipc::BackupProgress> seen;
  for (const auto& line : run.trace) {
    if (line.find(R"("type":"backup_progress")") == std::string::npos) continue;
    auto at = line.find(R"("payload":)");
    ipc::BackupProgress p;
    ASSERT_TRUE(json::Decode(line.substr(at + 10, line.size() - at - 11), p).ok()) << line;
    EXPECT_EQ(p.CommandID, "cmd-1") << line;  // none for the command that did not ask
    seen.push_back(p);
  }
  ASSERT_GE(seen.size(), 3u);
  const int64_t bytes = 6 + 100000 + 4;
  EXPECT_EQ(seen.front().Phase, "scanning");
  EXPECT_EQ(seen.front().Current, 1);
  size_t first_upload = 0;
  while (first_upload < seen.size() && seen[first_upload].Phase == "scanning") ++first_upload;
  for (size_t i = first_upload; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].Phase, "uploading");
    EXPECT_EQ(seen[i].Total, 4);
    EXPECT_EQ(seen[i].BytesTotal, bytes);
    if (i > first_upload) {
      EXPECT_GE(seen[i].Current, seen[i - 1].Current);
    }
  }
  const auto& last_upload = seen[seen.size() - 2];
  EXPECT_EQ(last_upload.Phase, "uploading");
  EXPECT_EQ(last_upload.Current, 4);
  EXPECT_EQ(last_upload.BytesDone, bytes);
  const auto& end = seen.back();
  EXPECT_EQ(end.Phase, "completed");
  EXPECT_EQ(end.Current, 4);
  EXPECT_EQ(end.BytesDone, bytes);
  EXPECT_NE(run.stderr_text.find("agent-sim: backup_run completed: 4 files, 97.7 KiB in "), std::string::npos)
      << run.stderr_text;
}

}  // namespace
}  // namespace kb::e2e
