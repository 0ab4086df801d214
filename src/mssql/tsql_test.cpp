#include "mssql/tsql.h"

#include <gtest/gtest.h>

#include "core/system.h"

namespace kb::mssql {
namespace {

bool Windows() { return std::string(sys::PlatformName()) == "windows"; }

TEST(SQLIdentifier, AcceptsOnlyThePlainCharacters) {
  EXPECT_TRUE(validateSQLIdentifier("Sales DB_2024-v1.0").ok());
  EXPECT_TRUE(validateSQLIdentifier("").ok());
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
    auto err = validateSQLIdentifier(c.name);
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(SQLBackupPath, MustBeAbsoluteWithoutTraversal) {
  std::string root = Windows() ? "C:\\backups" : "/backups";
  std::string sep = Windows() ? "\\" : "/";
  EXPECT_TRUE(validateBackupPath(root + sep + "x" + sep + ".." + sep + "y").ok());  // cleaning resolves the step
  EXPECT_EQ(validateBackupPath("rel" + sep + "dir").Message(), "backup path must be absolute: rel" + sep + "dir");
  for (std::string p : {std::string("..") + sep + "x", sep + "a" + sep + "b..c"}) {
    auto err = validateBackupPath(p);
    ASSERT_FALSE(err.ok()) << p;
    EXPECT_EQ(err.Message(), "path traversal not allowed: " + p);
  }
  EXPECT_EQ(validateBackupPath(root + "\nGO").Message(),
            "backup path must not contain CR, LF or NUL: " + std::string("\"") +
                (Windows() ? "C:\\\\backups" : "/backups") + "\\nGO\"");
}

TEST(SQLStatements, QuoteEveryValue) {
  EXPECT_EQ(buildBackupQuery("a]b", "/s/it's.bak", "full"),
            "BACKUP DATABASE [a]]b] TO DISK=N'/s/it''s.bak' WITH COMPRESSION, INIT, STATS=10");
  EXPECT_EQ(buildBackupQuery("d", "/f.bak", "differential"),
            "BACKUP DATABASE [d] TO DISK=N'/f.bak' WITH DIFFERENTIAL, COMPRESSION, INIT, STATS=10");
  EXPECT_EQ(buildBackupQuery("d", "/f.trn", "log"),
            "BACKUP LOG [d] TO DISK=N'/f.trn' WITH COMPRESSION, INIT, STATS=10");
  EXPECT_EQ(buildBackupQuery("d", "/f", "Full"), "");
  EXPECT_EQ(buildRestoreQuery("t", "/x/d_full.bak", false),
            "RESTORE DATABASE [t] FROM DISK=N'/x/d_full.bak' WITH RECOVERY, REPLACE, STATS=10");
  // A log set is applied with RESTORE LOG.
  EXPECT_EQ(buildRestoreQuery("t", "/x/d_log.TRN", true),
            "RESTORE LOG [t] FROM DISK=N'/x/d_log.TRN' WITH NORECOVERY, STATS=10");
  EXPECT_EQ(buildVerifyQuery("/\xC3\xBC/a'b"), "RESTORE VERIFYONLY FROM DISK=N'/\xC3\xBC/a''b'");
  EXPECT_EQ(buildHeaderQuery("/a"), "RESTORE HEADERONLY FROM DISK=N'/a'");
}

TEST(SQLServerErrors, OnlyTheClientsErrorHeaderCounts) {
  const std::string header = "Msg 3201, Level 16, State 2, Server HOST, Line 1";
  EXPECT_TRUE(containsSqlError("Processed 10 pages.\n  " + header + "\r\nCannot open backup device."));
  EXPECT_EQ(extractSqlError("x\n" + header + "\r\nCannot open"), header);
  // A database named after the words, and prose that mentions them.
  for (std::string out : {"Processed 5 pages for database 'msg level state', file 'x'.",
                          "the msg at level 3 changed state ", "Msg x, Level 1, State 1", ""}) {
    EXPECT_FALSE(containsSqlError(out)) << out;
  }
  EXPECT_EQ(extractSqlError("nothing here"), "unknown SQL error");
}

TEST(SQLRestoreOutput, CountsFilesNotTheSummary) {
  std::string out =
      "Processed 352 pages for database 'd', file 'd' on file 1.\r\n"
      "Processed 2 pages for database 'd', file 'd_log' on file 1.\r\n"
      "RESTORE DATABASE successfully processed 354 pages in 0.1 seconds (27.6 MB/sec).\r\n";
  EXPECT_EQ(countRestoredFiles(out), 2);
  EXPECT_EQ(countRestoredFiles("RESTORE LOG successfully processed 0 pages"), 1);
  EXPECT_EQ(countRestoredFiles(""), 1);
}

TEST(SQLHeaderOutput, LsnsComeFromTheirColumns) {
  std::vector<std::string> cols(56, "x");
  cols[13] = "37000000012800001";
  cols[14] = "37000000014400001";
  cols[16] = "37000000009600001";
  std::string row;
  for (size_t i = 0; i < cols.size(); ++i) row += (i ? "|" : "") + cols[i];
  BackupResult r;
  parseLSNInfo("-----\nshort|row\n" + row + "\n(1 rows affected)\n", r);
  EXPECT_EQ(r.FirstLSN, "37000000012800001");
  EXPECT_EQ(r.LastLSN, "37000000014400001");
  EXPECT_EQ(r.DatabaseLSN, "37000000009600001");
  BackupResult none;
  parseLSNInfo("a|b|c\n", none);
  EXPECT_EQ(none.FirstLSN, "");
}

}  // namespace
}  // namespace kb::mssql
