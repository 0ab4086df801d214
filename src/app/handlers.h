// Command handlers, one file per subsystem.
#pragma once

#include <optional>

#include "app/command_env.h"
#include "backup/restore.h"
#include "core/partial.h"
#include "mssql/engine.h"

namespace kb::app {

ipc::BackupCommandResult ExecBackupStop(CommandEnv& env);
ipc::BackupCommandResult ExecBMRRecover(CommandEnv& env);

// File backup commands.
ipc::BackupCommandResult ExecBackupRun(CommandEnv& env);
ipc::BackupCommandResult ExecBackupList(CommandEnv& env);
ipc::BackupCommandResult ExecBackupRestoreWithProgress(CommandEnv& env);
ipc::BackupCommandResult ExecBackupVerify(CommandEnv& env);
ipc::BackupCommandResult ExecBackupTestRestore(CommandEnv& env);
ipc::BackupCommandResult ExecBackupCleanup(CommandEnv& env);

// System-state commands.
ipc::BackupCommandResult ExecSystemStateCollect(CommandEnv& env);
ipc::BackupCommandResult ExecHardwareProfile(CommandEnv& env);
// Shadow-copy writer commands ("vss_status", "vss_writer_list").
ipc::BackupCommandResult ExecVSS(CommandEnv& env);
// Their result from `provider`'s writer list.
ipc::BackupCommandResult VssWritersResult(std::string_view command_type, vss::Provider& provider);

// Hyper-V commands.
ipc::BackupCommandResult ExecHypervDiscover(CommandEnv& env);
ipc::BackupCommandResult ExecHypervBackup(CommandEnv& env);
ipc::BackupCommandResult ExecHypervRestore(CommandEnv& env);
ipc::BackupCommandResult ExecHypervCheckpoint(CommandEnv& env);
ipc::BackupCommandResult ExecHypervVMState(CommandEnv& env);
ipc::BackupCommandResult ExecVMRestoreFromBackup(CommandEnv& env);
ipc::BackupCommandResult ExecInstantBoot(CommandEnv& env);
ipc::BackupCommandResult ExecVMRestoreEstimate(CommandEnv& env);

// The provider snapshots are read from: the configured one, behind the vault when there is one.
std::shared_ptr<storage::BackupProvider> ResolveRestoreProvider(const std::shared_ptr<backup::BackupManager>& manager,
                                                                const std::shared_ptr<VaultManagerRef>& vault);
ipc::BackupCommandResult MarshalRestoreResult(const std::optional<backup::RestoreResult>& result, const Error& err);

// SQL Server commands.
ipc::BackupCommandResult ExecMSSQLDiscover(CommandEnv& env);
ipc::BackupCommandResult ExecMSSQLBackup(CommandEnv& env);
ipc::BackupCommandResult ExecMSSQLRestore(CommandEnv& env);
ipc::BackupCommandResult ExecMSSQLVerify(CommandEnv& env);
// The engine operations the SQL Server handlers call; tests replace them.
struct MssqlEngineOps {
  MssqlEngineOps();
  std::function<Result<std::vector<mssql::SQLInstance>>(const Context&)> DiscoverInstances;
  std::function<Result<mssql::BackupResult>(const std::string&, const std::string&, const std::string&,
                                            const std::string&)>
      RunBackup;
  std::function<Partial<std::optional<mssql::RestoreResult>>(const std::string&, const std::string&, const std::string&,
                                                             bool)>
      RunRestore;
  std::function<Partial<std::optional<mssql::VerifyResult>>(const std::string&, const std::string&)> VerifyBackup;
  // Lets the instance's engine, which reads and writes backup files as its
  // own service account, into a job's folder (arguments: folder, instance).
  std::function<Error(const std::string&, const std::string&)> GrantAccess;
};
MssqlEngineOps& MssqlEngine();

// Local vault commands.
ipc::BackupCommandResult ExecVaultSync(CommandEnv& env);
ipc::BackupCommandResult ExecVaultStatus(CommandEnv& env);
ipc::BackupCommandResult ExecVaultConfigure(CommandEnv& env);
// Copies the snapshot of a successful "backup_run" (its answer `stdout`) into
// the vault and reports it as an extra "backup_result"; runs on its own thread,
// counted in `in_progress` while it runs.
void StartAutoSyncToVault(const std::string& stdout_text, std::shared_ptr<VaultManagerRef> vault,
                          std::shared_ptr<ipc::Conn> conn, std::shared_ptr<std::atomic<int64_t>> in_progress);
void AutoSyncToVault(const std::string& stdout_text, const std::shared_ptr<VaultManagerRef>& vault,
                     const std::shared_ptr<ipc::Conn>& conn);
// The unsolicited result of an automatic sync, command id "vault-auto-sync-<id>".
void EmitVaultAutoSyncResult(const std::shared_ptr<ipc::Conn>& conn, const std::string& snapshot_id,
                             const std::optional<backup::VaultSyncResult>& result, const Error& err);

}  // namespace kb::app
