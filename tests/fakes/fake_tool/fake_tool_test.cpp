// The fake tool answers through the real process runner as the tests that
// use it expect: rules in order, counted rules, files written, calls recorded.
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/os/fs.h"
#include "core/os/process.h"
#include "fake_tools.h"

namespace kb::testing {
namespace {

// Runs a tool by its bare name through the real runner. The returned Error is dropped because
// callers judge a run by the exit code and texts in the Output, including runs meant to fail.
proc::Output RunTool(const std::string& name, const std::vector<std::string>& args,
                     std::optional<std::string> input = std::nullopt) {
  proc::Options opts;
  opts.stdin_data = std::move(input);
  proc::Output out;
  (void)proc::Run(Context::Background(), name, args, opts, out);
  return out;
}

TEST(FakeTool, AnswersByTheFirstMatchingRuleAndRecordsEveryCall) {
  // Listed as "sc.exe" but matched, run and recorded as "sc" below.
  FakeTools tools({"reg", "sc.exe"});
  tools.AddRule({{"tool", "reg"}, {"argsPrefix", {"query", "HKLM\\Software"}}, {"stdout", "found\r\n"}});
  // The pattern is tried on the arguments joined by spaces: "export HKLM\SAM C:\x y\sam.reg /y"
  // starts with "export " and ends in " /y".
  tools.AddRule({{"tool", "reg"}, {"regex", "^export .* /y$"}, {"stderr", "denied"}, {"exit", 5}});
  tools.AddRule({{"tool", "sc"}, {"contains", {"state=", "all"}}, {"stdout", "SERVICE_NAME: x"}});

  struct Case {
    std::string tool;
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {"reg", {"query", "HKLM\\Software", "/s"}, 0, "found\r\n", ""},
      {"reg", {"export", "HKLM\\SAM", "C:\\x y\\sam.reg", "/y"}, 5, "", "denied"},
      {"sc", {"query", "state=", "all"}, 0, "SERVICE_NAME: x", ""},
      {"reg", {"delete", "HKLM\\x"}, 99, "", "fake-tool: no rule for reg delete HKLM\\x\n"},
  };
  for (const auto& c : cases) {
    auto out = RunTool(c.tool, c.args);
    EXPECT_EQ(out.exit_code, c.exit_code) << c.tool << " " << c.args[0];
    EXPECT_EQ(out.output, c.out);
    EXPECT_EQ(out.error_output, c.err);
  }
  // The call that matched no rule and exited with 99 is recorded too, which makes four.
  auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 4u);
  // The path with a space arrives as one argument, so the quoting on the way to the tool kept it
  // whole.
  EXPECT_EQ(calls[1].args[2], "C:\\x y\\sam.reg");
  EXPECT_EQ(tools.CallsOf("sc").size(), 1u);
}

TEST(FakeTool, CountedRulesWrittenFilesStdinAndNonAsciiArguments) {
  FakeTools tools({"sqlcmd"});
  auto target = tools.PathOf("out") + "/Grüße.bak";
  // This rule has no argument condition, so it takes the first call whatever its arguments are.
  // Once used up it is passed over, and the same command line then reaches the "-o" rule.
  tools.AddRule({{"tool", "sqlcmd"}, {"times", 1}, {"stderr", "transient"}, {"exit", 1}});
  // writeArg is a zero-based index: in {"-o", target} argument 1 is the target, and the tool
  // writes "BAK" there.
  tools.AddRule({{"tool", "sqlcmd"}, {"argsPrefix", {"-o"}}, {"writeArg", 1}, {"content", "BAK"}});
  tools.AddRule({{"tool", "sqlcmd"}, {"readStdin", true}, {"stdout", "ok"}});

  EXPECT_EQ(RunTool("sqlcmd", {"-o", target}).exit_code, 1);  // the counted rule, once
  EXPECT_EQ(RunTool("sqlcmd", {"-o", target}).exit_code, 0);
  EXPECT_EQ(fs::ReadFile(target).value_or(""), "BAK");
  // "-Q" does not fit the "-o" prefix, so the third rule answers; it reads stdin, which lets the
  // record hold the input text checked below.
  EXPECT_EQ(RunTool("sqlcmd", {"-Q", "SELECT N'Grüße'"}, "input text").output, "ok");

  auto calls = tools.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].args[1], target);
  EXPECT_EQ(calls[2].args[1], "SELECT N'Grüße'");
  EXPECT_EQ(calls[2].stdin_data, "input text");
}

// A tool that prints without end is ended at the run's output limit; the
// helper never holds more than that in memory.
TEST(FakeTool, AFloodOfOutputEndsTheRunAtTheLimit) {
  FakeTools tools({"powershell"});
  // The flood is 64 MiB against a limit of 1 MiB, so the run cannot end normally before the limit
  // is passed.
  tools.AddRule({{"tool", "powershell"}, {"floodBytes", 64LL << 20}, {"stdout", "[{"}});
  // The limit has to hold both with separate streams and with stderr merged into stdout.
  for (bool combined : {false, true}) {
    proc::Options opts;
    opts.combine_output = combined;
    opts.max_output = 1 << 20;
    proc::Output out;
    Error err = proc::Run(Context::Background(), "powershell", {"-Command", "Get-VM"}, opts, out);
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(Is(err, proc::ErrOutputTooLarge()));
    EXPECT_EQ(err.Message(), "powershell: output too large (more than 1048576 bytes)");
    // The limit covers both streams together, and the output up to it is kept: exactly 1048576
    // bytes, not one more from the last read.
    EXPECT_EQ(out.output.size() + out.error_output.size(), size_t{1} << 20);
  }
}

}  // namespace
}  // namespace kb::testing
