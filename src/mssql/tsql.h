// Building T-SQL statements from outside values, and reading the server's
// verdict from the command-line client's output. Pure functions.
//
// Values reach a statement only as validated identifiers (bracket-quoted) or
// as Unicode string literals N'...' with "'" doubled; CR, LF and NUL are
// refused in both, since the client treats a line that starts with ":" or
// "GO" as its own command.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "mssql/records.h"

namespace kb::mssql {

// Every character must be an ASCII letter or digit, "_", "-", "." or a space;
// otherwise "invalid character '<c>' in SQL identifier "<name>"". Empty passes.
Error ValidateSQLIdentifier(std::string_view name);
// An absolute output directory without ".." after cleaning: "path traversal
// not allowed: <path>", "backup path must be absolute: <path>", or the
// control-character refusal of ValidateStatementText.
Error ValidateBackupPath(std::string_view path);
// Refuses CR, LF and NUL in a value bound for a string literal:
// "<what> must not contain CR, LF or NUL: "<value>"".
Error ValidateStatementText(std::string_view what, std::string_view value);

// "[name]" with "]" doubled.
std::string QuoteIdentifier(std::string_view name);
// "N'text'" with "'" doubled.
std::string QuoteString(std::string_view text);

// The BACKUP statement for "full", "differential" or "log"; "" for any other type.
std::string BuildBackupQuery(std::string_view database, std::string_view path, std::string_view backup_type);
// RESTORE DATABASE, or RESTORE LOG for a transaction-log backup (".trn").
std::string BuildRestoreQuery(std::string_view target_db, std::string_view path, bool no_recovery);
std::string BuildVerifyQuery(std::string_view path);
std::string BuildHeaderQuery(std::string_view path);
// ".bak" or ".trn"; "" for a type not supported.
std::string BackupExtension(std::string_view backup_type);
// True for a file name ending in ".trn" (any letter case): a transaction-log backup.
bool IsLogBackupFile(std::string_view path);

// True when a line of the output is a server error header
// ("Msg <n>, Level <n>, State <n>...").
bool ContainsSqlError(std::string_view output);
// The first such line, or "unknown SQL error".
std::string ExtractSqlError(std::string_view output);
// Lines starting with "Processed" and naming pages: one per database file.
// Reported as at least 1.
int CountRestoredFiles(std::string_view output);
// FirstLSN, LastLSN and DatabaseBackupLSN from the header query's first row.
void ParseLSNInfo(std::string_view output, BackupResult& result);

}  // namespace kb::mssql
