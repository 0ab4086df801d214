// What a restore through agent-sim and the real helper keeps of each file
// besides its content: the modification time and the permission bits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "backup/restore.h"
#include "core/os/fs.h"
#include "e2e_records.h"

namespace kb::e2e {
namespace {

// One file to back up, with the mode it is given and the mode expected after the restore. The two
// differ only where set-id bits are present: 04755 comes back as 0755.
struct Source {
  std::string name;
  mode_t mode;
  struct timespec mtime;
  mode_t restored_mode;
};

class RestoreFidelityE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("restore-fidelity-e2e-*");
    sample_ = dir_ + "/sample";
    WriteFile(dir_ + "/config/agent.yaml", "backup_enabled: true\nbackup_paths: [" + sample_ +
                                               "]\nbackup_provider: local\nbackup_local_path: " + dir_ + "/storage\n");
  }
  void TearDown() override { static_cast<void>(fs::RemoveAll(dir_)); }  // best effort: the test's scratch folder

  SimRun Run(const std::vector<std::string>& steps) { return RunSim(steps, dir_ + "/config"); }
  // The request is joined from plain strings, so id and target must not contain quotes or
  // backslashes. If the answer does not decode, the failure is recorded and the caller still gets
  // a result object.
  backup::RestoreResult Restore(const std::string& id, const std::string& target) {
    auto run = Run({"backup_restore={\"snapshotId\":\"" + id + "\",\"targetPath\":\"" + target + "\"}"});
    backup::RestoreResult r;
    EXPECT_TRUE(json::Decode(Result(run, 0).Stdout, r).ok()) << run.stderr_text;
    return r;
  }

  std::string dir_, sample_;
};

TEST_F(RestoreFidelityE2E, TimesAndModesComeBackWithoutSetIdBits) {
  // The nanosecond values 1 and 999999999 sit at the ends of the range: storing microseconds would
  // turn the first into 0, and rounding up would carry the second into the next second.
  const Source files[] = {
      {"old.txt", 0640, {315532800, 0}, 0640},                   // 1980, whole seconds
      {"keys/id_private", 0600, {1700000000, 123456789}, 0600},  // sub-second
      {"bin/tool", 0755, {1600000000, 999999999}, 0755},
      {"bin/setuid-tool", 04755, {1650000000, 1}, 0755},
      {"bin/setgid-dir-tool", 02750, {1650000001, 500000000}, 0750},
  };
  for (const auto& f : files) {
    std::string p = sample_ + "/" + f.name;
    WriteFile(p, "content of " + f.name);
    // Content, then mode, then times: a later write would move the modification time and can clear
    // set-id bits.
    ASSERT_EQ(::chmod(p.c_str(), f.mode), 0) << p;
    struct timespec times[2] = {f.mtime, f.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  }
  auto run = Run({"backup_run"});
  auto job = JobView();
  ASSERT_TRUE(json::Decode(Result(run, 0).Stdout, job).ok()) << run.stderr_text;
  ASSERT_TRUE(job.Snapshot) << run.stderr_text;
  EXPECT_EQ(job.FilesBackedUp, static_cast<int>(std::size(files)));

  // Files land under the target with their full source path, hence target + sample_. A failed
  // ASSERT leaves only this lambda, so the rest of the test still runs.
  auto check = [&](const std::string& target, bool modes_recorded) {
    for (const auto& f : files) {
      SCOPED_TRACE(target + ": " + f.name);
      std::string got = target + sample_ + "/" + f.name;
      struct stat st;
      ASSERT_EQ(::lstat(got.c_str(), &st), 0);
      EXPECT_EQ(fs::ReadFile(got).value_or("?"), "content of " + f.name);
      EXPECT_EQ(st.st_mtim.tv_sec, f.mtime.tv_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, f.mtime.tv_nsec);
      if (modes_recorded) {
        EXPECT_EQ(st.st_mode & 07777, f.restored_mode);
      }
      // Checked even when modes are not compared: no set-id or sticky bit may appear in either
      // restore.
      EXPECT_EQ(st.st_mode & 07000, 0u);
    }
  };
  auto restored = Restore(job.Snapshot->id, dir_ + "/restored");
  EXPECT_EQ(restored.status, "completed");
  EXPECT_EQ(restored.warnings, std::vector<std::string>{});
  check(dir_ + "/restored", true);

  // The same snapshot under a manifest from before modes were recorded still
  // restores, content and times intact.
  std::string manifest_path = dir_ + "/storage/" + backup::SnapshotManifestKey(job.Snapshot->id);
  auto manifest = fs::ReadFile(manifest_path);
  ASSERT_TRUE(manifest);
  // The manifest keeps the full mode, set-id bit included, so the bit is dropped during the
  // restore. This also proves the pattern below has something to remove.
  ASSERT_NE(manifest->find(R"("mode":"4755")"), std::string::npos) << *manifest;
  // The leading comma goes with the field, so the remaining JSON stays valid.
  std::string old = std::regex_replace(*manifest, std::regex(R"(,"mode":"[0-7]+")"), "");
  ASSERT_TRUE(fs::WriteFileAtomic(manifest_path, old, 0644).ok());
  // A fresh target keeps files from the first restore from satisfying the check.
  auto plain = Restore(job.Snapshot->id, dir_ + "/restored-old");
  EXPECT_EQ(plain.status, "completed");
  check(dir_ + "/restored-old", false);
}

}  // namespace
}  // namespace kb::e2e
