#include <gtest/gtest.h>

#include "core/text/json_record.h"
#include "core/text/json_write.h"
#include "fakes/browser_fake.h"
#include "mssql/engine.h"
#include "mssql/test_fakes.h"

namespace kb::mssql {
namespace {

using kb::testing::BrowserFake;
using testing::FakeRegistry;
using testing::FakeRunner;
using testing::ToolCall;

constexpr const char* kNamesKey = "SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";

// A loopback UDP port with nobody behind it.
std::string ClosedPort() {
  BrowserFake taken({});
  std::string addr = taken.Addr();
  return addr;  // released when `taken` goes
}

// Answers `sc` from a service table and the client from per-server tables.
struct Machine {
  std::vector<std::pair<std::string, std::string>> services;  // name, state text
  std::map<std::string, std::string> editions;                // server -> output; absent: the run fails
  std::map<std::string, std::string> databases;               // server -> output; absent: the run fails
  bool sc_fails = false;

  std::function<Error(const ToolCall&, std::string&)> Answer() {
    return [this](const ToolCall& c, std::string& out) -> Error {
      if (c.tool == "sc") {
        if (sc_fails) return Error::New("sc: exit code 1060");
        if (c.args.size() == 5) {
          for (const auto& [name, state] : services) out += "\r\nSERVICE_NAME: " + name + "\r\nDISPLAY_NAME: x\r\n";
          return Error();
        }
        for (const auto& [name, state] : services)
          if (c.args[1] == name) {
            out = "SERVICE_NAME: " + name + "\r\n        STATE              : " + state + "\r\n";
            return Error();
          }
        return Error::New("sc: exit code 1060");
      }
      auto& table = c.Query() == kEditionQuery ? editions : databases;
      auto it = table.find(c.Server());
      if (it == table.end()) {
        out = "Sqlcmd: Error: Microsoft ODBC Driver 17 for SQL Server : Login timeout expired.";
        return Error::New("sqlcmd: exit code 1");
      }
      out = it->second;
      return Error();
    };
  }
};

TEST(Discovery, NoServerAnywhereIsAnErrorNamingEachFailedSource) {
  FakeRegistry registry;
  FakeRunner runner;
  Machine m;
  m.services = {{"Spooler", "4  RUNNING"}};
  runner.answer = m.Answer();
  std::string addr = ClosedPort();
  Engine engine(runner, registry, addr);
  auto got = engine.DiscoverInstances(Context::Background());
  ASSERT_FALSE(got);
  const std::string& msg = got.error().Message();
  EXPECT_EQ(msg.rfind("all discovery methods failed: registry: open registry key: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("\nbrowser: read response: "), std::string::npos) << msg;
  EXPECT_EQ(msg.find("services:"), std::string::npos) << msg;
}

TEST(Discovery, NothingFoundWithoutFailuresIsAnEmptyList) {
  FakeRegistry registry;
  registry.keys[kNamesKey] = {};
  FakeRunner runner;
  Machine m;
  runner.answer = m.Answer();
  BrowserFake browser({std::string("\x04\x00\x00", 3)});
  Engine engine(runner, registry, browser.Addr());
  auto got = engine.DiscoverInstances(Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(json::Encode(*got), "[]");
  EXPECT_EQ(browser.ProbeBytes(), std::vector<std::string>{std::string("\x02", 1)});
}

TEST(Discovery, SourcesMergeByNameAndEachInstanceIsEnriched) {
  FakeRegistry registry;
  registry.keys[kNamesKey] = {{"SqlExpress", "MSSQL15.SQLEXPRESS"}, {"MSSQLSERVER", "MSSQL16.MSSQLSERVER"}};
  registry.keys["SOFTWARE\\Microsoft\\Microsoft SQL Server\\MSSQL15.SQLEXPRESS\\MSSQLServer\\CurrentVersion"] = {
      {"CurrentVersion", "15.0.2000.5"}};
  FakeRunner runner;
  Machine m;
  m.services = {{"MSSQL$SQLEXPRESS", "4  RUNNING"},
                {"MSSQLSERVER", "1  STOPPED"},
                {"mssql$dev", "4  RUNNING"},
                {"SQLBrowser", "4  RUNNING"}};
  m.editions = {{".\\SqlExpress", "Express Edition (64-bit)\r\n"},
                {".\\DEV", "Developer Edition\r\n"},
                {".\\ONLYBROWSER", "Standard Edition\r\n"}};
  m.databases = {{".\\SqlExpress", "Sales|12|FULL|0|150\r\nHR|3|SIMPLE|1|140\r\n\r\n(2 rows affected)\r\n"},
                 {".\\ONLYBROWSER", "(0 rows affected)\r\n"}};
  runner.answer = m.Answer();
  BrowserFake browser(
      {BrowserFake::Reply("ServerName;H;InstanceName;SQLEXPRESS;Version;99.0;tcp;1433;;"
                          "ServerName;H;InstanceName;MSSQLSERVER;Version;16.0.1000.6;tcp;1434;;"
                          "ServerName;H;InstanceName;ONLYBROWSER;Version;14.0;tcp;50000;;")});
  Engine engine(runner, registry, browser.Addr());
  auto got = engine.DiscoverInstances(Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 4u);
  const auto& list = *got;

  // Registry name and version kept; status from the service list; port from the Browser.
  EXPECT_EQ(
      json::Encode(list[0]),
      R"x({"name":"SqlExpress","version":"15.0.2000.5","edition":"Express Edition (64-bit)","port":1433,)x"
      R"("authType":"windows","databases":[{"name":"Sales","sizeMb":12,"recoveryModel":"FULL","tdeEnabled":false,)"
      R"("compatLevel":150},{"name":"HR","sizeMb":3,"recoveryModel":"SIMPLE","tdeEnabled":true,"compatLevel":140}],)"
      R"("status":"online"})");
  // Version from the Browser when the registry had none; the client could not reach it.
  EXPECT_EQ(json::Encode(list[1]),
            R"({"name":"MSSQLSERVER","version":"16.0.1000.6","edition":"","port":1434,"authType":"windows",)"
            R"("databases":null,"status":"offline"})");
  // Known only from the service list: upper-cased; the database query failed.
  EXPECT_EQ(list[2].Name, "DEV");
  EXPECT_EQ(list[2].Status, "online");
  EXPECT_EQ(list[2].Edition, "Developer Edition");
  EXPECT_FALSE(list[2].Databases);
  EXPECT_EQ(list[3].Name, "ONLYBROWSER");
  EXPECT_EQ(list[3].Status, "online");
  EXPECT_FALSE(list[3].Databases);

  // No database query after a failed edition query.
  for (const auto& c : runner.calls) {
    if (c.Server() == ".") {
      EXPECT_EQ(c.Query(), kEditionQuery);
    }
  }
}

TEST(Discovery, FailedSourcesAreOnlyWarningsWhenAnotherFindsAnInstance) {
  FakeRegistry registry;
  FakeRunner runner;
  Machine m;
  m.sc_fails = true;
  runner.answer = m.Answer();
  BrowserFake browser({BrowserFake::Reply("InstanceName;ONE;tcp;1;;")});
  Engine engine(runner, registry, browser.Addr());
  auto got = engine.DiscoverInstances(Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "ONE");
}

// Any local program can answer on the Browser's port: a name that is no
// identifier must never reach the client's server address.
TEST(Discovery, InstanceNamesThatAreNoIdentifiersAreSkipped) {
  FakeRegistry registry;
  registry.keys[kNamesKey] = {{"BAD;NAME", ""}};
  FakeRunner runner;
  Machine m;
  m.services = {{"MSSQL$EVIL,9998", "4  RUNNING"}};
  m.editions = {{".\\GOOD", "Standard Edition\r\n"}};
  runner.answer = m.Answer();
  BrowserFake browser(
      {BrowserFake::Reply("InstanceName;evil,9999;tcp;1;;InstanceName;tcp:127.0.0.1\\x;;"
                          "InstanceName;GOOD;tcp;1433;;")});
  Engine engine(runner, registry, browser.Addr());
  auto got = engine.DiscoverInstances(Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "GOOD");
  for (const auto& c : runner.calls) {
    if (c.tool != "sc") {
      EXPECT_EQ(c.Server(), ".\\GOOD");
    }
  }
}

// Every tool run of discovery is a read-only query: each has its own generous
// deadline, and a stop of the command ends it and the discovery.
TEST(Discovery, QueriesHaveADeadlineAndAStopEndsThem) {
  FakeRegistry registry;
  registry.keys[kNamesKey] = {{"ONE", ""}, {"TWO", ""}};
  FakeRunner runner;
  Machine m;
  m.services = {{"MSSQL$ONE", "4  RUNNING"}};
  m.editions = {{".\\ONE", "Standard Edition\r\n"}, {".\\TWO", "Standard Edition\r\n"}};
  runner.answer = m.Answer();
  Engine engine(runner, registry, ClosedPort());
  auto before = Clock::now();
  ASSERT_TRUE(engine.DiscoverInstances(Context::Background()));
  ASSERT_FALSE(runner.calls.empty());
  for (const auto& c : runner.calls) {
    auto deadline = c.ctx.Deadline();
    ASSERT_TRUE(deadline) << c.tool;
    EXPECT_GE(*deadline, before + kQueryTimeout);
    EXPECT_LE(*deadline, Clock::now() + kQueryTimeout);
  }

  // A stop while the first instance's edition query runs.
  auto [ctx, stop] = WithCancel(Context::Background());
  runner.calls.clear();
  auto answer = m.Answer();
  runner.answer = [&](const ToolCall& c, std::string& out) {
    if (c.tool == "sc") return answer(c, out);
    stop();
    return c.ctx.Err();
  };
  auto got = engine.DiscoverInstances(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled()));
  size_t client_runs = 0;
  for (const auto& c : runner.calls) client_runs += c.tool != "sc";
  EXPECT_EQ(client_runs, 1u);
}

TEST(Discovery, BrowserSourceReportsEachStep) {
  FakeRegistry registry;
  FakeRunner runner;
  Engine bad_addr(runner, registry, "no-port");
  auto got = bad_addr.DiscoverFromBrowser();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "dial sql browser: invalid address no-port");
}

}  // namespace
}  // namespace kb::mssql
