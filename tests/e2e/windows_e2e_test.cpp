// The Windows executables driven by agent-sim over a named pipe (run under Wine in CI).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/json_record.h"
#include "core/path.h"
#include "core/process.h"
#include "core/system.h"
#include "ipc/messages.h"
#include "sim_run.h"

namespace kb::e2e {
namespace {

// The auth_request payload as agent-sim saw it.
ipc::AuthRequest AuthRequestOf(const SimRun& run) {
  ipc::AuthRequest req;
  for (std::string line : run.trace) {
    if (line.ends_with('\r')) line.pop_back();  // agent-sim writes its trace in text mode
    if (line.find(R"("type":"auth_request")") == std::string::npos) continue;
    auto at = line.find(R"("payload":)");
    std::string payload = line.substr(at + 10, line.size() - at - 11);
    EXPECT_FALSE(json::Decode(payload, req)) << payload;
  }
  return req;
}

TEST(WindowsE2E, HandshakeReadyPingUnknownCommandAndShutdownOverANamedPipe) {
  auto run = RunSim({"@ping", "no_such_command", "@ping"});
  EXPECT_EQ(run.exit_code, 1) << run.stderr_text;  // the command failed, the session did not
  ASSERT_GE(run.trace.size(), 4u) << run.stderr_text;

  ipc::AuthRequest req = AuthRequestOf(run);
  EXPECT_EQ(req.ProtocolVersion, 1);
  EXPECT_TRUE(req.SID.starts_with("S-1-5-")) << req.SID;
  EXPECT_NE(req.Username.find('\\'), std::string::npos) << "DOMAIN\\user expected: " << req.Username;
  auto exe = fs::ReadFile(KB_HELPER_PATH);
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(req.BinaryHash, crypto::HexEncode(crypto::Sha256Of(*exe)));
  EXPECT_EQ(req.SessionID, "backup-" + std::to_string(req.PID));

  EXPECT_TRUE(run.trace[3].starts_with(R"({"dir":"recv","id":"caps","seq":2,"type":"backup_ready","payload":)"))
      << run.trace[3];
  ASSERT_EQ(run.results.size(), 1u) << run.stdout_text;
  EXPECT_NE(run.results[0].find(R"("commandId":"cmd-2","success":false,)"), std::string::npos) << run.results[0];
  ASSERT_FALSE(run.helper_log.empty());
  EXPECT_NE(run.helper_log[0].find(" platform=windows"), std::string::npos) << run.helper_log[0];
  EXPECT_TRUE(run.HelperLogged("msg=\"received shutdown command\""));
  EXPECT_TRUE(run.HelperLogged("msg=\"kavrin-backup exiting\""));
  EXPECT_EQ(run.HelperExit(), 0);
}

// Without an override the helper reads agent.yaml from ProgramData\Kavrin:
// a configuration there that enables backups gives a helper that answers
// backup_list instead of "backup not configured on this device".
TEST(WindowsE2E, ConfigurationIsFoundInProgramData) {
  std::string program_data = sys::GetEnv("ProgramData");
  ASSERT_FALSE(program_data.empty());
  std::string conf_dir = path::Windows::Join(program_data, "Kavrin");
  std::string storage = TempDir("win-storage-*");
  std::string sample = TempDir("win-sample-*");
  fs::RemoveAll(conf_dir);
  std::filesystem::create_directories(conf_dir);
  std::ofstream(path::Windows::Join(conf_dir, "agent.yaml"))
      << "backup_enabled: true\nbackup_paths: ['" << sample << "']\nbackup_provider: local\nbackup_local_path: '"
      << storage << "'\n";

  std::string dir = TempDir("win-e2e-*");
  proc::Options opts;
  opts.env_unset = {"KAVRIN_CONFIG_DIR"};
  proc::Output out;
  proc::Run(Context::Background(), KB_AGENT_SIM_PATH,
            {"--helper", KB_HELPER_PATH, "--helper-log", dir + "\\helper.log", "--timeout", "30", "--quiet",
             "backup_list"},
            opts, out);
  auto log = fs::ReadFile(dir + "\\helper.log");
  fs::RemoveAll(conf_dir);
  EXPECT_EQ(out.exit_code, 0) << out.output << out.error_output << (log ? *log : "");
  EXPECT_NE(out.output.find(R"("success":true)"), std::string::npos) << out.output;
  EXPECT_EQ(log ? log->find("failed to load config") : 0, std::string::npos);
  for (const auto& d : {dir, storage, sample}) fs::RemoveAll(d);
}

}  // namespace
}  // namespace kb::e2e
