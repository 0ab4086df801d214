/*
 * Builds the engine's BACKUP and RESTORE statements and reads the server's messages and header
 * rows. Names and paths enter a statement only through the two quoting functions, which double the
 * closing character. The validators are separate and return an error; the builders do not call
 * them, so checking is up to the caller. The readers work line by line on the client's combined
 * output and tolerate unrelated lines.
 */
#include "mssql/tsql.h"

#include <cstdio>

#include "core/path.h"
#include "core/text/strings.h"
#include "mssql/sqlcmd.h"

namespace kb::mssql {
namespace {

// A rune as a single-quoted character literal with Go-style escapes.
std::string QuoteRune(uint32_t cp) {
  char buf[16];
  switch (cp) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  // The common control characters have returned above, so this meets only the rest: 1 becomes
  // '\x01'.
  if (cp < 0x20 || cp == 0x7f) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", static_cast<unsigned>(cp));
    return buf;
  }
  // Invisible and format characters are shown by number.
  bool invisible = (cp >= 0x80 && cp < 0xa0) || cp == 0xad || (cp >= 0x200b && cp <= 0x200f) ||
                   (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xfeff;
  if (invisible) {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", static_cast<unsigned>(cp));
    return buf;
  }
  std::string out = "'";
  str::AppendRune(out, cp);
  return out + "'";
}

// substr stops at the end of `s`, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "<n>" digits at s[i], advancing i; false when there are none.
bool Digits(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

// "Msg <n>, Level <n>, State <n>" at the start of a trimmed line.
bool IsErrorHeader(std::string_view line) {
  size_t i = 0;
  // Each word must be followed at once by digits. "Msg 911, Level 16, State 11, Server X" matches,
  // and what comes after the last number is ignored. "Meldung 911, Ebene 16" does not match, so
  // for a server in another language the exit code has to show the failure.
  for (std::string_view word : {"Msg ", ", Level ", ", State "}) {
    if (!StartsWith(line.substr(i), word)) return false;
    i += word.size();
    if (!Digits(line, i)) return false;
  }
  return true;
}

}  // namespace

Error ValidateSQLIdentifier(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == ' ';
    if (ok) {
      ++i;
      continue;
    }
    // The character is decoded whole so that the message shows it and not just its first byte. The
    // loop can step by single bytes because it accepts only ASCII.
    size_t len = 1;
    uint32_t cp = str::DecodeRune(name, i, len);
    return Error::New("invalid character " + QuoteRune(cp) + " in SQL identifier " + str::Quote(name));
  }
  return Error();
}

Error ValidateStatementText(std::string_view what, std::string_view value) {
  // The length is given because the literal holds a NUL; without it the view would end there and
  // NUL would not be searched for.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return Error::New(std::string(what) + " must not contain CR, LF or NUL: " + str::Quote(value));
  return Error();
}

Error ValidateBackupPath(std::string_view p) {
  std::string cleaned = path::Native::Clean(p);
  // A plain substring test, so a file name such as "sales..bak" is refused as well.
  if (str::Contains(cleaned, "..")) return Error::New("path traversal not allowed: " + std::string(p));
  if (!path::Native::IsAbs(cleaned)) return Error::New("backup path must be absolute: " + std::string(p));
  // Checks the path as given, not its cleaned form.
  return ValidateStatementText("backup path", p);
}

// Only the closing bracket ends the name, so only it is doubled: br]ack[et becomes [br]]ack[et].
std::string QuoteIdentifier(std::string_view name) { return "[" + str::ReplaceAll(name, "]", "]]") + "]"; }

// The N prefix makes the literal Unicode. Without it the server would convert the text to a code
// page, where some characters may turn into others. The text it's becomes N'it''s'.
std::string QuoteString(std::string_view text) { return "N'" + str::ReplaceAll(text, "'", "''") + "'"; }

std::string BackupExtension(std::string_view backup_type) {
  if (backup_type == "full" || backup_type == "differential") return ".bak";
  if (backup_type == "log") return ".trn";
  // An unknown type gives an empty text here and in BuildBackupQuery, so the caller has to test
  // for it.
  return "";
}

std::string BuildBackupQuery(std::string_view database, std::string_view file, std::string_view backup_type) {
  // INIT, used by all three forms, overwrites backup sets already in the file instead of appending
  // to them.
  std::string target = " " + QuoteIdentifier(database) + " TO DISK=" + QuoteString(file) + " WITH ";
  if (backup_type == "full") return "BACKUP DATABASE" + target + "COMPRESSION, INIT, STATS=10";
  if (backup_type == "differential") return "BACKUP DATABASE" + target + "DIFFERENTIAL, COMPRESSION, INIT, STATS=10";
  if (backup_type == "log") return "BACKUP LOG" + target + "COMPRESSION, INIT, STATS=10";
  return "";
}

// The name alone decides, not the content, so a log backup has to keep the ".trn" that
// BackupExtension gives it.
bool IsLogBackupFile(std::string_view file) { return str::ToLower(path::Native::Ext(file)) == ".trn"; }

std::string BuildRestoreQuery(std::string_view target_db, std::string_view file, bool no_recovery) {
  // NORECOVERY leaves the database in the restoring state so that further backups can be applied;
  // RECOVERY brings it online and ends the sequence.
  std::string recovery = no_recovery ? "NORECOVERY" : "RECOVERY";
  std::string source = " " + QuoteIdentifier(target_db) + " FROM DISK=" + QuoteString(file) + " WITH " + recovery;
  // A log backup is applied with RESTORE LOG; RESTORE DATABASE refuses a log set.
  if (IsLogBackupFile(file)) return "RESTORE LOG" + source + ", STATS=10";
  // REPLACE lets the restore overwrite an existing database of that name.
  return "RESTORE DATABASE" + source + ", REPLACE, STATS=10";
}

std::string BuildVerifyQuery(std::string_view file) { return "RESTORE VERIFYONLY FROM DISK=" + QuoteString(file); }

std::string BuildHeaderQuery(std::string_view file) { return "RESTORE HEADERONLY FROM DISK=" + QuoteString(file); }

bool ContainsSqlError(std::string_view output) {
  for (const auto& line : str::Split(output, '\n'))
    if (IsErrorHeader(str::TrimSpace(line))) return true;
  return false;
}

std::string ExtractSqlError(std::string_view output) {
  for (const auto& line : str::Split(output, '\n')) {
    auto trimmed = str::TrimSpace(line);
    // Returns the first header line only; the server's explanation, on the line after it, is not
    // included.
    if (IsErrorHeader(trimmed)) return std::string(trimmed);
  }
  return "unknown SQL error";
}

int CountRestoredFiles(std::string_view output) {
  int count = 0;
  for (const auto& line : str::Split(output, '\n')) {
    std::string lower = str::ToLower(str::TrimSpace(line));
    // The server prints one "Processed N pages for database ..." line per file. Its closing
    // "RESTORE DATABASE successfully processed ..." line starts differently and is not counted.
    if (StartsWith(lower, "processed") && str::Contains(lower, "pages")) ++count;
  }
  // Output without such lines counts as one file, so the result is never 0.
  return count == 0 ? 1 : count;
}

void ParseLSNInfo(std::string_view output, BackupResult& result) {
  // The header query's documented columns: ..., 14 FirstLSN, 15 LastLSN,
  // 16 CheckpointLSN, 17 DatabaseBackupLSN, ... (1-based).
  constexpr size_t kFirst = 13, kLast = 14, kDatabaseBackup = 16;
  for (const auto& line : SqlcmdDataLines(output)) {
    auto fields = str::Split(line, '|');
    // Messages and other short lines have fewer columns than a header row and are passed over. If
    // no row is long enough, `result` stays as it was.
    if (fields.size() < 30) continue;
    auto field = [&](size_t i) { return std::string(str::TrimSpace(fields[i])); };
    result.FirstLSN = field(kFirst);
    result.LastLSN = field(kLast);
    result.DatabaseLSN = field(kDatabaseBackup);
    // Only the first header row is read, even if the file holds several backup sets.
    return;
  }
}

}  // namespace kb::mssql
