// The real helper driven by agent-sim over a Unix socket.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/net/stream.h"
#include "core/os/fs.h"
#include "core/os/process.h"
#include "ipc/conn.h"
#include "sim_run.h"

namespace kb::e2e {
namespace {

// Runs helper processes and judges them by the message trace, the command results, the log and the
// exit codes. Most tests hand RunSim a list of steps and read the SimRun it returns; those for a
// silent agent and for failed start-ups launch the helper directly, because they need an agent
// that never answers or none at all. The AgentSim tests check the simulator itself, some against a
// fake helper whose misbehaviour is chosen through an environment variable set around the run. The
// capabilities text is compared character by character, so its key order matters.
const char* kCaps = R"({"supportsVss":true,"supportsMssql":true,"supportsHyperv":true,"supportsSystemState":true,)"
                    R"("supportsVault":false,"providers":["local","s3","azure","gcs","b2"]})";

TEST(HelperE2E, HandshakeReadyPingCommandsAndShutdown) {
  // Ids count the steps, pings included: "@ping" takes number 1, so no_such_command answers as
  // cmd-2 and backup_stop as cmd-3.
  auto run = RunSim({"@ping", "no_such_command", "backup_stop", "@request={\"commandId\":5}", "@ping"});
  EXPECT_EQ(run.exit_code, 1) << run.stderr_text;  // a command failed, the session did not
  ASSERT_GE(run.trace.size(), 4u);
  EXPECT_TRUE(run.trace[1].starts_with(R"({"dir":"recv","id":"auth","seq":1,"type":"auth_request",)")) << run.trace[1];
  // The helper numbers its own messages in one run: the auth request was 1, so this one must be 2.
  EXPECT_EQ(run.trace[3],
            std::string(R"({"dir":"recv","id":"caps","seq":2,"type":"backup_ready","payload":)") + kCaps + "}");
  ASSERT_EQ(run.results.size(), 3u) << run.stdout_text;
  // No configuration is given to this run, so even an unknown command gets the "not configured"
  // answer.
  EXPECT_NE(run.results[0].find(
                R"("commandId":"cmd-2","success":false,"stdout":"","stderr":"backup not configured on this device")"),
            std::string::npos)
      << run.results[0];
  // backup_stop runs without a backup manager too, so a running bmr_recover can be stopped.
  EXPECT_NE(run.results[1].find(R"("commandId":"cmd-3","success":true,"stdout":"{\"stopped\":false}","stderr":"")"),
            std::string::npos)
      << run.results[1];
  // A numeric commandId does not decode as a string, so the answer carries an empty id. The
  // session survives it and goes on to the last ping.
  EXPECT_NE(run.results[2].find(R"({"commandId":"","success":false,"stdout":"","stderr":"invalid request payload: )"),
            std::string::npos)
      << run.results[2];
  ASSERT_FALSE(run.helper_log.empty());
  EXPECT_NE(run.helper_log[0].find("level=INFO msg=\"kavrin-backup starting\" version="), std::string::npos);
  EXPECT_NE(run.helper_log[0].find(" platform=linux"), std::string::npos);
  EXPECT_TRUE(run.HelperLogged("msg=\"authenticated with agent\" sessionID=backup-"));
  EXPECT_TRUE(run.HelperLogged("msg=\"received shutdown command\""));
  EXPECT_TRUE(run.HelperLogged("msg=\"kavrin-backup exiting\""));
  EXPECT_EQ(run.HelperExit(), 0);
}

TEST(HelperE2E, RejectedHandshakeExitsWithOne) {
  auto run = RunSim({"--reject", "binary not trusted"});
  // The simulator was asked to reject, so the rejection is its success; only the helper reports
  // failure.
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.HelperExit(), 1);
  EXPECT_TRUE(
      run.HelperLogged("level=ERROR msg=\"authentication failed\" error=\"auth rejected: binary not trusted\""));
}

TEST(HelperE2E, BadFramesFromTheAgentEndTheLoopWithExitZero) {
  struct Case {
    std::string raw, error;
  };
  // The oversized case sits one byte above the limit: 16 * 1024 * 1024 = 16777216, and the frame
  // claims 16777217.
  const Case cases[] = {
      {"bad-hmac", "ipc: HMAC mismatch"},          {"replay", "(replay/duplicate)"},
      {"seq0", "ipc: invalid sequence number 0"},  {"oversized", "ipc: message too large: 16777217 > 16777216"},
      {"zero-length", "ipc: zero-length message"}, {"garbage", "ipc: unmarshal envelope: "},
  };
  for (const auto& c : cases) {
    // Waiting for the exit lets the helper end by itself, so the code and log checked below come
    // from the bad frame.
    auto run = RunSim({"@raw=" + c.raw, "@wait-exit"});
    EXPECT_EQ(run.HelperExit(), 0) << c.raw;
    EXPECT_TRUE(run.HelperLogged("level=ERROR msg=\"IPC recv error\" error=")) << c.raw;
    EXPECT_TRUE(run.HelperLogged(c.error)) << c.raw;
    EXPECT_TRUE(run.HelperLogged("msg=\"kavrin-backup exiting\"")) << c.raw;
  }
}

TEST(HelperE2E, FrameSplitAcrossThePollDeadlineIsReceivedWhole) {
  // The second ping shows that the stream is still aligned: if the first part of the split frame
  // were dropped, the rest would be read as the start of a new one.
  auto run = RunSim({"@raw=split-ping", "@ping"});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_FALSE(run.HelperLogged("IPC recv error"));
}

TEST(HelperE2E, TerminationSignalEndsCleanly) {
  for (const char* sig : {"TERM", "INT"}) {
    // Without the closing shutdown message, the signal is what must end the helper.
    auto run = RunSim({"@ping", std::string("@signal=") + sig, "@wait-exit", "--no-shutdown"});
    EXPECT_EQ(run.HelperExit(), 0) << sig;
    EXPECT_TRUE(run.HelperLogged("msg=\"received shutdown signal\"")) << sig;
    EXPECT_TRUE(run.HelperLogged("msg=\"kavrin-backup exiting\"")) << sig;
  }
}

// An agent that accepts the connection and never answers the handshake: a
// shutdown signal still ends the helper at once, cleanly.
TEST(HelperE2E, SignalDuringTheHandshakeEndsTheHelper) {
  std::string dir = TempDir("silent-*");
  std::string sock = LocalAddressIn(dir, "agent.sock");
  // Listening starts before the first helper does, so its dial finds the socket; the same listener
  // serves both rounds.
  auto listener = ListenLocal(sock);
  ASSERT_TRUE(listener) << listener.error().Message();
  for (int sig : {SIGTERM, SIGINT}) {
    proc::Options o;
    // These 64 hex digits are the 32 bytes of 0xaa given to the agent's connection below. The two
    // must match, or Recv fails on the HMAC.
    o.env_set = {{"KAVRIN_CONFIG_DIR", dir}, {"KAVRIN_IPC_PRESESSION_KEY", std::string(64, 'a')}};
    o.stdout_path = dir + "/helper.log";
    auto child = proc::Start(KB_HELPER_PATH, {"--socket", sock}, o);
    ASSERT_TRUE(child) << child.error().Message();
    auto stream = (*listener)->Accept(Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(stream) << stream.error().Message();
    ipc::Conn agent(std::move(*stream), std::string(32, '\xaa'));
    EXPECT_TRUE(agent.SetReadDeadline(Clock::now() + std::chrono::seconds(10)).ok());
    auto req = agent.Recv();  // the helper now waits for the answer
    ASSERT_TRUE(req) << req.error().Message();
    (*child)->Signal(sig);
    // Poll gives no value while the helper runs, so the loop ends with a code or, after ten
    // seconds, without one.
    auto until = Clock::now() + std::chrono::seconds(10);
    std::optional<int> code;
    while (!(code = (*child)->Poll()) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Killing comes before the assertion, which leaves the test at once and would otherwise let a
    // stuck helper run on.
    if (!code) (*child)->Kill();
    ASSERT_TRUE(code.has_value()) << "the helper ignored signal " << sig << " during the handshake";
    EXPECT_EQ(*code, 0);
    auto log = fs::ReadFile(dir + "/helper.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("msg=\"received shutdown signal\""), std::string::npos) << *log;
    EXPECT_NE(log->find("msg=\"kavrin-backup exiting\""), std::string::npos) << *log;
    // An interrupted handshake must count as a shutdown, not as a refused login.
    EXPECT_EQ(log->find("authentication failed"), std::string::npos) << *log;
  }
  EXPECT_TRUE(fs::RemoveAll(dir).ok());
}

TEST(AgentSim, TraceCarriesTheSequenceNumbersSent) {
  auto run = RunSim({"@ping", "no_such_command"});
  std::vector<std::string> sent;
  for (const auto& l : run.trace)
    if (l.starts_with(R"({"dir":"send",)")) sent.push_back(l);
  ASSERT_EQ(sent.size(), 4u) << run.stderr_text;  // auth, ping, command, shutdown
  // Numbers start at 1, so entry 0 must hold ",\"seq\":1,". The commas on both sides keep 1 from
  // matching 10.
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_NE(sent[i].find(",\"seq\":" + std::to_string(i + 1) + ","), std::string::npos) << sent[i];
}

// Steps read from standard input run in the same session, between the
// command-line steps before and after them; blank lines are skipped.
TEST(AgentSim, TakesStepsFromStandardInput) {
  // The carriage return after "@ping" covers input with Windows line ends. Neither "@stdin" nor
  // the blank line takes a number: the three steps read become 2, 3 and 4, and the final
  // backup_stop is cmd-5.
  auto run = RunSim({"no_such_command", "@stdin", "backup_stop"}, "", KB_HELPER_PATH,
                    "backup_stop\n\n@ping\r\nno_such_command\n");
  EXPECT_EQ(run.exit_code, 1) << run.stderr_text;
  ASSERT_EQ(run.results.size(), 4u) << run.stdout_text;
  EXPECT_NE(run.results[0].find(R"("commandId":"cmd-1","success":false)"), std::string::npos) << run.results[0];
  EXPECT_NE(run.results[1].find(R"("commandId":"cmd-2","success":true)"), std::string::npos) << run.results[1];
  EXPECT_NE(run.results[2].find(R"("commandId":"cmd-4","success":false)"), std::string::npos) << run.results[2];
  EXPECT_NE(run.results[3].find(R"("commandId":"cmd-5","success":true)"), std::string::npos) << run.results[3];
  EXPECT_EQ(run.HelperExit(), 0);
}

TEST(AgentSim, RejectionWaitsForTheHelperNoLongerThanTheTimeOut) {
  setenv("KB_FAKE_HELPER_MODE", "linger", 1);
  auto start = Clock::now();
  auto run = RunSim({"--reject", "no", "--timeout", "2"}, "", KB_FAKE_HELPER_PATH);
  unsetenv("KB_FAKE_HELPER_MODE");
  // The lingering helper sleeps for 60 seconds, so finishing in under 30 proves that the
  // two-second time-out cut the wait short.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  // Exit code 2 marks a session that went wrong, unlike the 1 given when a command fails.
  EXPECT_EQ(run.exit_code, 2) << run.stderr_text;
  EXPECT_NE(run.stderr_text.find("helper did not exit; killing it"), std::string::npos) << run.stderr_text;
}

TEST(AgentSim, AwaitsAnEnvelopeItDidNotAskFor) {
  setenv("KB_FAKE_HELPER_MODE", "unsolicited", 1);
  // The fake sends its result before it answers any ping, so the simulator must not lose it while
  // waiting for the first pong. The pattern matches the id "vault-auto-sync-snap-1".
  auto run = RunSim({"@ping", "@await=vault-auto-sync-*", "@ping"}, "", KB_FAKE_HELPER_PATH);
  unsetenv("KB_FAKE_HELPER_MODE");
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_EQ(run.results.size(), 1u) << run.stdout_text;
  EXPECT_EQ(run.results[0], R"({"commandId":"","success":true,"stdout":"{\"synced\":1}","stderr":"","durationMs":0})");
  // Nothing of that id ever comes: the step fails once the time-out passes.
  setenv("KB_FAKE_HELPER_MODE", "unsolicited", 1);
  auto none = RunSim({"--timeout", "1", "@await=nothing-like-this"}, "", KB_FAKE_HELPER_PATH);
  unsetenv("KB_FAKE_HELPER_MODE");
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.stderr_text.find("waiting for nothing-like-this: timed out waiting for the helper"), std::string::npos)
      << none.stderr_text;
}

TEST(HelperE2E, ConfigurationThatFailsToLoadFallsBackToDefaults) {
  std::string cfg = TempDir("cfg-*");
  // The unclosed bracket makes the whole file invalid YAML, so its backup_enabled key has no
  // effect and backup_run finds nothing configured.
  std::ofstream(cfg + "/agent.yaml") << "backup_enabled: [unclosed\n";
  auto run = RunSim({"backup_run"}, cfg);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.HelperLogged("level=WARN msg=\"failed to load config, using defaults\" error="));
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_NE(run.results[0].find("backup not configured on this device"), std::string::npos);
  EXPECT_TRUE(fs::RemoveAll(cfg).ok());
}

TEST(HelperE2E, StartUpFailuresExitWithOne) {
  std::string dir = TempDir("start-*");
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string want;
  };
  // The first case removes the key in case the test's own environment has one. The second supplies
  // a key, so start-up gets as far as dialling a socket that nobody created.
  const Case cases[] = {
      {{{"KAVRIN_CONFIG_DIR", dir}}, {"KAVRIN_IPC_PRESESSION_KEY"}, "KAVRIN_IPC_PRESESSION_KEY is not set"},
      {{{"KAVRIN_CONFIG_DIR", dir}, {"KAVRIN_IPC_PRESESSION_KEY", std::string(64, 'a')}},
       {},
       "level=ERROR msg=\"failed to connect to agent\" error=\"dial " + dir + "/none.sock: dial pipe " + dir +
           "/none.sock: "},
  };
  for (const auto& c : cases) {
    proc::Options o;
    o.env_set = c.env;
    o.env_unset = c.unset;
    proc::Output out;
    // The helper must fail to start: the run reports its exit code.
    EXPECT_FALSE(proc::Run(Context::Background(), KB_HELPER_PATH, {"--socket", dir + "/none.sock"}, o, out).ok());
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.output.find(c.want), std::string::npos) << out.output;
    EXPECT_EQ(out.output.find(std::string(64, 'a')), std::string::npos) << "the key must never be logged";
  }
  proc::Output out;
  // A stray positional argument must end the helper with the same code as the failures above.
  EXPECT_FALSE(proc::Run(Context::Background(), KB_HELPER_PATH, {"stray"}, proc::Options{}, out).ok());
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(fs::RemoveAll(dir).ok());
}

}  // namespace
}  // namespace kb::e2e
