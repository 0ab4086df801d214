// Command handlers, one file per subsystem.
#pragma once

#include <optional>

#include "app/command_env.h"
#include "backup/restore.h"
#include "core/partial.h"
#include "mssql/engine.h"

namespace kb::app {

ipc::BackupCommandResult execBackupStop(CommandEnv& env);
ipc::BackupCommandResult execBMRRecover(CommandEnv& env);

// File backup commands.
ipc::BackupCommandResult execBackupRun(CommandEnv& env);
ipc::BackupCommandResult execBackupList(CommandEnv& env);
ipc::BackupCommandResult execBackupRestoreWithProgress(CommandEnv& env);
ipc::BackupCommandResult execBackupVerify(CommandEnv& env);
ipc::BackupCommandResult execBackupTestRestore(CommandEnv& env);
ipc::BackupCommandResult execBackupCleanup(CommandEnv& env);

// System-state commands.
ipc::BackupCommandResult execSystemStateCollect(CommandEnv& env);
ipc::BackupCommandResult execHardwareProfile(CommandEnv& env);
// Shadow-copy writer commands ("vss_status", "vss_writer_list").
ipc::BackupCommandResult execVSS(CommandEnv& env);
// Their result from `provider`'s writer list.
ipc::BackupCommandResult vssWritersResult(std::string_view commandType, vss::Provider& provider);

// Hyper-V commands.
ipc::BackupCommandResult execHypervDiscover(CommandEnv& env);
ipc::BackupCommandResult execHypervBackup(CommandEnv& env);
ipc::BackupCommandResult execHypervRestore(CommandEnv& env);
ipc::BackupCommandResult execHypervCheckpoint(CommandEnv& env);
ipc::BackupCommandResult execHypervVMState(CommandEnv& env);
ipc::BackupCommandResult execVMRestoreFromBackup(CommandEnv& env);
ipc::BackupCommandResult execInstantBoot(CommandEnv& env);
ipc::BackupCommandResult execVMRestoreEstimate(CommandEnv& env);

// The provider snapshots are read from: the configured one, behind the vault when there is one.
std::shared_ptr<storage::BackupProvider> resolveRestoreProvider(const std::shared_ptr<backup::BackupManager>& manager,
                                                                const std::shared_ptr<vaultManagerRef>& vault);
ipc::BackupCommandResult marshalRestoreResult(const std::optional<backup::RestoreResult>& result, const Error& err);

// SQL Server commands.
ipc::BackupCommandResult execMSSQLDiscover(CommandEnv& env);
ipc::BackupCommandResult execMSSQLBackup(CommandEnv& env);
ipc::BackupCommandResult execMSSQLRestore(CommandEnv& env);
ipc::BackupCommandResult execMSSQLVerify(CommandEnv& env);
// The engine operations the SQL Server handlers call; tests replace them.
struct mssqlEngineOps {
  mssqlEngineOps();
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
mssqlEngineOps& mssqlEngine();

// Local vault commands.
ipc::BackupCommandResult execVaultSync(CommandEnv& env);
ipc::BackupCommandResult execVaultStatus(CommandEnv& env);
ipc::BackupCommandResult execVaultConfigure(CommandEnv& env);
// Copies the snapshot of a successful "backup_run" (its answer `stdout`) into
// the vault and reports it as an extra "backup_result"; runs on its own thread,
// counted in `in_progress` while it runs.
void startAutoSyncToVault(const std::string& stdout_text, std::shared_ptr<vaultManagerRef> vault,
                          std::shared_ptr<ipc::Conn> conn, std::shared_ptr<std::atomic<int64_t>> in_progress);
void autoSyncToVault(const std::string& stdout_text, const std::shared_ptr<vaultManagerRef>& vault,
                     const std::shared_ptr<ipc::Conn>& conn);
// The unsolicited result of an automatic sync, command id "vault-auto-sync-<id>".
void emitVaultAutoSyncResult(const std::shared_ptr<ipc::Conn>& conn, const std::string& snapshot_id,
                             const std::optional<backup::VaultSyncResult>& result, const Error& err);

}  // namespace kb::app
