// SQL Server commands end to end: agent-sim drives the real helper, which
// runs the fake client and service tool from a folder first on PATH and asks
// a loopback Browser fake. Built natively and for Windows (run under Wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/os/fs.h"
#include "core/os/system.h"
#include "core/path.h"
#include "e2e_records.h"
#include "fakes/browser_fake.h"
#include "fakes/fake_tools.h"
#include "sim_run.h"

namespace kb::e2e {
namespace {

using nlohmann::json;

// One command's answer: the parsed result and, on success, its stdout as JSON.
struct Answer {
  bool success = false;
  std::string stderr_text;
  json value;
};
// Lines that are not JSON are dropped, so the result can be shorter than run.results and later
// answers move up. Each test therefore asserts the size before it indexes by step number. Parsing
// runs with exceptions off: bad text gives a discarded value instead of ending the test.
std::vector<Answer> Answers(const SimRun& run) {
  std::vector<Answer> out;
  for (const auto& line : run.results) {
    json r = json::parse(line, nullptr, false);
    if (r.is_discarded()) continue;
    Answer a;
    a.success = r.value("success", false);
    a.stderr_text = r.value("stderr", "");
    // The command's output is JSON carried inside a JSON string, hence the second parse. An answer
    // without stdout falls back to the text "null" and yields a null value.
    a.value = json::parse(r.value("stdout", "null"), nullptr, false);
    out.push_back(a);
  }
  return out;
}

// All state on disk lives under root_, and the members tools_ and browser_ are constructed before
// SetUp runs, which adds rules to the one and asks the other for its address.
class MssqlE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TempDir("mssql-e2e-*");
    data_ = path::Native::Join(root_, "sqldata");
    store_ = path::Native::Join(root_, "store");
    // Quotes, "$(...)" and non-ASCII in the staging path reach the client inside literals.
    staging_ = path::Native::Join(root_, "stag'ing $(PATH) \xC3\xBC");
    config_ = path::Native::Join(root_, "config");
    source_.assign(300 * 1024, '\0');
    // A reproducible pattern whose bytes vary: 0, then 7919 >> 5 = 247, then 494 cut to 238. It
    // repeats only every 8,192 bytes, so lost or reordered small pieces show up. The product
    // passes 2^31 near the end, so i has to stay an unsigned size_t.
    for (size_t i = 0; i < source_.size(); ++i) source_[i] = static_cast<char>((i * 7919) >> 5);
    WriteFile(path::Native::Join(data_, "MSSQLSERVER", "Sales.mdf"), source_);
    // Inside YAML single quotes only the quote itself needs escaping, by doubling: stag'ing
    // becomes stag''ing. Backslashes in Windows paths stay literal.
    auto quoted = [](const std::string& s) { return "'" + str::ReplaceAll(s, "'", "''") + "'"; };
    WriteFile(path::Native::Join(config_, "agent.yaml"), "backup_enabled: true\nbackup_paths: [" + quoted(root_) +
                                                             "]\nbackup_provider: local\n"
                                                             "backup_local_path: " +
                                                             quoted(store_) +
                                                             "\nbackup_staging_dir: " + quoted(staging_) + "\n");
    // SQLEXPRESS is left out of the client's instances on purpose: the service tool and the
    // Browser both know it, but a query to it gets no answer, which is the offline case of the
    // discovery test.
    tools_.AddRule({{"tool", "sqlcmd"}, {"handler", "sqlcmd"}, {"dataDir", data_}, {"instances", {"MSSQLSERVER"}}});
    tools_.AddRule(
        {{"tool", "sc"},
         {"handler", "sc"},
         {"services", {{"MSSQLSERVER", "RUNNING"}, {"MSSQL$SQLEXPRESS", "STOPPED"}, {"Spooler", "RUNNING"}}}});
    browser_addr_ = browser_.Addr();
  }
  void TearDown() override { static_cast<void>(fs::RemoveAll(root_)); }  // best effort: the test's scratch folder

  // Each call is a separate agent-sim run on the same config folder. What a later session knows of
  // an earlier one comes from the files under root_ and the ids the test passes on. The variable
  // must be set before RunSim, since a child copies the environment when it starts.
  SimRun Session(const std::vector<std::string>& steps) {
    std::vector<std::string> args = {"--quiet"};
    args.insert(args.end(), steps.begin(), steps.end());
    // The helper inherits PATH (fake tools first) and the Browser address.
    setenv("KAVRIN_MSSQL_BROWSER_ADDR", browser_addr_.c_str(), 1);
    return RunSim(args, config_);
  }
  // A staging folder that cannot be read, or was never created, gives the same empty list as an
  // empty one.
  std::vector<std::string> StagingEntries() {
    auto entries = fs::ReadDir(staging_);
    std::vector<std::string> names;
    if (entries)
      for (const auto& e : *entries) names.push_back(e.name);
    return names;
  }

  kb::testing::FakeTools tools_{{"sqlcmd", "sc"}};
  kb::testing::BrowserFake browser_{
      {kb::testing::BrowserFake::Reply("ServerName;H;InstanceName;MSSQLSERVER;IsClustered;No;Version;16.0.1000.6;tcp;"
                                       "1433;;ServerName;H;InstanceName;SQLEXPRESS;Version;15.0.2000.5;;")}};
  std::string root_, data_, store_, staging_, config_, browser_addr_, source_;
};

// The first session discovers, backs up an existing and a missing database, and lists; the second
// uses the snapshot id from the first to verify and restore. Answers are indexed in step order.
TEST_F(MssqlE2E, DiscoverBackUpListVerifyAndRestoreUnderANewName) {
  auto first =
      Session({"mssql_discover", R"(mssql_backup={"instance":"MSSQLSERVER","database":"Sales","backupType":"full"})",
               R"(mssql_backup={"instance":"MSSQLSERVER","database":"Missing","backupType":"full"})", "backup_list"});
  auto a = Answers(first);
  ASSERT_EQ(a.size(), 4u) << first.stdout_text << first.stderr_text;

  ASSERT_TRUE(a[0].success) << a[0].stderr_text;
  ASSERT_EQ(a[0].value.size(), 2u) << a[0].value;
  // The order of instances is not defined.
  std::sort(a[0].value.begin(), a[0].value.end(), [](const json& x, const json& y) { return x["name"] < y["name"]; });
  // dump() writes object keys in alphabetical order, so the text can be compared whole. The middle
  // piece needs its own raw string delimiter because "(64-bit)" followed by a quote would end a
  // plain one.
  EXPECT_EQ(a[0].value[0].dump(),
            R"({"authType":"windows","databases":[{"compatLevel":160,"name":"Sales","recoveryModel":"FULL",)"
            R"x("sizeMb":0,"tdeEnabled":false}],"edition":"Developer Edition (64-bit)","name":"MSSQLSERVER",)x"
            R"("port":1433,"status":"online","version":"16.0.1000.6"})");
  EXPECT_EQ(a[0].value[1]["name"], "SQLEXPRESS");
  EXPECT_EQ(a[0].value[1]["status"], "offline");
  EXPECT_TRUE(a[0].value[1]["databases"].is_null());  // that instance does not answer

  ASSERT_TRUE(a[1].success) << a[1].stderr_text;
  std::string id = a[1].value["snapshotId"];
  EXPECT_EQ(a[1].value["bytesBackedUp"], a[1].value["metadata"]["sizeBytes"]);
  EXPECT_EQ(a[1].value["metadata"]["firstLsn"], "37000000016000001");
  EXPECT_EQ(a[1].value["metadata"]["backupKind"], "mssql_database");

  EXPECT_FALSE(a[2].success);
  EXPECT_EQ(a[2].stderr_text, "mssql: backup operation failed: Msg 911, Level 16, State 11, Server FAKESQL, Line 1");

  ASSERT_TRUE(a[3].success) << a[3].stderr_text;
  ASSERT_EQ(a[3].value.size(), 1u) << a[3].value;  // the failed backup stored nothing
  EXPECT_EQ(a[3].value[0]["id"], id);
  EXPECT_TRUE(StagingEntries().empty());
  // One successful backup leaves two files in the store; a third would mean the failed one left
  // something behind.
  auto stored = Tree(store_);
  ASSERT_EQ(stored.size(), 2u);

  // Every client run kept substitution off and named the local server.
  for (const auto& call : tools_.CallsOf("sqlcmd")) {
    // Stops the test before args[3] could be read past the end. The -x option turns off sqlcmd's
    // variable substitution; without it, $(PATH) in the staging path would be replaced by a value.
    ASSERT_GE(call.args.size(), 4u);
    EXPECT_EQ(call.args[3], "-x");
  }

  // The steps are verify by id, restore by id, restore by file key, and verify with a key that
  // climbs out of the snapshots folder. In the third, the doubled backslashes decode to single
  // ones, so a key with Windows separators has to be accepted. It targets the database that the
  // second step created, so their order matters.
  auto second =
      Session({R"(mssql_verify={"instance":"MSSQLSERVER","snapshotId":")" + id + R"("})",
               R"(mssql_restore={"instance":"MSSQLSERVER","snapshotId":")" + id + R"(","targetDatabase":"Sales Copy"})",
               R"(mssql_restore={"instance":"MSSQLSERVER","backupFile":"snapshots\\)" + id +
                   R"(\\files\\x.bak","targetDatabase":"Sales Copy"})",
               R"(mssql_verify={"instance":"MSSQLSERVER","backupFile":"snapshots/../../outside.bak"})"});
  a = Answers(second);
  ASSERT_EQ(a.size(), 4u) << second.stdout_text << second.stderr_text;
  ASSERT_TRUE(a[0].success) << a[0].stderr_text;
  EXPECT_EQ(a[0].value["valid"], true);
  ASSERT_TRUE(a[1].success) << a[1].stderr_text;
  EXPECT_EQ(a[1].value["status"], "completed");
  EXPECT_EQ(a[1].value["restoredAs"], "Sales Copy");
  EXPECT_EQ(a[1].value["filesRestored"], 2);
  ASSERT_TRUE(a[2].success) << a[2].stderr_text;  // over an existing database: REPLACE
  EXPECT_FALSE(a[3].success);
  EXPECT_EQ(a[3].stderr_text, R"(invalid backup file key "snapshots/../../outside.bak")");

  // The restored data file is named after the target database, next to the untouched Sales.mdf.
  auto copy = fs::ReadFile(path::Native::Join(data_, "MSSQLSERVER", "Sales Copy.mdf"));
  ASSERT_TRUE(copy);
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print 300 KiB of binary data
  // twice.
  EXPECT_TRUE(*copy == source_) << "restored database differs";
  EXPECT_TRUE(StagingEntries().empty());
}

// SQL Server applies a log backup only to a database still in the restoring state. The full
// restore therefore passes noRecovery, and the log restore leaves it out to finish recovery and
// bring the database online.
TEST_F(MssqlE2E, LogBackupsRestoreAfterAFullOneLeftRestoring) {
  auto first = Session({R"(mssql_backup={"instance":"MSSQLSERVER","database":"Sales","backupType":"full"})",
                        R"(mssql_backup={"instance":"MSSQLSERVER","database":"Sales","backupType":"log"})"});
  auto a = Answers(first);
  ASSERT_EQ(a.size(), 2u) << first.stdout_text << first.stderr_text;
  ASSERT_TRUE(a[0].success && a[1].success) << a[0].stderr_text << a[1].stderr_text;
  std::string full = a[0].value["snapshotId"], log = a[1].value["snapshotId"];
  EXPECT_TRUE(a[1].value["metadata"]["backupFileName"].get<std::string>().ends_with(".trn"));

  auto second =
      Session({R"(mssql_restore={"instance":"MSSQLSERVER","snapshotId":")" + full +
                   R"(","targetDatabase":"Two","noRecovery":true})",
               R"(mssql_restore={"instance":"MSSQLSERVER","snapshotId":")" + log + R"(","targetDatabase":"Two"})"});
  a = Answers(second);
  ASSERT_EQ(a.size(), 2u) << second.stdout_text << second.stderr_text;
  EXPECT_TRUE(a[0].success) << a[0].stderr_text;
  EXPECT_TRUE(a[1].success) << a[1].stderr_text;
  // A missing state file reads as an empty string and fails the comparison, so the optional needs
  // no separate check.
  auto state = fs::ReadFile(path::Native::Join(data_, "MSSQLSERVER", "Two.state"));
  EXPECT_EQ(state.value_or(""), "online");
}

}  // namespace
}  // namespace kb::e2e
