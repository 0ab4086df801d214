/*
 * Checks token selection and override parsing directly, then sends bmr_recover payloads through
 * ExecuteCommand with the recovery itself replaced. The replacement works because
 * bmr::RunRecoveryWithTokenContext is an assignable variable; it is shared by the whole process,
 * so the fixture saves it before each test and puts it back afterwards. The last test runs two
 * commands at once, which meet only in the fixture's canceller.
 */
#include "app/bmr_command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/command_env.h"
#include "app/handlers.h"
#include "bmr/recovery.h"
#include "core/os/system.h"

namespace kb::app {
namespace {

TEST(ParseTargetPathOverrides, Values) {
  using M = std::map<std::string, std::string>;
  // "C:\\a" comes twice and the later E:\c wins; blank entries vanish, and a comma is plain path
  // text, not a separator.
  auto ok = ParseTargetPathOverrides({" C:\\a = D:\\b ", "", "  ", "x=y=z", "C:\\a=E:\\c", "/p,q=/r,s"});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, (M{{"C:\\a", "E:\\c"}, {"x", "y=z"}, {"/p,q", "/r,s"}}));
  EXPECT_TRUE(ParseTargetPathOverrides({}).value().empty());
  // In turn: no separator, no source, no target, neither side. The message quotes the trimmed
  // text, so " nope " is reported as "nope".
  for (const char* bad : {" nope ", "=x", "x= ", " = "}) {
    auto r = ParseTargetPathOverrides({bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(),
              "invalid --target-path value \"" + std::string(str::TrimSpace(bad)) + "\", expected source=target");
  }
}

// Where the token comes from: standard input, then the flag, then the
// variable, which is gone from the environment afterwards whatever won.
TEST(RecoveryToken, Sources) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* flag;
    bool from_stdin;
    const char* input;
    const char* want;  // empty: refused
  } cases[] = {
      {"  env-token \n", "", false, "", "env-token"},
      {nullptr, "flag-token", false, "", "flag-token"},
      {"env-token", "flag-token", false, "", "flag-token"},
      {"env-token", "", true, " stdin-token\r\nsecond line\n", "stdin-token"},
      {nullptr, "", true, "", ""},
      {"", "  ", false, "", ""},
  };
  // The environment belongs to the process, so each case sets or clears the variable itself and
  // does not depend on the one before.
  for (const auto& c : cases) {
    if (c.env)
      setenv(kRecoveryTokenEnv, c.env, 1);
    else
      unsetenv(kRecoveryTokenEnv);
    BMRRecoverFlags flags{.token = c.flag, .tokenStdin = c.from_stdin};
    std::istringstream in(c.input);
    auto token = RecoveryToken(flags, in);
    if (*c.want) {
      ASSERT_TRUE(token) << token.error().Message();
      EXPECT_EQ(*token, c.want);
    } else {
      ASSERT_FALSE(token) << *token;
      EXPECT_EQ(token.error().Message(),
                "a recovery token is required: set KAVRIN_BMR_TOKEN, or pass --token-stdin or --token");
    }
    // Holds for refused cases as well, since the removal comes before the token is checked.
    EXPECT_FALSE(sys::HasEnv(kRecoveryTokenEnv)) << c.want;
  }
}

// The command with the run replaced: what the handler passes and answers.
struct BMRCommand : ::testing::Test {
  void SetUp() override { saved = bmr::RunRecoveryWithTokenContext; }
  void TearDown() override { bmr::RunRecoveryWithTokenContext = saved; }
  // `payload` is kept as a view, so its text must live until ExecuteCommand returns.
  ipc::BackupCommandResult Run(std::string_view payload) {
    CommandEnv env;
    env.commandType = "bmr_recover";
    env.payload = payload;
    env.canceller = &canceller;
    return ExecuteCommand(env);  // no backup manager
  }
  bmr::RunWithTokenFunc saved;
  ActiveCommandCanceller canceller;
};

TEST_F(BMRCommand, PayloadAndResult) {
  bmr::RecoveryConfig seen;
  bmr::RunRecoveryWithTokenContext = [&](const Context&, const bmr::RecoveryConfig& cfg) {
    // Copied out because the config is inspected after the handler has returned; the next Run
    // overwrites it.
    seen = cfg;
    if (str::TrimSpace(cfg.ServerURL).empty())
      return bmr::RecoveryOutcome{{}, Error::New("bmr: serverUrl is required")};
    bmr::RecoveryResult r{.Status = "failed", .Error = "file restore errors: bmr: all 1 files failed to restore"};
    return bmr::RecoveryOutcome{r, Error()};
  };
  auto r = Run(R"({"recoveryToken":"t","serverUrl":"http://127.0.0.1:9","targetPaths":{"/a":"/b"}})");
  EXPECT_TRUE(r.Success) << r.Stderr;  // a failed run is still a result
  EXPECT_EQ(
      r.Stdout,
      R"({"status":"failed","filesRestored":0,"bytesRestored":0,"stateApplied":false,)"
      R"("driversInjected":0,"validated":false,"error":"file restore errors: bmr: all 1 files failed to restore"})");
  EXPECT_EQ(seen.TargetPaths.at("/a"), "/b");

  // A blank URL passes the handler and is refused by the run, while a missing one is refused by
  // the handler, hence the two messages.
  EXPECT_EQ(Run(R"({"recoveryToken":"t","serverUrl":"   "})").Stderr, "bmr: serverUrl is required");
  EXPECT_EQ(Run(R"({"recoveryToken":"t"})").Stderr, "bmr recovery requires recoveryToken and serverUrl");
  // A null payload reads as a request with no fields set.
  EXPECT_EQ(Run("null").Stderr, "bmr recovery requires recoveryToken and serverUrl");
  EXPECT_EQ(Run(R"({"recoveryToken":5})").Stderr,
            "invalid BMR config: json: cannot unmarshal number into field recoveryToken of type string");
}

TEST_F(BMRCommand, BackupStopCancelsItWithoutAManager) {
  bmr::RunRecoveryWithTokenContext = [](const Context& ctx, const bmr::RecoveryConfig&) {
    // Returns early once the context is cancelled; the 30 seconds keep a failed cancellation from
    // hanging the test forever.
    ctx.WaitFor(std::chrono::seconds(30));
    return bmr::RecoveryOutcome{bmr::RecoveryResult{}, ctx.Err()};
  };
  ipc::BackupCommandResult result;
  std::thread t([&] { result = Run(R"({"recoveryToken":"t","serverUrl":"http://127.0.0.1:9"})"); });
  ipc::BackupCommandResult stop;
  // The stop may come before the other thread has registered its command, and then it finds
  // nothing to cancel. It is repeated up to 500 times, 10 ms apart, for about 5 seconds in all.
  for (int i = 0; i < 500 && !stop.Stdout.ends_with("true}"); ++i) {
    CommandEnv env;
    env.commandType = "backup_stop";
    env.canceller = &canceller;
    stop = ExecuteCommand(env);
    if (!stop.Stdout.ends_with("true}")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // `result` is written by the thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(stop.Stdout, R"({"stopped":true})");
  EXPECT_FALSE(result.Success);
  EXPECT_EQ(result.Stderr, "context canceled");
}

}  // namespace
}  // namespace kb::app
