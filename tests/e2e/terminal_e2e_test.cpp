// What an operator sees in a terminal: agent-sim run under a pseudo-terminal,
// its output replayed on a model screen of 120 columns.
#include <gtest/gtest.h>

#include "core/os/fs.h"
#include "core/text/strings.h"
#include "e2e_records.h"
#include "ipc/messages.h"
#include "sim_run.h"
#include "terminal.h"

namespace kb::e2e {
namespace {

// A restore of thousands of files with long paths leaves one progress line
// on the screen, not one per file, and a summary under it.
TEST(TerminalE2E, ARestoreOfThousandsOfFilesKeepsOneProgressLine) {
  std::string dir = TempDir("terminal-e2e-*");
  std::string sample = dir + "/sample/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  for (int i = 0; i < 2000; ++i) WriteFile(sample + "/file-" + std::to_string(i) + ".txt", std::to_string(i));
  WriteFile(dir + "/config/agent.yaml", "backup_enabled: true\nbackup_paths: [" + dir +
                                            "/sample]\nbackup_provider: local\nbackup_local_path: " + dir +
                                            "/storage\n");
  auto backup = RunSim({"--quiet", "backup_run"}, dir + "/config");
  ASSERT_EQ(backup.exit_code, 0) << backup.stderr_text;
  ipc::BackupCommandResult r;
  ASSERT_TRUE(json::Decode(backup.results.at(0), r).ok());
  JobView job;
  ASSERT_TRUE(json::Decode(r.Stdout, job).ok()) << r.Stdout;
  ASSERT_TRUE(job.Snapshot);

  auto run = RunOnTerminal(
      KB_AGENT_SIM_PATH,
      {"--helper", KB_HELPER_PATH, "--config-dir", dir + "/config", "--helper-log", dir + "/helper.log", "--timeout",
       "60", "backup_restore={\"snapshotId\":\"" + job.Snapshot->id + "\",\"targetPath\":\"" + dir + "/restored\"}"},
      dir + "/results.jsonl");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  auto screen = Screen(run.output, 120);
  int progress_lines = 0;
  for (const auto& line : screen) {
    EXPECT_LE(line.size(), 120u) << line;
    if (line.find("restoring ") != std::string::npos && line.starts_with("[")) ++progress_lines;
  }
  EXPECT_EQ(progress_lines, 1) << str::Join(screen, "\n").substr(0, 2000);
  bool summary = false;
  for (const auto& line : screen)
    summary = summary || line.starts_with("agent-sim: backup_restore completed: 2000 files");
  EXPECT_TRUE(summary) << str::Join(screen, "\n").substr(0, 2000);
  EXPECT_TRUE(fs::RemoveAll(dir).ok());
}

}  // namespace
}  // namespace kb::e2e
