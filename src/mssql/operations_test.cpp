/*
 * Runs the engine's backup, restore and verification against a fake client, so no SQL Server is
 * needed. Each test sets the runner's `answer` function, which plays the client by filling the
 * output and returning the process result, then calls the engine and checks the record, the error
 * text and the recorded calls. The call list grows through a test, so indexes and counts depend on
 * the order of the engine calls. Files go into a scratch folder made anew for each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/os/fs.h"
#include "core/path.h"
#include "core/text/json_record.h"
#include "mssql/engine.h"
#include "mssql/test_fakes.h"

namespace kb::mssql {
namespace {

using testing::FakeRegistry;
using testing::FakeRunner;
using testing::ToolCall;
namespace stdfs = std::filesystem;

class SqlOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MkdirTemp(fs::TempDir(), "mssql-ops-*");
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs without its
    // folder.
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override { static_cast<void>(fs::RemoveAll(dir_)); }  // best effort: the test's scratch folder

  // A client that writes the backup file a BACKUP statement names, and
  // answers the header query with a row holding LSNs.
  void ServeBackups() {
    runner_.answer = [](const ToolCall& c, std::string& out) -> Error {
      std::string q = c.Query();
      if (q.rfind("BACKUP ", 0) == 0) {
        // Cuts the path out of the statement: `from` skips the two characters of N', and `to` is
        // the quote before WITH. From DISK=N'/x/a.bak' WITH it takes /x/a.bak. Doubled quotes are
        // not undone, so the paths used with it must hold none.
        size_t from = q.find("N'") + 2, to = q.find("' WITH");
        // The temporary stream closes at the end of this statement, so all 12 bytes are on disk
        // before the engine asks for the size.
        std::ofstream(fs::FsPath(q.substr(from, to - from))) << "backup-bytes";
        out =
            "10 percent processed.\r\nProcessed 344 pages for database 'd', file 'd' on file 1.\r\n"
            "BACKUP DATABASE successfully processed 346 pages in 0.012 seconds (224.853 MB/sec).\r\n";
        return Error();
      }
      if (q.rfind("RESTORE HEADERONLY", 0) == 0) {
        // Columns count from 0: 13 holds the first LSN, 14 the last and 16 the database LSN. The
        // rest stay "NULL", so reading a neighbouring column by mistake would show up in the
        // results.
        std::vector<std::string> cols(56, "NULL");
        cols[13] = "41000000004000037";
        cols[14] = "41000000007200001";
        cols[16] = "0";
        for (size_t i = 0; i < cols.size(); ++i) out += (i ? "|" : "") + cols[i];
        // The blank line and the row count follow the data as in real client output, so the parser
        // has to cope with them.
        out += "\r\n\r\n(1 rows affected)\r\n";
        return Error();
      }
      // A statement that this fake does not know fails the run, so a changed query cannot pass
      // unnoticed.
      return Error::New("unexpected query " + q);
    };
  }

  std::string dir_;
  FakeRunner runner_;
  FakeRegistry registry_;
  // Giving the address explicitly keeps the default argument from being evaluated, so the
  // environment's setting has no influence here.
  Engine engine_{runner_, registry_, "127.0.0.1:1"};
};

TEST_F(SqlOperations, BackupWritesNamedFileAndReadsLsns) {
  ServeBackups();
  // Neither "new" nor "deeper" exists yet, so the backup succeeds only if the engine creates both
  // levels.
  std::string out = path::Native::Join(dir_, "new", "deeper");
  auto r = engine_.RunBackup("MSSQLSERVER", "Sales DB", "full", out);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(path::Native::Dir(r->BackupFile), out);
  std::string base = path::Native::Base(r->BackupFile);
  // The stamp changes with every run, so only the length is compared with a sample: 14 characters
  // of "Sales DB_full_", 15 of stamp and 4 of extension make 33.
  ASSERT_EQ(base.size(), std::string("Sales DB_full_20250131_140509.bak").size()) << base;
  EXPECT_EQ(base.rfind("Sales DB_full_", 0), 0u);
  EXPECT_EQ(base.substr(base.size() - 4), ".bak");
  EXPECT_EQ(r->SizeBytes, 12);
  EXPECT_TRUE(r->Compressed);
  EXPECT_EQ(r->FirstLSN, "41000000004000037");
  EXPECT_EQ(r->LastLSN, "41000000007200001");
  EXPECT_EQ(r->DatabaseLSN, "0");
  // One backup makes two runs, the statement and then the header query. The next backup's
  // statement is therefore calls[2], as used below.
  ASSERT_EQ(runner_.calls.size(), 2u);
  // The default instance is addressed as "." alone, while a named one is appended after a
  // backslash.
  EXPECT_EQ(runner_.calls[0].Server(), ".");
  EXPECT_EQ(runner_.calls[0].Query(),
            "BACKUP DATABASE [Sales DB] TO DISK=N'" + r->BackupFile + "' WITH COMPRESSION, INIT, STATS=10");

  r = engine_.RunBackup("SQLEXPRESS", "d", "log", out);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->BackupFile.substr(r->BackupFile.size() - 4), ".trn");
  EXPECT_EQ(runner_.calls[2].Server(), ".\\SQLEXPRESS");
}

// Each row gets past the checks before its own: the first has three empty values yet reports only
// the instance name, and the last fails on the type alone, with a valid folder that must still not
// have been created.
TEST_F(SqlOperations, BackupInputErrorsComeBeforeAnyRunOrDirectory) {
  std::string out = path::Native::Join(dir_, "made");
  struct Case {
    std::string instance, database, type, dir, message;
  } cases[] = {
      {"", "", "full", "", "instance name is required"},
      {"I", "", "full", "", "database name is required"},
      {"I", "d", "full", "", "output path is required"},
      {"I;x", "d", "full", out, R"(invalid character ';' in SQL identifier "I;x")"},
      {"I", "d'--", "full", out, R"(invalid character '\'' in SQL identifier "d'--")"},
      {"I", "d", "full", "relative", "backup path must be absolute: relative"},
      {"I", "d", "Full", out, R"(unsupported backup type "Full")"},
  };
  for (const auto& c : cases) {
    auto r = engine_.RunBackup(c.instance, c.database, c.type, c.dir);
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(Is(r.error(), ErrBackupFailed()));
    EXPECT_EQ(r.error().Message(), "mssql: backup operation failed: " + c.message);
  }
  EXPECT_TRUE(runner_.calls.empty());
  EXPECT_FALSE(fs::Exists(out));
}

// The fake returns no process error, so the failure can come only from the "Msg" line in the
// output. Of the two such lines, the first is reported, without the text line that follows it.
TEST_F(SqlOperations, BackupFailsOnAServerErrorLineOnly) {
  runner_.answer = [](const ToolCall&, std::string& out) {
    out =
        "Msg 3201, Level 16, State 1, Server H, Line 1\r\nCannot open backup device 'x'.\r\n"
        "Msg 3013, Level 16, State 1, Server H, Line 1\r\nBACKUP DATABASE is terminating abnormally.\r\n";
    return Error();
  };
  auto r = engine_.RunBackup("I", "d", "full", dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mssql: backup operation failed: Msg 3201, Level 16, State 1, Server H, Line 1");

  // The header query is best effort.
  runner_.answer = [](const ToolCall& c, std::string& out) -> Error {
    if (c.Query().rfind("RESTORE HEADERONLY", 0) == 0) return Error::New("sqlcmd: exit code 1");
    // The database name contains the words of an error line but not its form, so a check that
    // merely looked for those words would wrongly fail this backup.
    out = "Processed 1 pages for database 'msg level state', file 'x'.";
    return Error();
  };
  r = engine_.RunBackup("I", "msg level state", "differential", dir_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->SizeBytes, 0);  // the fake wrote no file
  EXPECT_EQ(r->FirstLSN, "");

  runner_.has_sqlcmd = false;
  // The missing client ends the backup with the same outer error as any other cause; its own text
  // is carried inside the message.
  r = engine_.RunBackup("I", "d", "full", dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mssql: backup operation failed: mssql: sqlcmd.exe not found on PATH");
}

TEST_F(SqlOperations, RestoreAndVerifyOutcomes) {
  std::string output;
  Error process_error;
  // Captures by reference, so each step below changes the client's answer by assigning `output` or
  // `process_error` before it calls the engine.
  runner_.answer = [&](const ToolCall&, std::string& out) {
    out = output;
    return process_error;
  };

  output =
      "Processed 8 pages for database 't', file 'd' on file 1.\r\nProcessed 2 pages for database 't', file "
      "'d_log' on file 1.\r\nRESTORE DATABASE successfully processed 10 pages in 0.1 seconds.\r\n";
  auto [ok, err] = engine_.RunRestore("MSSQLSERVER", "/b/it's.bak", "Target", false);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(ok->Status, "completed");
  // Two "Processed" lines name a file and count; the closing summary line does not.
  EXPECT_EQ(ok->FilesRestored, 2);
  EXPECT_EQ(ok->RestoredAs, "Target");
  // The single quote in the path is doubled inside the literal, which keeps the statement's string
  // intact.
  EXPECT_EQ(runner_.calls.back().Query(),
            "RESTORE DATABASE [Target] FROM DISK=N'/b/it''s.bak' WITH RECOVERY, REPLACE, STATS=10");
  EXPECT_EQ(json::Encode(*ok).find("\"error\""), std::string::npos);

  output = "Msg 3117, Level 16, State 1, Server H, Line 1\r\nThe log cannot be restored.\r\n";
  auto [failed, ferr] = engine_.RunRestore("I", "/b/d_log_1.trn", "Target", true);
  ASSERT_FALSE(ferr.ok());
  EXPECT_TRUE(Is(ferr, ErrRestoreFailed()));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, "failed");
  EXPECT_EQ(failed->FilesRestored, 0);
  EXPECT_EQ(failed->Error, "Msg 3117, Level 16, State 1, Server H, Line 1");
  // A log restore uses RESTORE LOG and has no REPLACE; passing true for no_recovery gives
  // NORECOVERY, which leaves the database ready for further restores.
  EXPECT_EQ(runner_.calls.back().Query(), "RESTORE LOG [Target] FROM DISK=N'/b/d_log_1.trn' WITH NORECOVERY, STATS=10");

  auto [none, nerr] = engine_.RunRestore("I", "/b/x.bak", "bad]name", false);
  EXPECT_FALSE(none);
  EXPECT_EQ(nerr.Message(), R"(mssql: restore operation failed: invalid character ']' in SQL identifier "bad]name")");
  // The client treats GO on a line of its own as the end of a batch, so a path with line breaks
  // could split the statement. It is refused before any run.
  auto [none2, nerr2] = engine_.RunRestore("I", "/b/x.bak\r\nGO", "t", false);
  EXPECT_FALSE(none2);
  EXPECT_EQ(nerr2.Message(),
            R"(mssql: restore operation failed: backup file path must not contain CR, LF or NUL: "/b/x.bak\r\nGO")");

  // Silence from the client with no process error counts as a valid backup.
  output = "";
  auto [valid, verr] = engine_.VerifyBackup("I", "/b/x.bak");
  ASSERT_TRUE(verr.ok()) << verr.Message();
  EXPECT_TRUE(valid->Valid);
  EXPECT_EQ(runner_.calls.back().Query(), "RESTORE VERIFYONLY FROM DISK=N'/b/x.bak'");

  output = "Sqlcmd: Error: Login failed.";
  process_error = Error::New("sqlcmd: exit code 1");
  auto [invalid, ierr] = engine_.VerifyBackup("I", "/b/x.bak");
  ASSERT_FALSE(ierr.ok());
  EXPECT_TRUE(Is(ierr, ErrVerifyFailed()));
  EXPECT_FALSE(invalid->Valid);
  // The text grows in layers: the fake's "sqlcmd: exit code 1" gets a "sqlcmd: " prefix and the
  // output from the run, then "sqlcmd error: " from the engine, because the output holds no server
  // error line.
  EXPECT_EQ(invalid->Error, "sqlcmd error: sqlcmd: sqlcmd: exit code 1: Sqlcmd: Error: Login failed.");

  // Remembered so that the last check can prove that a missing path starts no further run.
  size_t runs = runner_.calls.size();
  auto [missing, merr] = engine_.VerifyBackup("I", "");
  EXPECT_FALSE(missing);
  EXPECT_EQ(merr.Message(), "mssql: backup verification failed: backup file path is required");
  EXPECT_EQ(runner_.calls.size(), runs);
}

}  // namespace
}  // namespace kb::mssql
