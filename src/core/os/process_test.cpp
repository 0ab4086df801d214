/*
 * Runs small shell scripts as real processes to check what Run, Start and LookPath do with output,
 * exit codes, environment, input and cancellation. Tool writes each script into a fresh folder
 * that SetUp puts first on PATH, and TearDown restores PATH and removes the folder. PATH, the
 * other variables and the current folder belong to the whole process, so these tests must not run
 * side by side in one process. They need a POSIX system with /bin/sh.
 */
#include "core/os/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/os/fs.h"

namespace kb::proc {
namespace {

using namespace std::chrono_literals;

// Fake tools: small shell scripts in a temporary folder put first on PATH.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MkdirTemp("", "kb-proc-*");
    ASSERT_TRUE(d) << d.error().Message();
    dir_ = *d;
    const char* p = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer getenv gave.
    old_path_ = p ? p : "";
    setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    static_cast<void>(fs::RemoveAll(dir_));  // best effort: the test's scratch folder
  }
  std::string Tool(const std::string& name, const std::string& body) {
    std::string p = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string dir_, old_path_;
};

TEST_F(ProcessTest, CapturesOutputSeparatelyOrCombined) {
  // printf repeats its format for each argument, so the bars show where each one ends: "a b" stays
  // whole, "$HOME;x" is not expanded and the empty argument still arrives.
  Tool("kbfake-echo", R"(printf '%s|' "$@"; echo; echo "to stderr" >&2)");
  Output out;
  auto err = proc::Run(Context::Background(), "kbfake-echo", {"a b", "$HOME;x", ""}, {}, out);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.output, "a b|$HOME;x||\n");
  EXPECT_EQ(out.error_output, "to stderr\n");

  Options combined;
  combined.combine_output = true;
  // `out` still holds the first run's text, so the empty error_output below also shows that Run
  // clears it.
  err = proc::Run(Context::Background(), "kbfake-echo", {"x"}, combined, out);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(out.output, "x|\nto stderr\n");
  EXPECT_EQ(out.error_output, "");
}

TEST_F(ProcessTest, ExitCodeError) {
  Tool("kbfake-fail", "echo partial; echo oops >&2; exit 3");
  Output out;
  auto err = proc::Run(Context::Background(), "kbfake-fail", {}, {}, out);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "kbfake-fail: exit code 3");
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.output, "partial\n");
  EXPECT_EQ(out.error_output, "oops\n");
}

TEST_F(ProcessTest, CouldNotStart) {
  Output out;
  auto err = proc::Run(Context::Background(), "kbfake-missing", {}, {}, out);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().rfind("could not start kbfake-missing: ", 0), 0u) << err.Message();

  // This file exists but has no execute permission, a different cause from a name that is not
  // found.
  std::string not_exec = dir_ + "/kbfake-noexec";
  std::ofstream(not_exec) << "#!/bin/sh\n";
  err = proc::Run(Context::Background(), not_exec, {}, {}, out);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().rfind("could not start " + not_exec + ": ", 0), 0u) << err.Message();

  auto started = Start("kbfake-missing", {}, {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message().rfind("could not start kbfake-missing: ", 0), 0u);
}

// A tool in the current folder is never found through an empty or relative
// entry of PATH: whoever can write there would have it run with our rights.
TEST_F(ProcessTest, RelativePathEntriesAreSkipped) {
  Tool("kbfake-here", "echo planted");
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  for (const std::string& path : {std::string(":/nonexistent"), std::string("."), std::string("./")}) {
    setenv("PATH", path.c_str(), 1);
    auto found = LookPath("kbfake-here");
    EXPECT_FALSE(found) << path << " gave " << *found;
  }
  std::filesystem::current_path(old_cwd);
  setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  // Finding the tool once PATH is restored proves that the misses above came from the skipped
  // entries, not from a broken script.
  EXPECT_EQ(*LookPath("kbfake-here"), dir_ + "/kbfake-here");
}

TEST_F(ProcessTest, FullPathEnvAndDir) {
  std::string tool = Tool("kbfake-env", R"x(echo "$KB_SET|${KB_GONE-unset}|$(pwd)")x");
  // Set in the parent first, so that "unset" in the output can only come from env_unset; the
  // shell's "-" form prints it for a missing variable, not for an empty one.
  setenv("KB_GONE", "present", 1);
  Options opts;
  opts.env_set["KB_SET"] = "v=1";
  opts.env_unset = {"KB_GONE"};
  opts.dir = dir_;
  Output out;
  auto err = proc::Run(Context::Background(), tool, {}, opts, out);
  unsetenv("KB_GONE");
  ASSERT_TRUE(err.ok()) << err.Message();
  char real[4096];
  // pwd may print the resolved path when the temporary folder lies behind a link, so the expected
  // text is resolved too.
  ASSERT_NE(::realpath(dir_.c_str(), real), nullptr);
  EXPECT_EQ(out.output, "v=1|unset|" + std::string(real) + "\n");
}

TEST_F(ProcessTest, StdinData) {
  Tool("kbfake-cat", "cat; echo; cat </dev/null");
  Options opts;
  // More than a pipe usually holds: Run has to read output while it still writes input, or both
  // sides would block.
  opts.stdin_data = std::string(300000, 'x') + "end";
  Output out;
  auto err = proc::Run(Context::Background(), "kbfake-cat", {}, opts, out);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(out.output, *opts.stdin_data + "\n");

  // Present but empty is not the same as absent: the tool must see the end of its input at once,
  // leaving only the newline from echo.
  opts.stdin_data = "";
  err = proc::Run(Context::Background(), "kbfake-cat", {}, opts, out);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(out.output, "\n");
}

TEST_F(ProcessTest, ToolIgnoringStdinDoesNotKillCaller) {
  // The tool exits without reading: writing the rest of the input must fail
  // quietly instead of raising SIGPIPE in this process.
  Tool("kbfake-deaf", "exit 0");
  Options opts;
  opts.stdin_data = std::string(4 << 20, 'x');
  Output out;
  auto err = proc::Run(Context::Background(), "kbfake-deaf", {}, opts, out);
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(out.exit_code, 0);
}

TEST_F(ProcessTest, CancellationKillsChild) {
  // exec puts sleep in the shell's own process, so killing the child leaves no sleeper behind.
  Tool("kbfake-sleep", "echo started; exec sleep 60");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  Output out;
  auto start = Clock::now();
  auto err = proc::Run(ctx, "kbfake-sleep", {}, {}, out);
  // Far above the 300 ms timeout and far below the 60 s sleep, so a slow machine passes while a
  // child left to finish does not.
  EXPECT_LT(Clock::now() - start, 30s);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded())) << err.Message();
  EXPECT_EQ(out.exit_code, 128 + SIGKILL);
  EXPECT_EQ(out.output, "started\n");
  cancel();
}

TEST_F(ProcessTest, CancellationReturnsWhileGrandchildHoldsOutput) {
  // The grandchild inherits the output pipe; Run must not wait for it.
  std::string pidfile = dir_ + "/grandchild.pid";
  Tool("kbfake-spawner", "sleep 60 & echo $! > '" + pidfile + "'; wait");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Run blocks this thread, so the cancellation has to come from another one.
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  Output out;
  auto start = Clock::now();
  auto err = proc::Run(ctx, "kbfake-spawner", {}, {}, out);
  auto took = Clock::now() - start;
  // Joined before any ASSERT can return, because destroying a joinable thread ends the program.
  stopper.join();
  int pid = 0;
  std::ifstream(pidfile) >> pid;
  // An unreadable pid file leaves 0, and kill with 0 would signal this whole process group.
  if (pid > 0) ::kill(pid, SIGKILL);
  EXPECT_LT(took, 30s);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
}

TEST_F(ProcessTest, StartAndWait) {
  Tool("kbfake-exit", "exit \"$1\"");
  auto child = Start("kbfake-exit", {"7"}, {});
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_EQ((*child)->Wait(), 7);
  // Wait has already collected the child, so Poll has to answer with the remembered code.
  EXPECT_EQ((*child)->Poll(), 7);
}

}  // namespace
}  // namespace kb::proc
