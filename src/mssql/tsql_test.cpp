/*
 * Pins the exact text that the T-SQL helpers produce and what they read back from client output.
 * Each test passes literal input straight to the pure functions and compares whole messages or
 * statements, so changing a word or a space in either fails here. The first half covers validation
 * and statement building, the second half error detection, file counting and LSN parsing. Nothing
 * is shared between tests, and no server is needed.
 */
#include "mssql/tsql.h"

#include <gtest/gtest.h>

#include "core/os/system.h"

namespace kb::mssql {
namespace {

bool Windows() { return std::string(sys::PlatformName()) == "windows"; }

// A refused character is reported as its whole UTF-8 sequence, not as a single byte: the two bytes
// CA BC appear together in the message. Control characters are shown escaped, so NUL becomes \x00.
// The NUL case passes an explicit length of 3, because construction from a plain C string would
// stop after "a".
TEST(SQLIdentifier, AcceptsOnlyThePlainCharacters) {
  EXPECT_TRUE(ValidateSQLIdentifier("Sales DB_2024-v1.0").ok());
  EXPECT_TRUE(ValidateSQLIdentifier("").ok());
  struct Case {
    std::string name, message;
  } cases[] = {
      {"a;b", R"(invalid character ';' in SQL identifier "a;b")"},
      {"a]b", R"(invalid character ']' in SQL identifier "a]b")"},
      {"O'Brien", R"(invalid character '\'' in SQL identifier "O'Brien")"},
      {"x\xCA\xBCy", "invalid character '\xCA\xBC' in SQL identifier \"x\xCA\xBCy\""},  // U+02BC, a "Unicode quote"
      {"db$(PATH)", R"x(invalid character '$' in SQL identifier "db$(PATH)")x"},
      {"a|b", R"(invalid character '|' in SQL identifier "a|b")"},
      {"Caf\xC3\xA9", "invalid character '\xC3\xA9' in SQL identifier \"Caf\xC3\xA9\""},
      {std::string("a\0b", 3), R"(invalid character '\x00' in SQL identifier "a\x00b")"},
      {"a\nGO", R"(invalid character '\n' in SQL identifier "a\nGO")"},
  };
  for (const auto& c : cases) {
    auto err = ValidateSQLIdentifier(c.name);
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(SQLBackupPath, MustBeAbsoluteWithoutTraversal) {
  std::string root = Windows() ? "C:\\backups" : "/backups";
  std::string sep = Windows() ? "\\" : "/";
  EXPECT_TRUE(ValidateBackupPath(root + sep + "x" + sep + ".." + sep + "y").ok());  // cleaning resolves the step
  EXPECT_EQ(ValidateBackupPath("rel" + sep + "dir").Message(), "backup path must be absolute: rel" + sep + "dir");
  // Both inputs fix the order and width of the check. "../x" is relative too, yet the traversal
  // message wins, and "b..c" is refused although its dots are only part of a name.
  for (std::string p : {std::string("..") + sep + "x", sep + "a" + sep + "b..c"}) {
    auto err = ValidateBackupPath(p);
    ASSERT_FALSE(err.ok()) << p;
    EXPECT_EQ(err.Message(), "path traversal not allowed: " + p);
  }
  // The refused value is quoted with escapes, so the Windows form shows its backslash doubled and
  // the newline appears as \n.
  EXPECT_EQ(ValidateBackupPath(root + "\nGO").Message(),
            "backup path must not contain CR, LF or NUL: " + std::string("\"") +
                (Windows() ? "C:\\\\backups" : "/backups") + "\\nGO\"");
}

TEST(SQLStatements, QuoteEveryValue) {
  EXPECT_EQ(BuildBackupQuery("a]b", "/s/it's.bak", "full"),
            "BACKUP DATABASE [a]]b] TO DISK=N'/s/it''s.bak' WITH COMPRESSION, INIT, STATS=10");
  EXPECT_EQ(BuildBackupQuery("d", "/f.bak", "differential"),
            "BACKUP DATABASE [d] TO DISK=N'/f.bak' WITH DIFFERENTIAL, COMPRESSION, INIT, STATS=10");
  EXPECT_EQ(BuildBackupQuery("d", "/f.trn", "log"),
            "BACKUP LOG [d] TO DISK=N'/f.trn' WITH COMPRESSION, INIT, STATS=10");
  // The type is matched with its letter case: "Full" is not "full" and gives an empty statement,
  // which callers have to check for.
  EXPECT_EQ(BuildBackupQuery("d", "/f", "Full"), "");
  EXPECT_EQ(BuildRestoreQuery("t", "/x/d_full.bak", false),
            "RESTORE DATABASE [t] FROM DISK=N'/x/d_full.bak' WITH RECOVERY, REPLACE, STATS=10");
  // A log set is applied with RESTORE LOG.
  EXPECT_EQ(BuildRestoreQuery("t", "/x/d_log.TRN", true),
            "RESTORE LOG [t] FROM DISK=N'/x/d_log.TRN' WITH NORECOVERY, STATS=10");
  EXPECT_EQ(BuildVerifyQuery("/\xC3\xBC/a'b"), "RESTORE VERIFYONLY FROM DISK=N'/\xC3\xBC/a''b'");
  EXPECT_EQ(BuildHeaderQuery("/a"), "RESTORE HEADERONLY FROM DISK=N'/a'");
}

TEST(SQLServerErrors, OnlyTheClientsErrorHeaderCounts) {
  const std::string header = "Msg 3201, Level 16, State 2, Server HOST, Line 1";
  // The header is found on a later line and behind leading spaces; the extraction below must also
  // drop the carriage return.
  EXPECT_TRUE(ContainsSqlError("Processed 10 pages.\n  " + header + "\r\nCannot open backup device."));
  EXPECT_EQ(ExtractSqlError("x\n" + header + "\r\nCannot open"), header);
  // A database named after the words, and prose that mentions them.
  for (std::string out : {"Processed 5 pages for database 'msg level state', file 'x'.",
                          "the msg at level 3 changed state ", "Msg x, Level 1, State 1", ""}) {
    EXPECT_FALSE(ContainsSqlError(out)) << out;
  }
  EXPECT_EQ(ExtractSqlError("nothing here"), "unknown SQL error");
}

TEST(SQLRestoreOutput, CountsFilesNotTheSummary) {
  std::string out =
      "Processed 352 pages for database 'd', file 'd' on file 1.\r\n"
      "Processed 2 pages for database 'd', file 'd_log' on file 1.\r\n"
      "RESTORE DATABASE successfully processed 354 pages in 0.1 seconds (27.6 MB/sec).\r\n";
  // Two lines begin with "Processed", one for data and one for the log. The summary, whose 354 is
  // 352 + 2, begins with "RESTORE" and is not counted.
  EXPECT_EQ(CountRestoredFiles(out), 2);
  EXPECT_EQ(CountRestoredFiles("RESTORE LOG successfully processed 0 pages"), 1);
  EXPECT_EQ(CountRestoredFiles(""), 1);
}

TEST(SQLHeaderOutput, LsnsComeFromTheirColumns) {
  // The LSNs sit at zero-based columns 13, 14 and 16 of a 56-column row. The filler "x" elsewhere
  // makes an index that is off by one show up.
  std::vector<std::string> cols(56, "x");
  cols[13] = "37000000012800001";
  cols[14] = "37000000014400001";
  cols[16] = "37000000009600001";
  std::string row;
  for (size_t i = 0; i < cols.size(); ++i) row += (i ? "|" : "") + cols[i];
  BackupResult r;
  // The dashes and the two-column line come before the real row, so the parser must pass over
  // lines with too few columns instead of taking the first line it sees.
  ParseLSNInfo("-----\nshort|row\n" + row + "\n(1 rows affected)\n", r);
  EXPECT_EQ(r.FirstLSN, "37000000012800001");
  EXPECT_EQ(r.LastLSN, "37000000014400001");
  EXPECT_EQ(r.DatabaseLSN, "37000000009600001");
  BackupResult none;
  ParseLSNInfo("a|b|c\n", none);
  EXPECT_EQ(none.FirstLSN, "");
}

}  // namespace
}  // namespace kb::mssql
