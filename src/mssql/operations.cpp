// Backup, restore and verification of one database through the client.
#include <chrono>
#include <filesystem>

#include "core/log.h"
#include "core/os/fs.h"
#include "core/partial.h"
#include "core/path.h"
#include "core/text/strings.h"
#include "core/time.h"
#include "mssql/engine.h"
#include "mssql/tsql.h"

namespace kb::mssql {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not move when the system time is changed, so a duration cannot turn
// negative. The cast cuts fractions: 1.9 ms gives 1.
int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Joins both texts for the reader and keeps `fixed` as the cause, so that Is(error,
// ErrBackupFailed()) still holds for a message that ends in a specific reason.
Error Failed(const Error& fixed, const std::string& why) {
  return Error::WithCause(fixed.Message() + ": " + why, fixed);
}

// Why a statement failed: the server's error line where it printed one in
// English, else the run's own failure (its exit code under "-b", with the
// start of the output, whatever language the server speaks).
Error StatementFailure(const Partial<std::string>& run) {
  // The output is looked at before the run's own error, because the client can report success
  // while the server printed an error line. Without this check such a run would pass as completed.
  if (ContainsSqlError(run.value)) {
    std::string text = ExtractSqlError(run.value);
    return text.empty() ? Error() : Error::New(std::move(text));
  }
  return run.error;
}

// Local time as YYYYMMDD_HHMMSS.
std::string LocalFileStamp() {
  // Only the date and time separators are dropped and the space becomes an underscore: "2025/01/31
  // 14:05:09" turns into "20250131_140509", which has no character that a Windows file name
  // forbids.
  std::string stamp = FormatLocalStamp(Time::Now());  // "YYYY/MM/DD HH:MM:SS"
  std::string out;
  for (char c : stamp) {
    if (c == ' ')
      out += '_';
    else if (c != '/' && c != ':')
      out += c;
  }
  return out;
}

// The checks shared by every operation, in the order each one reports them.
struct Required {
  // Holds a reference to the caller's string, not a copy, so a Required must not outlive the call
  // it is built for.
  const char* what;
  const std::string& value;
};
// Stops at the first empty value, so the order of the list decides the message: with everything
// empty, the caller hears about the instance name alone.
Error CheckRequired(const Error& fixed, std::initializer_list<Required> values) {
  for (const auto& r : values)
    if (r.value.empty()) return Failed(fixed, std::string(r.what) + " is required");
  return Error();
}

}  // namespace

// Runs in a fixed order: input checks, output folder, BACKUP statement, file size, then LSNs.
// Whatever fails up to and including the statement fails the call; what comes after only leaves
// fields at their defaults, since the backup already exists by then.
Result<BackupResult> Engine::RunBackup(const std::string& instance, const std::string& database,
                                       const std::string& backup_type, const std::string& output_dir) {
  const Error& fixed = ErrBackupFailed();
  if (auto e =
          CheckRequired(fixed, {{"instance name", instance}, {"database name", database}, {"output path", output_dir}});
      !e.ok())
    return Fail(e);
  // All three validators run while the list is built; the loop then reports the first failure in
  // list order.
  for (auto e : {ValidateSQLIdentifier(instance), ValidateSQLIdentifier(database), ValidateBackupPath(output_dir)})
    if (!e.ok()) return Fail(Failed(fixed, e.Message()));

  auto start = Clock::now();
  std::string server = BuildServerName(instance);
  std::string stamp = LocalFileStamp();
  std::string ext = BackupExtension(backup_type);
  // An empty extension marks a type that is not supported. The comparison is exact, so "Full" is
  // refused where "full" gives ".bak". Checking here keeps a bad type from leaving a new folder
  // behind.
  if (ext.empty()) return Fail(Failed(fixed, "unsupported backup type " + str::Quote(backup_type)));
  std::string file = path::Native::Join(output_dir, database + "_" + backup_type + "_" + stamp + ext);

  std::error_code ec;
  // Creates missing parents too, and an existing folder is no error. The error_code overload
  // reports failure through `ec` instead of throwing.
  std::filesystem::create_directories(fs::FsPath(output_dir), ec);
  if (ec) return Fail(Failed(fixed, "create output dir: " + ec.message()));

  std::string query = BuildBackupQuery(database, file, backup_type);
  log::Info("mssql backup starting", "instance", instance, "database", database, "type", backup_type, "file", file);
  // The background context carries no cancellation from a caller, so a long backup is not cut
  // short that way.
  auto run = RunSqlcmdOutput(runner_, Context::Background(), server, query);
  if (Error why = StatementFailure(run); !why.ok()) return Fail(Failed(fixed, why.Message()));

  BackupResult result;
  result.InstanceName = instance;
  result.DatabaseName = database;
  result.BackupType = backup_type;
  result.BackupFile = file;
  // Taken before the header query, so the duration covers folder creation and the backup but not
  // the reading of LSNs.
  result.DurationMs = MillisSince(start);
  // When the file cannot be looked up from this process, the size stays 0 and the backup still
  // counts as done.
  if (auto info = fs::Lstat(file)) result.SizeBytes = info->size;
  result.Compressed = true;

  // LSNs exist only in the finished file's header, so this must follow the backup. A failure is
  // logged and leaves the LSN fields empty.
  auto header = SqlcmdQuery(Context::Background(), server, BuildHeaderQuery(file));
  if (!header)
    log::Warn("mssql: failed to retrieve LSN info", "error", header.error());
  else
    ParseLSNInfo(*header, result);

  log::Info("mssql backup completed", "instance", instance, "database", database, "type", backup_type, "file", file,
            "sizeBytes", result.SizeBytes, "durationMs", result.DurationMs);
  return result;
}

// Rejected input gives no record at all. Past the checks a record is returned on success and on
// failure alike, so a caller must look at the error and not just at whether a record is present.
Partial<std::optional<RestoreResult>> Engine::RunRestore(const std::string& instance, const std::string& backup_file,
                                                         const std::string& target_db, bool no_recovery) {
  const Error& fixed = ErrRestoreFailed();
  if (auto e = CheckRequired(
          fixed, {{"instance name", instance}, {"backup file path", backup_file}, {"target database name", target_db}});
      !e.ok())
    return {std::nullopt, e};
  // The target name must meet the identifier rules because it goes between brackets. The path goes
  // into a quoted literal, so it may hold characters that an identifier may not, such as a single
  // quote.
  for (auto e : {ValidateSQLIdentifier(instance), ValidateSQLIdentifier(target_db),
                 ValidateStatementText("backup file path", backup_file)})
    if (!e.ok()) return {std::nullopt, Failed(fixed, e.Message())};

  auto start = Clock::now();
  std::string server = BuildServerName(instance);
  std::string query = BuildRestoreQuery(target_db, backup_file, no_recovery);
  log::Info("mssql restore starting", "instance", instance, "backupFile", backup_file, "targetDB", target_db,
            "noRecovery", no_recovery);
  auto run = RunSqlcmdOutput(runner_, Context::Background(), server, query);

  // Names and duration are filled in before the outcome is judged, so a failed record carries them
  // too.
  RestoreResult result;
  result.DatabaseName = target_db;
  result.RestoredAs = target_db;
  result.DurationMs = MillisSince(start);
  if (Error failure = StatementFailure(run); !failure.ok()) {
    const std::string& why = failure.Message();
    result.Status = "failed";
    // The prefix in the record separates a failure of the client run from an error line of the
    // server. The returned error carries the reason without that prefix.
    result.Error = ContainsSqlError(run.value) ? why : "sqlcmd error: " + why;
    return {result, Failed(fixed, why)};
  }
  result.Status = "completed";
  // The count comes from the client's printed output, so it is set only after success and stays 0
  // in a failed record.
  result.FilesRestored = CountRestoredFiles(run.value);
  log::Info("mssql restore completed", "instance", instance, "targetDB", target_db, "durationMs", result.DurationMs);
  return {result, Error()};
}

// Follows the same pattern as RunRestore: no record for rejected input, otherwise a record with or
// without an error beside it.
Partial<std::optional<VerifyResult>> Engine::VerifyBackup(const std::string& instance, const std::string& backup_file) {
  const Error& fixed = ErrVerifyFailed();
  if (auto e = CheckRequired(fixed, {{"instance name", instance}, {"backup file path", backup_file}}); !e.ok())
    return {std::nullopt, e};
  // The instance name becomes part of the server address; hold it to the identifier rules too.
  for (auto e : {ValidateSQLIdentifier(instance), ValidateStatementText("backup file path", backup_file)})
    if (!e.ok()) return {std::nullopt, Failed(fixed, e.Message())};

  auto start = Clock::now();
  std::string server = BuildServerName(instance);
  log::Info("mssql verify starting", "instance", instance, "backupFile", backup_file);
  auto run = RunSqlcmdOutput(runner_, Context::Background(), server, BuildVerifyQuery(backup_file));

  VerifyResult result;
  result.BackupFile = backup_file;
  result.DurationMs = MillisSince(start);
  if (Error failure = StatementFailure(run); !failure.ok()) {
    const std::string& why = failure.Message();
    result.Error = ContainsSqlError(run.value) ? why : "sqlcmd error: " + why;
    return {result, Failed(fixed, why)};
  }
  // Valid starts as false and is set only here, after both the output and the run's own error have
  // been checked.
  result.Valid = true;
  log::Info("mssql verify completed", "instance", instance, "backupFile", backup_file, "valid", true, "durationMs",
            result.DurationMs);
  return {result, Error()};
}

}  // namespace kb::mssql
