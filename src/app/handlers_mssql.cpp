// The SQL Server commands: discover, back up into storage as a snapshot,
// verify, restore.
#include "app/handlers.h"
#include "app/job_admission.h"
#include "core/log.h"
#include "core/os/dacl.h"
#include "core/path.h"
#include "mssql/snapshot_store.h"
#include "mssql/tsql.h"

namespace kb::app {
namespace {

// None of the three values is checked in this file. BackupType passes to the engine unchanged, and
// the answer repeats the type that the engine reports back.
struct MssqlBackupPayload {
  std::string Instance;
  std::string Database;
  std::string BackupType;
  static constexpr auto Fields() {
    using R = MssqlBackupPayload;
    return std::make_tuple(json::F("instance", &R::Instance), json::F("database", &R::Database),
                           json::F("backupType", &R::BackupType));
  }
};

// The backup to restore is named either by SnapshotID or by BackupFile; when both are given the
// snapshot wins. TargetDatabase and NoRecovery go straight to the engine.
struct MssqlRestorePayload {
  std::string Instance;
  std::string SnapshotID;
  std::string BackupFile;
  std::string TargetDatabase;
  bool NoRecovery = false;
  static constexpr auto Fields() {
    using R = MssqlRestorePayload;
    return std::make_tuple(json::F("instance", &R::Instance), json::F("snapshotId", &R::SnapshotID),
                           json::F("backupFile", &R::BackupFile), json::F("targetDatabase", &R::TargetDatabase),
                           json::F("noRecovery", &R::NoRecovery));
  }
};

// Instance, SnapshotID and BackupFile must keep the same names here as in the restore payload,
// because RunOnArtifact reads them from whichever payload type it is given.
struct MssqlVerifyPayload {
  std::string Instance;
  std::string SnapshotID;
  std::string BackupFile;
  static constexpr auto Fields() {
    using R = MssqlVerifyPayload;
    return std::make_tuple(json::F("instance", &R::Instance), json::F("snapshotId", &R::SnapshotID),
                           json::F("backupFile", &R::BackupFile));
  }
};

// The answer to "mssql_backup". The agent reads it as a map, so every level
// declares its keys in alphabetical order.
struct MssqlBackupMetadata {
  // Three values go out under two keys each: instance, database and backup type. BackupAnswer
  // assigns each pair from one source, so the two keys cannot disagree.
  std::string backupFile, backupFileName, backupKind = "mssql_database", backupSubtype;
  bool compressed = false;
  std::string database, databaseBackupLsn, databaseName;
  int64_t durationMs = 0;
  std::string firstLsn, instance, instanceName, lastLsn, mssqlBackupType;
  int64_t sizeBytes = 0;
  std::string storagePrefix;
  static constexpr auto Fields() {
    using R = MssqlBackupMetadata;
    return std::make_tuple(json::F("backupFile", &R::backupFile), json::F("backupFileName", &R::backupFileName),
                           json::F("backupKind", &R::backupKind), json::F("backupSubtype", &R::backupSubtype),
                           json::F("compressed", &R::compressed), json::F("database", &R::database),
                           json::F("databaseBackupLsn", &R::databaseBackupLsn),
                           json::F("databaseName", &R::databaseName), json::F("durationMs", &R::durationMs),
                           json::F("firstLsn", &R::firstLsn), json::F("instance", &R::instance),
                           json::F("instanceName", &R::instanceName), json::F("lastLsn", &R::lastLsn),
                           json::F("mssqlBackupType", &R::mssqlBackupType), json::F("sizeBytes", &R::sizeBytes),
                           json::F("storagePrefix", &R::storagePrefix));
  }
};

// modTime is text that has already been formatted, so encoding this view makes no further decision
// about time zone or precision.
struct MssqlSnapshotFileView {
  std::string backupPath, modTime;
  int64_t size = 0;
  std::string sourcePath;
  static constexpr auto Fields() {
    using R = MssqlSnapshotFileView;
    return std::make_tuple(json::F("backupPath", &R::backupPath), json::F("modTime", &R::modTime),
                           json::F("size", &R::size), json::F("sourcePath", &R::sourcePath));
  }
};

struct MssqlSnapshotView {
  std::vector<MssqlSnapshotFileView> files;
  std::string id;
  int64_t size = 0;
  std::string timestamp;
  static constexpr auto Fields() {
    using R = MssqlSnapshotView;
    return std::make_tuple(json::F("files", &R::files), json::F("id", &R::id), json::F("size", &R::size),
                           json::F("timestamp", &R::timestamp));
  }
};

// The two defaults are never overwritten: a database backup is stored as one file, and backupType
// only tells it from other kinds of backup. Whether it was "full" or something else stands in the
// metadata.
struct MssqlBackupAnswer {
  std::string backupType = "database";
  int64_t bytesBackedUp = 0;
  int filesBackedUp = 1;
  MssqlBackupMetadata metadata;
  MssqlSnapshotView snapshot;
  std::string snapshotId;
  static constexpr auto Fields() {
    using R = MssqlBackupAnswer;
    return std::make_tuple(json::F("backupType", &R::backupType), json::F("bytesBackedUp", &R::bytesBackedUp),
                           json::F("filesBackedUp", &R::filesBackedUp), json::F("metadata", &R::metadata),
                           json::F("snapshot", &R::snapshot), json::F("snapshotId", &R::snapshotId));
  }
};

// Answers show no fraction of a second, while the stored manifest keeps it. Two snapshots can
// therefore show the same time here and still have a clear order in storage.
std::string WholeSecondsUTC(Time t) { return FormatUTC(t, "%Y-%m-%dT%H:%M:%SZ"); }

// Joins the engine's report (names, LSNs, duration) with the stored snapshot (identifier, keys,
// sizes, times). The snapshot must hold at least one file, because front() on an empty list is
// undefined. Sizes come from the stored file and not from r.SizeBytes: a stored file of 12 bytes
// gives 12 for both bytesBackedUp and sizeBytes.
MssqlBackupAnswer BackupAnswer(const mssql::BackupResult& r, const backup::Snapshot& snap) {
  const backup::SnapshotFile& file = snap.files.front();
  MssqlBackupAnswer a;
  a.snapshotId = snap.id;
  a.bytesBackedUp = file.size;
  auto& m = a.metadata;
  m.instance = m.instanceName = r.InstanceName;
  m.database = m.databaseName = r.DatabaseName;
  m.backupSubtype = m.mssqlBackupType = r.BackupType;
  // The engine's path lies in a staging folder that does not outlast the command, so only the base
  // name is passed on. The backupFile key below is the file's place in storage, such as
  // "snapshots/<id>/files/Sales DB_full_20250131_140509.bak".
  m.backupFileName = path::Native::Base(r.BackupFile);
  m.backupFile = file.backupPath;
  m.storagePrefix = backup::SnapshotPrefix(snap.id);
  m.firstLsn = r.FirstLSN;
  m.lastLsn = r.LastLSN;
  m.databaseBackupLsn = r.DatabaseLSN;
  m.compressed = r.Compressed;
  m.durationMs = r.DurationMs;
  m.sizeBytes = file.size;
  a.snapshot = {.files = {{.backupPath = file.backupPath,
                           .modTime = WholeSecondsUTC(file.modTime),
                           .size = file.size,
                           .sourcePath = file.sourcePath}},
                .id = snap.id,
                .size = snap.size,
                .timestamp = WholeSecondsUTC(snap.timestamp)};
  return a;
}

// The folder is private to the helper; the engine writes and reads the backup
// file there as its service account. Without that right the statement fails
// with the server's own "access denied", so a failure here is only a warning.
void GrantEngineAccess(const std::string& dir, const std::string& instance) {
  if (!mssql::ValidateSQLIdentifier(instance).ok() || instance.empty()) return;  // the engine refuses it anyway
  if (auto e = MssqlEngine().GrantAccess(dir, instance); !e.ok())
    log::Warn("mssql: could not grant the instance access to its folder", "dir", dir, "instance", instance, "error", e);
}

}  // namespace

// One table for the whole process, built on first use. It is returned by reference so that its
// members can be replaced, and nothing here locks it, so replace them only while no command is
// running.
MssqlEngineOps& MssqlEngine() {
  static MssqlEngineOps ops;
  return ops;
}

// Each default asks for mssql::Engine() inside its lambda, so building the table does not touch
// the engine; that happens when a command calls the member.
MssqlEngineOps::MssqlEngineOps() {
  RunBackup = [](const std::string& instance, const std::string& database, const std::string& type,
                 const std::string& dir) { return mssql::Engine().RunBackup(instance, database, type, dir); };
  RunRestore = [](const std::string& instance, const std::string& file, const std::string& target, bool no_recovery) {
    return mssql::Engine().RunRestore(instance, file, target, no_recovery);
  };
  VerifyBackup = [](const std::string& instance, const std::string& file) {
    return mssql::Engine().VerifyBackup(instance, file);
  };
  DiscoverInstances = [](const Context& ctx) { return mssql::Engine().DiscoverInstances(ctx); };
  // The right goes to the account that the instance runs under, not to the helper's own, since it
  // is the instance that opens the file.
  GrantAccess = [](const std::string& dir, const std::string& instance) {
    return dacl::GrantModify(dir, mssql::ServiceAccount(instance));
  };
}

// Needs neither a payload nor a configured backup. Only an error from the discovery is turned into
// a failure here; an empty list is passed on as an answer.
ipc::BackupCommandResult ExecMSSQLDiscover(CommandEnv& env) {
  auto instances = MssqlEngine().DiscoverInstances(env.ctx);
  if (!instances) return FailResult(instances.error().Message());
  return MarshalResult(*instances, Error());
}

// The payload and the provider are checked before the job place is asked for, so a request that
// cannot run never blocks another backup. The place is free again once the handler has returned.
ipc::BackupCommandResult ExecMSSQLBackup(CommandEnv& env) {
  MssqlBackupPayload p;
  if (auto e = json::Decode(env.payload, p); !e.ok()) return FailResult("invalid MSSQL backup payload: " + e.Message());
  // A missing manager and a manager without a provider get the same refusal. The local shared
  // pointer also keeps the provider alive for the whole upload.
  auto provider = env.manager ? env.manager->Config().Provider : nullptr;
  if (!provider) return FailResult("backup not configured");
  auto job = AdmitBackupJob(env, *provider);
  if (!job) return FailResult(job.error().Message());
  // The job's context is used instead of env.ctx, because that is the one backup_stop ends; the
  // upload then fails with "backup stopped".
  auto out = mssql::BackupDatabaseToStorage(job->ctx, *provider, env.manager->GetStagingDir(), p.Instance, p.Database,
                                            [&](const std::string& dir) {
                                              // The grant has to come first: the engine creates
                                              // the file in this folder under its own account.
                                              GrantEngineAccess(dir, p.Instance);
                                              return MssqlEngine().RunBackup(p.Instance, p.Database, p.BackupType, dir);
                                            });
  if (!out) return FailResult(out.error().Message());
  return MarshalResult(BackupAnswer(out->backup, out->stored), Error());
}

// Restore and verification share their shape: fetch the file, run the engine, clean up.
template <class Payload, class Run>
ipc::BackupCommandResult RunOnArtifact(CommandEnv& env, const char* what, Run run) {
  // Decoding comes first, so a malformed payload is refused before anything is downloaded.
  Payload p;
  if (auto e = json::Decode(env.payload, p); !e.ok())
    return FailResult(std::string("invalid MSSQL ") + what + " payload: " + e.Message());
  // Unlike a backup, a missing manager is not refused here. It leaves a null provider and an empty
  // staging path, and the resolver judges whether the request needs them; a relative key then
  // gives "backup provider is required".
  auto provider = env.manager ? env.manager->Config().Provider : nullptr;
  std::string staging = env.manager ? env.manager->GetStagingDir() : "";
  // Keep artifact in scope until run has returned, since a downloaded copy is removed with it and
  // the engine would find no file.
  auto artifact = mssql::ResolveMSSQLBackupArtifact(env.ctx, provider.get(), p.SnapshotID, p.BackupFile, staging);
  if (!artifact) return FailResult(artifact.error().Message());
  // An empty folder means that the user's own local file is used in place, and the access list of
  // its folder is left alone.
  if (!artifact->folder.Empty()) GrantEngineAccess(artifact->folder.Path(), p.Instance);  // a folder of ours
  auto [result, err] = run(p, artifact->path);
  // An error wins over a result. A failed verification can bring both, and the agent then gets the
  // message and no result. Neither an error nor a result counts as a failure too, with "no
  // result".
  return !err.ok() || !result ? FailResult(!err.ok() ? err.Message() : "no result") : MarshalResult(*result, Error());
}

// The word "restore" serves only the payload error text; the lambda adds the two values that
// verification does not have.
ipc::BackupCommandResult ExecMSSQLRestore(CommandEnv& env) {
  return RunOnArtifact<MssqlRestorePayload>(env, "restore", [](const MssqlRestorePayload& p, const std::string& file) {
    return MssqlEngine().RunRestore(p.Instance, file, p.TargetDatabase, p.NoRecovery);
  });
}

ipc::BackupCommandResult ExecMSSQLVerify(CommandEnv& env) {
  return RunOnArtifact<MssqlVerifyPayload>(env, "verify", [](const MssqlVerifyPayload& p, const std::string& file) {
    return MssqlEngine().VerifyBackup(p.Instance, file);
  });
}

}  // namespace kb::app
