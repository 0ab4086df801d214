#include "app/command_env.h"
#include "app/handlers.h"

namespace kb::app {

ipc::BackupCommandResult failResult(const std::string& message) {
  ipc::BackupCommandResult r;
  r.Stderr = message;
  return r;
}

const std::vector<CommandEntry>& CommandTable() {
  static const std::vector<CommandEntry> table = {
      {.type = "backup_run", .handler = execBackupRun},
      {.type = "backup_list", .handler = execBackupList},
      {.type = "backup_stop", .handler = execBackupStop, .runs_without_manager = true},  // also ends bmr_recover
      {.type = "backup_restore", .handler = execBackupRestoreWithProgress, .tracked = true, .untrack_after_send = true},
      {.type = "backup_verify", .handler = execBackupVerify},
      {.type = "backup_test_restore", .handler = execBackupTestRestore},
      {.type = "backup_cleanup", .handler = execBackupCleanup},
      {.type = "system_state_collect", .handler = execSystemStateCollect, .runs_without_manager = true},
      {.type = "hardware_profile", .handler = execHardwareProfile, .tracked = true, .runs_without_manager = true},
      {.type = "mssql_discover", .handler = execMSSQLDiscover, .tracked = true, .runs_without_manager = true},
      {.type = "mssql_backup", .handler = execMSSQLBackup},
      {.type = "mssql_restore", .handler = execMSSQLRestore},
      {.type = "mssql_verify", .handler = execMSSQLVerify},
      {.type = "hyperv_discover", .handler = execHypervDiscover, .tracked = true, .runs_without_manager = true},
      {.type = "hyperv_backup", .handler = execHypervBackup},
      {.type = "hyperv_restore", .handler = execHypervRestore},
      {.type = "hyperv_checkpoint", .handler = execHypervCheckpoint},
      {.type = "hyperv_vm_state", .handler = execHypervVMState},
      {.type = "vm_restore_from_backup", .handler = execVMRestoreFromBackup, .tracked = true},
      {.type = "vm_instant_boot", .handler = execInstantBoot, .tracked = true},
      {.type = "vm_restore_estimate", .handler = execVMRestoreEstimate},
      {.type = "bmr_recover", .handler = execBMRRecover, .tracked = true, .runs_without_manager = true},
      {.type = "vss_status", .handler = execVSS},
      {.type = "vss_writer_list", .handler = execVSS},
      {.type = "vault_sync", .handler = execVaultSync},
      {.type = "vault_status", .handler = execVaultStatus, .runs_without_manager = true},
      {.type = "vault_configure", .handler = execVaultConfigure},
  };
  return table;
}

const CommandEntry* FindCommand(std::string_view type) {
  for (const auto& entry : CommandTable())
    if (entry.type == type) return &entry;
  return nullptr;
}

ipc::BackupCommandResult executeCommand(CommandEnv& env) {
  const CommandEntry* entry = FindCommand(env.commandType);
  if (!env.manager && (!entry || !entry->runs_without_manager)) return failResult(kNotConfigured);
  if (!entry) return failResult("unknown backup command: " + env.commandType);
  if (!entry->tracked) return entry->handler(env);
  auto [ctx, finish] = env.canceller->track(env.commandId);
  env.ctx = ctx;
  auto result = entry->handler(env);
  finish();
  return result;
}

}  // namespace kb::app
