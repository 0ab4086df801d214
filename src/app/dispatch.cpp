/*
 * Turns a command's type string into a handler call. ExecuteCommand looks the type up in one
 * static table, whose flags decide whether the command may run without a backup manager and
 * whether it runs under the canceller. A tracked command gets its context from Track before the
 * handler starts and is released by finish after it returns. Refusals come back as ordinary
 * results with the reason in Stderr.
 */
#include "app/command_env.h"
#include "app/handlers.h"

namespace kb::app {

// Success is left at its default here; the success helpers set it to true themselves.
ipc::BackupCommandResult FailResult(const std::string& message) {
  ipc::BackupCommandResult r;
  r.Stderr = message;
  return r;
}

// Built on the first call and kept until the program ends, so the entry pointers that FindCommand
// hands out stay valid.
const std::vector<CommandEntry>& CommandTable() {
  static const std::vector<CommandEntry> table = {
      {.type = "backup_run", .handler = ExecBackupRun},
      {.type = "backup_list", .handler = ExecBackupList},
      {.type = "backup_stop", .handler = ExecBackupStop, .runs_without_manager = true},  // also ends bmr_recover
      {.type = "backup_restore", .handler = ExecBackupRestoreWithProgress, .tracked = true, .untrack_after_send = true},
      {.type = "backup_verify", .handler = ExecBackupVerify},
      {.type = "backup_test_restore", .handler = ExecBackupTestRestore},
      {.type = "backup_cleanup", .handler = ExecBackupCleanup},
      {.type = "system_state_collect", .handler = ExecSystemStateCollect, .runs_without_manager = true},
      {.type = "hardware_profile", .handler = ExecHardwareProfile, .tracked = true, .runs_without_manager = true},
      {.type = "mssql_discover", .handler = ExecMSSQLDiscover, .tracked = true, .runs_without_manager = true},
      {.type = "mssql_backup", .handler = ExecMSSQLBackup},
      {.type = "mssql_restore", .handler = ExecMSSQLRestore},
      {.type = "mssql_verify", .handler = ExecMSSQLVerify},
      {.type = "hyperv_discover", .handler = ExecHypervDiscover, .tracked = true, .runs_without_manager = true},
      {.type = "hyperv_backup", .handler = ExecHypervBackup},
      {.type = "hyperv_restore", .handler = ExecHypervRestore},
      {.type = "hyperv_checkpoint", .handler = ExecHypervCheckpoint},
      {.type = "hyperv_vm_state", .handler = ExecHypervVMState},
      {.type = "vm_restore_from_backup", .handler = ExecVMRestoreFromBackup, .tracked = true},
      {.type = "vm_instant_boot", .handler = ExecInstantBoot, .tracked = true},
      {.type = "vm_restore_estimate", .handler = ExecVMRestoreEstimate},
      {.type = "bmr_recover", .handler = ExecBMRRecover, .tracked = true, .runs_without_manager = true},
      {.type = "vss_status", .handler = ExecVSS},
      {.type = "vss_writer_list", .handler = ExecVSS},
      {.type = "vault_sync", .handler = ExecVaultSync},
      {.type = "vault_status", .handler = ExecVaultStatus, .runs_without_manager = true},
      {.type = "vault_configure", .handler = ExecVaultConfigure},
  };
  return table;
}

// Exact, case-sensitive match by linear scan; an unknown type gives nullptr, which the caller must
// test.
const CommandEntry* FindCommand(std::string_view type) {
  for (const auto& entry : CommandTable())
    if (entry.type == type) return &entry;
  return nullptr;
}

ipc::BackupCommandResult ExecuteCommand(CommandEnv& env) {
  const CommandEntry* entry = FindCommand(env.commandType);
  // Checked before the unknown-type case: without a manager, type "foo" is answered with
  // kNotConfigured, and with one it gives "unknown backup command: foo".
  if (!env.manager && (!entry || !entry->runs_without_manager)) return FailResult(kNotConfigured);
  if (!entry) return FailResult("unknown backup command: " + env.commandType);
  if (!entry->tracked) return entry->handler(env);
  auto [ctx, finish] = env.canceller->Track(env.commandId);
  // Handlers such as ExecBMRRecover pass env.ctx on to their work, so the tracked context must be
  // in place before the call.
  env.ctx = ctx;
  auto result = entry->handler(env);
  finish();
  return result;
}

}  // namespace kb::app
