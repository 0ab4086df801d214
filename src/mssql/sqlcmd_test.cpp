/*
 * Checks the client wrapper and the output parsers on fixed texts, without a process or a server.
 * FakeRunner records what would have been run and answers from a lambda, so the exact arguments
 * and error texts can be compared. The parser tests feed whole replies in which good rows stand
 * beside malformed ones, and count what survives.
 */
#include "mssql/sqlcmd.h"

#include <gtest/gtest.h>

#include "mssql/engine.h"
#include "mssql/errors.h"
#include "mssql/test_fakes.h"

namespace kb::mssql {
namespace {

using testing::FakeRunner;
using testing::ToolCall;

// The default instance matches in any letter case. A named one keeps its case in the address but
// is upper-cased in the account name.
TEST(SqlcmdClient, ServerAddress) {
  EXPECT_EQ(BuildServerName("MSSQLSERVER"), ".");
  EXPECT_EQ(BuildServerName("mssqlServer"), ".");
  EXPECT_EQ(BuildServerName("SqlExpress"), ".\\SqlExpress");
  EXPECT_EQ(ServiceAccount("mssqlserver"), "NT SERVICE\\MSSQLSERVER");
  EXPECT_EQ(ServiceAccount("SqlExpress"), "NT SERVICE\\MSSQL$SQLEXPRESS");
}

// One runner goes through three rounds: a good run, a failing process and a missing client.
TEST(SqlcmdClient, RunsOneBatchWithSubstitutionOff) {
  FakeRunner runner;
  runner.answer = [](const ToolCall&, std::string& out) {
    out = "Enterprise Edition\r\n";
    return Error();
  };
  auto out = RunSqlcmd(runner, Context::Background(), ".\\X", "SELECT N'$(PATH)'");
  ASSERT_TRUE(out);
  // The output comes back untouched, CRLF included; trimming is left to the parsers.
  EXPECT_EQ(*out, "Enterprise Edition\r\n");
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].tool, "/fake/sqlcmd");
  EXPECT_EQ(runner.calls[0].args, (std::vector<std::string>{"-S", ".\\X", "-E", "-x", "-b", "-f", "o:65001", "-Q",
                                                            "SELECT N'$(PATH)'", "-W", "-h", "-1", "-s", "|"}));

  runner.answer = [](const ToolCall&, std::string& out) {
    out = "Login failed";
    return Error::New("sqlcmd: exit code 1");
  };
  out = RunSqlcmd(runner, Context::Background(), ".", "SELECT 1");
  ASSERT_FALSE(out);
  // The doubled prefix is expected: the first "sqlcmd:" comes from RunSqlcmdOutput, the second
  // from the process error itself.
  EXPECT_EQ(out.error().Message(), "sqlcmd: sqlcmd: exit code 1: Login failed");

  runner.has_sqlcmd = false;
  runner.calls.clear();
  out = RunSqlcmd(runner, Context::Background(), ".", "SELECT 1");
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrSqlcmdNotFound()));
  EXPECT_EQ(out.error().Message(), "mssql: sqlcmd.exe not found on PATH");
  // The list was cleared before this round, so an empty one proves that nothing is started when
  // the client is not found.
  EXPECT_TRUE(runner.calls.empty());
}

TEST(SqlcmdOutput, SingleValueAndDatabaseRows) {
  EXPECT_EQ(ParseSqlcmdSingleValue("\r\n-----\r\n  Developer Edition (64-bit)  \r\n(1 rows affected)\r\n"),
            "Developer Edition (64-bit)");
  EXPECT_EQ(ParseSqlcmdSingleValue("(0 rows affected)\n"), "");

  // Five rows go in and four come out, since "short" has only 3 of the 5 columns needed. "Bad"
  // stays, its unreadable numbers read as 0. The size of "Huge" is above 2147483647, the limit of
  // a 32-bit int.
  auto dbs = ParseDatabaseList(
      "Sales|2048|FULL|0|160\r\n"
      "a|b|c|x|123|SIMPLE|1|150\r\n"  // a name holding "|" stays whole
      "Huge|3145728000|FULL|1|150\r\n"
      "Bad|lots|SIMPLE|0|x\r\n"
      "short|1|2\r\n"
      "(4 rows affected)\r\n");
  ASSERT_EQ(dbs.size(), 4u);
  EXPECT_EQ(dbs[0], (SQLDatabase{"Sales", 2048, "FULL", false, 160}));
  EXPECT_EQ(dbs[1], (SQLDatabase{"a|b|c|x", 123, "SIMPLE", true, 150}));
  EXPECT_EQ(dbs[2].SizeMB, 3145728000);
  EXPECT_EQ(dbs[3], (SQLDatabase{"Bad", 0, "SIMPLE", false, 0}));
  EXPECT_TRUE(ParseDatabaseList("(0 rows affected)").empty());
}

TEST(SqlcmdOutput, DatabaseQueryCountsSizesIn64Bits) {
  // In T-SQL, SUM over an int column is itself an int and fails on overflow, so the cast has to
  // stand inside the SUM. Only the query's text is checked.
  EXPECT_NE(std::string(kDatabaseQuery).find("SUM(CAST(mf.size AS BIGINT))"), std::string::npos);
}

TEST(BrowserReply, RecordsBecomeInstances) {
  using kb::mssql::ParseBrowserResponse;
  // Frames a text as a reply: one fixed byte, the length in two bytes with the low one first, then
  // the text. A text of 300 bytes gets the length bytes 0x2c 0x01. The length must stay below
  // 65536.
  auto reply = [](const std::string& text) {
    std::string r(3, '\0');
    r[0] = 0x05;
    r[1] = static_cast<char>(text.size() & 0xff);
    r[2] = static_cast<char>(text.size() >> 8);
    return r + text;
  };
  auto list =
      ParseBrowserResponse(reply("ServerName;H;InstanceName;SQLEXPRESS;IsClustered;No;Version;15.0.2000.5;tcp;1433;;"
                                 "ServerName;H;InstanceName;NOPORT;Version;16.0.1;tcp;x;;"
                                 "ServerName;H;Version;1;;  ;;"
                                 "ServerName;H;instancename;Old;INSTANCENAME;New;np;\\\\H\\pipe;;"));
  // Of the five records, the one without an instance name and the blank one are dropped. The last
  // is kept although its key is in other letter cases, and the port "x" becomes 0.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "SQLEXPRESS");
  EXPECT_EQ(list[0].Version, "15.0.2000.5");
  EXPECT_EQ(list[0].Port, 1433);
  EXPECT_EQ(list[0].Status, "online");
  EXPECT_EQ(list[0].AuthType, "windows");
  EXPECT_EQ(list[1].Port, 0);
  EXPECT_EQ(list[2].Name, "New");  // a later duplicate key wins

  EXPECT_TRUE(ParseBrowserResponse("\x04\x05\x00InstanceName;X;;").empty());
  // Shorter than the three bytes that precede the text.
  EXPECT_TRUE(ParseBrowserResponse("\x05\x01").empty());

  // A reply beyond 4 KiB is read whole; bytes past the declared length are not.
  std::string big;
  // The 300 records come to about 13 KB, so both length bytes are in use.
  for (int i = 0; i < 300; ++i)
    big += "ServerName;H;InstanceName;INST" + std::to_string(i) + ";tcp;" + std::to_string(5000 + i) + ";;";
  ASSERT_GT(big.size(), 4096u);
  // The extra record is added after the length was computed, so reading it would give 301 entries.
  list = ParseBrowserResponse(reply(big) + "InstanceName;TRAILING;;");
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list.back().Name, "INST299");
}

}  // namespace
}  // namespace kb::mssql
