// The engine through the real process runner against the fake client, which
// tokenises every statement by T-SQL's rules and fails on a leftover token:
// hostile folder names must reach the server as one literal and round-trip.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/os/fs.h"
#include "core/os/system.h"
#include "core/path.h"
#include "fakes/fake_tools.h"
#include "mssql/engine.h"
#include "mssql/test_fakes.h"

namespace kb::mssql {
namespace {

class SqlcmdProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MkdirTemp(fs::TempDir(), "mssql-proc-*");
    ASSERT_TRUE(dir);
    root_ = *dir;
    data_ = path::Native::Join(root_, "data");
    std::filesystem::create_directories(fs::FsPath(path::Native::Join(data_, "MSSQLSERVER")));
    std::ofstream(fs::FsPath(path::Native::Join(data_, "MSSQLSERVER", "Sales.mdf")), std::ios::binary)
        << "database pages";
  }
  // The fake client serves the data folder; `extra` adds rule keys (a language, a code page).
  void Serve(const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json rule = {{"tool", "sqlcmd"}, {"handler", "sqlcmd"}, {"dataDir", data_}};
    rule.update(extra);
    tools_.AddRule(rule);
  }
  void TearDown() override { static_cast<void>(fs::RemoveAll(root_)); }  // best effort: the test's scratch folder

  kb::testing::FakeTools tools_{{"sqlcmd"}};
  std::string root_, data_;
  testing::FakeRegistry registry_;
  Engine engine_{SystemToolRunner(), registry_, "127.0.0.1:1"};
};

TEST_F(SqlcmdProcess, HostileFolderNamesRoundTripAsOneLiteral) {
  Serve();
  const std::string names[] = {
      "it's",                 // an apostrophe, doubled
      "a''b'; DROP x --",     // an attempted break-out
      "quote \xCA\xBC here",  // U+02BC, a letter that some code pages map to "'"
      "$(PATH) and $(X",      // scripting variables stay text
      "pipe | bar",
      "\xC3\xBC\xC3\xB1\xC3\xAF \xE6\x97\xA5",  // non-ASCII
      "br]ack[et",
  };
  for (const auto& name : names) {
    bool windows = std::string(sys::PlatformName()) == "windows";
    if (windows && name.find('|') != std::string::npos) continue;  // not a legal file name there
    std::string dir = path::Native::Join(root_, name);
    auto backup = engine_.RunBackup("MSSQLSERVER", "Sales", "full", dir);
    ASSERT_TRUE(backup) << name << ": " << backup.error().Message();
    EXPECT_GT(backup->SizeBytes, 14) << name;
    EXPECT_EQ(backup->FirstLSN, "37000000016000001") << name;

    auto [verified, verr] = engine_.VerifyBackup("MSSQLSERVER", backup->BackupFile);
    EXPECT_TRUE(verr.ok()) << name << ": " << verr.Message();
    auto [restored, rerr] = engine_.RunRestore("MSSQLSERVER", backup->BackupFile, "Copy", false);
    ASSERT_TRUE(rerr.ok()) << name << ": " << rerr.Message();
    EXPECT_EQ(restored->FilesRestored, 2);
    EXPECT_EQ(fs::ReadFile(path::Native::Join(data_, "MSSQLSERVER", "Copy.mdf")).value_or(""), "database pages");
  }
  for (const auto& call : tools_.CallsOf("sqlcmd")) EXPECT_EQ(call.args.at(3), "-x");
}

TEST_F(SqlcmdProcess, ServerErrorsAndBrokenStatementsFail) {
  Serve();
  auto missing = engine_.RunBackup("MSSQLSERVER", "Nope", "full", root_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "mssql: backup operation failed: Msg 911, Level 16, State 11, Server FAKESQL, Line 1");

  auto [v, verr] = engine_.VerifyBackup("MSSQLSERVER", path::Native::Join(root_, "absent.bak"));
  ASSERT_FALSE(verr.ok());
  EXPECT_EQ(verr.Message(), "mssql: backup verification failed: Msg 3201, Level 16, State 1, Server FAKESQL, Line 1");

  // What the fake does with a statement that carries a second one.
  auto out = RunSqlcmd(SystemToolRunner(), Context::Background(), ".", "RESTORE VERIFYONLY FROM DISK=N'x'; SELECT 1");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("Incorrect syntax near ';'"), std::string::npos) << out.error().Message();
}

// A server in another language prints no "Msg n, Level n, State n" header:
// only the exit code that "-b" asks for shows the failure.
TEST_F(SqlcmdProcess, LocalizedServerErrorsFailByExitCode) {
  Serve({{"language", "de"}});
  std::string damaged = path::Native::Join(root_, "damaged.bak");
  std::ofstream(fs::FsPath(damaged), std::ios::binary) << "not a backup";
  for (const std::string& file : {damaged, path::Native::Join(root_, "absent.bak")}) {
    auto [verified, verr] = engine_.VerifyBackup("MSSQLSERVER", file);
    ASSERT_FALSE(verr.ok()) << file;
    EXPECT_TRUE(Is(verr, ErrVerifyFailed()));
    ASSERT_TRUE(verified);
    EXPECT_FALSE(verified->Valid);

    auto [restored, rerr] = engine_.RunRestore("MSSQLSERVER", file, "Copy", false);
    ASSERT_FALSE(rerr.ok()) << file;
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->Status, "failed");
    EXPECT_NE(restored->Error.find("fehlerbedingt beendet"), std::string::npos) << restored->Error;
  }
  auto missing = engine_.RunBackup("MSSQLSERVER", "Nope", "full", root_);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("Meldung 911, Ebene 16"), std::string::npos) << missing.error().Message();
}

// The client writes to a pipe in the console's code page unless asked for UTF-8.
TEST_F(SqlcmdProcess, OutputIsReadAsUtf8WhateverTheConsoleCodePage) {
  Serve({{"consoleCodePage", 850}});
  std::ofstream(fs::FsPath(path::Native::Join(data_, "MSSQLSERVER", "Caf\xC3\xA9 M\xC3\xBCller.mdf")), std::ios::binary)
      << "pages";
  SQLInstance inst;
  inst.Name = "MSSQLSERVER";
  engine_.EnrichInstance(Context::Background(), inst);
  ASSERT_TRUE(inst.Databases);
  ASSERT_EQ(inst.Databases->size(), 2u);
  EXPECT_EQ((*inst.Databases)[0].Name, "Caf\xC3\xA9 M\xC3\xBCller");
}

}  // namespace
}  // namespace kb::mssql
