// Backup jobs as an agent lives through them: several jobs in one helper
// session with retention, a storage that refuses an upload, a log written to
// while it is read, names that collide or run long, and answers too large for
// one message. Everything goes through agent-sim and the real helper.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "backup/snapshot.h"
#include "backup/verify.h"
#include "core/os/fs.h"
#include "core/text/json_record.h"
#include "e2e_records.h"
#include "ipc/conn.h"
#include "ipc/messages.h"
#include "s3_fake.h"
#include "sim_run.h"

namespace kb::e2e {
namespace {

using fakes::S3Fake;

// The parts of a job record these tests read; Error is {} or null.
struct Job {
  std::string Status;
  int FilesBackedUp = 0;
  int FilesFailed = -1;
  json::RawJson Error;
  std::optional<backup::Snapshot> Snapshot;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("Status", &Job::Status), json::F("FilesBackedUp", &Job::FilesBackedUp),
                           json::F("FilesFailed", &Job::FilesFailed), json::F("Error", &Job::Error),
                           json::F("Snapshot", &Job::Snapshot));
  }
};

class JobSequenceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("job-sequence-e2e-*");
    src_ = dir_ + "/src";
  }
  void TearDown() override { static_cast<void>(fs::RemoveAll(dir_)); }  // best effort: the test's scratch folder

  // agent.yaml for the local storage folder, or for the S3 fake.
  void Configure(int retention, const S3Fake* s3) {
    std::string yaml =
        "backup_enabled: true\nbackup_paths: [" + src_ + "]\nbackup_retention: " + std::to_string(retention) + "\n";
    if (s3) {
      yaml +=
          "backup_provider: s3\nbackup_s3_bucket: kb\nbackup_s3_region: us-east-1\n"
          "backup_s3_access_key: K\nbackup_s3_secret_key: S\n";
      setenv("AWS_ENDPOINT_URL_S3", s3->URL().c_str(), 1);
      setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    } else {
      yaml += "backup_provider: local\nbackup_local_path: " + dir_ + "/storage\n";
    }
    WriteFile(dir_ + "/config/agent.yaml", yaml);
  }
  SimRun Run(std::vector<std::string> steps) { return RunSim(steps, dir_ + "/config"); }

  std::string dir_, src_;
};

// A file whose upload the storage refuses is counted and joined into the
// job's error; the job and its snapshot stand, and the next job stores it.
TEST_F(JobSequenceE2E, ARefusedUploadIsCountedAndRetriedByTheNextJob) {
  S3Fake s3;
  s3.RefuseUpload([](const std::string& key) { return key.ends_with("/refused.txt.gz"); }, 1);
  Configure(0, &s3);
  WriteFile(src_ + "/a.txt", "a");
  WriteFile(src_ + "/refused.txt", "r");
  WriteFile(src_ + "/sub/b.txt", "b");
  WriteFile(src_ + "/sub/c.txt", "c");

  auto run = Run({"backup_run", "backup_run"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(s3.Refused(), 1);
  auto first = Answer<Job>(run, 0);
  EXPECT_EQ(first.Status, "completed");
  EXPECT_EQ(first.FilesBackedUp, 3);
  EXPECT_EQ(first.FilesFailed, 1);
  EXPECT_EQ(first.Error.text, "{}");
  ASSERT_TRUE(first.Snapshot);
  EXPECT_EQ(first.Snapshot->files.size(), 3u);
  EXPECT_NE(run.stderr_text.find("agent-sim: backup_run completed: 3 files, 1 failed, "), std::string::npos)
      << run.stderr_text;

  auto second = Answer<Job>(run, 1);
  EXPECT_EQ(second.Status, "completed");
  EXPECT_EQ(second.FilesBackedUp, 1);  // the refused file, nothing else changed
  EXPECT_EQ(second.FilesFailed, 0);
  EXPECT_EQ(second.Error.text, "null");
  ASSERT_TRUE(second.Snapshot);
  ASSERT_EQ(second.Snapshot->files.size(), 1u);
  EXPECT_TRUE(second.Snapshot->files[0].sourcePath.ends_with("/refused.txt"));
}

// Three jobs in one session with retention 2, one file changed before each
// later job, a log appended while the first jobs read it, `x` beside `x.gz`,
// `y` beside a folder `y.gz` and a 240-character name: the newest snapshot,
// restored alone into an empty folder, gives back the whole tree, and every
// kept one verifies. A restarted helper with nothing changed stores nothing.
// On the S3 fake one upload fails once as well.
TEST_F(JobSequenceE2E, TheNewestSnapshotAloneHoldsTheWholeTree) {
  for (bool with_fault : {false, true}) {
    SCOPED_TRACE(with_fault ? "S3 fake, one upload failing once" : "local storage folder");
    EXPECT_TRUE(fs::RemoveAll(dir_).ok());
    std::unique_ptr<S3Fake> s3;
    if (with_fault) {
      s3 = std::make_unique<S3Fake>();
      s3->RefuseUpload([](const std::string& key) { return key.ends_with("/stable/s2.gz"); }, 1);
    }
    Configure(2, s3.get());
    WriteFile(src_ + "/x", "plain x");
    WriteFile(src_ + "/x.gz", "a file really named x.gz");
    WriteFile(src_ + "/y", "plain y");
    WriteFile(src_ + "/y.gz/inner", "in a folder named like y's key");
    WriteFile(src_ + "/" + std::string(236, 'n') + ".txt", "long name");
    for (const char* f : {"f1", "f2", "f3"}) WriteFile(src_ + "/changing/" + f, std::string(f) + " v1");
    for (const char* f : {"s1", "s2", "s3"}) WriteFile(src_ + "/stable/" + f, std::string(f) + " never changes");
    WriteFile(src_ + "/app.log", "start\n");

    // The log grows until the step before the last job says stop; the thread then acknowledges.
    const std::string stop = dir_ + "/stop-log", stopped = dir_ + "/log-stopped";
    std::atomic<bool> quit{false};
    std::thread logger([&] {
      std::ofstream log(src_ + "/app.log", std::ios::app);
      for (int i = 0; !quit && !std::filesystem::exists(stop); ++i) {
        log << "line " << i << " of the application log\n" << std::flush;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      log.close();
      WriteFile(stopped, "");
    });
    auto run = Run({"backup_run", "@exec=echo v2 > " + src_ + "/changing/f1", "backup_run",
                    "@exec=touch " + stop + "; while [ ! -e " + stopped + " ]; do sleep 0.01; done; echo v2 > " + src_ +
                        "/changing/f2",
                    "backup_run", "backup_list"});
    quit = true;
    logger.join();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    for (size_t i = 0; i < 3; ++i) {
      auto job = Answer<Job>(run, i);
      EXPECT_EQ(job.Status, "completed") << i;
      EXPECT_EQ(job.FilesFailed, with_fault && i == 0 ? 1 : 0) << i;
    }
    auto kept = Answer<std::vector<backup::Snapshot>>(run, 3);
    ASSERT_EQ(kept.size(), 2u);

    std::string target = dir_ + "/restored";
    std::vector<std::string> steps = {
        "backup_run", R"(backup_restore={"snapshotId":")" + kept.back().id + R"(","targetPath":")" + target + R"("})"};
    for (const auto& s : kept) steps.push_back(R"(backup_verify={"snapshotId":")" + s.id + R"("})");
    auto restore = Run(steps);  // a new helper session
    ASSERT_EQ(restore.exit_code, 0) << restore.stderr_text;
    EXPECT_EQ(Answer<Job>(restore, 0).Status, "skipped") << "the restarted helper stored the tree again";
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(Answer<backup::VerifyResult>(restore, 2 + i).status, "passed") << i;
    }
    auto want = Tree(src_);
    EXPECT_EQ(Tree(target + src_), want);
    EXPECT_GT(want["app.log"].size(), std::string("start\n").size());
  }
}

// A job of more files than one message can list answers success: the record
// goes without its file lists, says so, and keeps counts and identifiers. The
// count is a setting (KB_E2E_MANY_FILES); long paths make the default of
// 3,000 files exceed the frame.
TEST_F(JobSequenceE2E, AnAnswerTooLargeForOneMessageLeavesTheFileListsOut) {
  const char* setting = std::getenv("KB_E2E_MANY_FILES");
  const int count = setting ? std::atoi(setting) : 3000;
  Configure(0, nullptr);
  // Ten folders of 250 characters: each entry lists about 5,800 bytes of paths.
  std::string deep = src_;
  for (char c = 'a'; c < 'k'; ++c) deep += "/" + std::string(250, c);
  std::filesystem::create_directories(deep);
  for (int i = 0; i < count; ++i) {
    std::ofstream(deep + "/" + std::to_string(i) + std::string(240, 'f')) << i;
  }
  auto run = RunSim({"--timeout", "600", "backup_run", "backup_list"}, dir_ + "/config");
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

  auto r = Result(run, 0);
  EXPECT_TRUE(r.Success) << r.Stderr;
  EXPECT_TRUE(r.ListsOmitted);
  EXPECT_LE(run.results[0].size(), ipc::kMaxFrameSize);
  auto job = Answer<Job>(run, 0);
  EXPECT_EQ(job.Status, "completed");
  EXPECT_EQ(job.FilesBackedUp, count);
  EXPECT_EQ(job.FilesFailed, 0);
  ASSERT_TRUE(job.Snapshot);
  EXPECT_FALSE(job.Snapshot->id.empty());
  EXPECT_GT(job.Snapshot->size, 0);
  EXPECT_TRUE(job.Snapshot->files.empty());
  EXPECT_EQ(r.Stdout.find("\"files\""), std::string::npos);
  EXPECT_NE(run.stderr_text.find("lists left out of the answer"), std::string::npos);

  auto listed = Result(run, 1);
  EXPECT_TRUE(listed.Success) << listed.Stderr;
  EXPECT_TRUE(listed.ListsOmitted);
  auto snaps = Answer<std::vector<backup::Snapshot>>(run, 1);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].id, job.Snapshot->id);
}

}  // namespace
}  // namespace kb::e2e
