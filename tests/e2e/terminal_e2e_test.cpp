// What an operator sees in a terminal: agent-sim run under a pseudo-terminal,
// its output replayed on a model screen of 120 columns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/strings.h"
#include "e2e_records.h"
#include "ipc/messages.h"
#include "sim_run.h"

namespace kb::e2e {
namespace {

// The screen left by `out` on a terminal `cols` wide: carriage return, line
// feed, erase to end of line, and wrapping at the right edge.
std::vector<std::string> Screen(const std::string& out, size_t cols) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (size_t i = 0; i < out.size();) {
    if (out.compare(i, 3, "\x1b[K") == 0) {
      std::string& l = lines.back();
      l.resize(std::min(l.size(), col));
      i += 3;
      continue;
    }
    size_t len;
    str::DecodeRune(out, i, len);
    std::string ch = out.substr(i, len);
    i += len;
    if (ch == "\r") {
      col = 0;
    } else if (ch == "\n") {
      lines.emplace_back();
      col = 0;
    } else {
      if (col == cols) {  // the cursor passed the edge: the text goes on below
        lines.emplace_back();
        col = 0;
      }
      std::string& l = lines.back();
      while (l.size() < col) l += ' ';
      if (col == l.size()) {
        l += ch;
      } else {
        l.replace(col, 1, ch);  // ASCII cells are enough here
      }
      ++col;
    }
  }
  return lines;
}

// Runs agent-sim on a 120-column pseudo-terminal; standard output (the JSON
// results) goes to a file, as an operator would redirect it.
std::string RunOnTerminal(const std::vector<std::string>& args, const std::string& results) {
  struct winsize ws{};
  ws.ws_col = 120;
  ws.ws_row = 40;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    int fd = ::open(results.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    std::vector<char*> argv = {const_cast<char*>(KB_AGENT_SIM_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KB_AGENT_SIM_PATH, argv.data());
    ::_exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child and its helper have closed the terminal
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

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
  ASSERT_FALSE(json::Decode(backup.results.at(0), r));
  JobView job;
  ASSERT_FALSE(json::Decode(r.Stdout, job)) << r.Stdout;
  ASSERT_TRUE(job.Snapshot);

  std::string out = RunOnTerminal(
      {"--helper", KB_HELPER_PATH, "--config-dir", dir + "/config", "--helper-log", dir + "/helper.log", "--timeout",
       "60", "backup_restore={\"snapshotId\":\"" + job.Snapshot->id + "\",\"targetPath\":\"" + dir + "/restored\"}"},
      dir + "/results.jsonl");
  auto screen = Screen(out, 120);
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
  fs::RemoveAll(dir);
}

}  // namespace
}  // namespace kb::e2e
