#include "app/command_env.h"
#include "app/handlers.h"

namespace kb::app {

ipc::BackupCommandResult failResult(const std::string& message) {
  ipc::BackupCommandResult r;
  r.Stderr = message;
  return r;
}

const std::vector<CommandSpec>& CommandTable() {
  static const std::vector<CommandSpec> table = {
      {.type = "backup_run", .handler = execBackupRun},
      {.type = "backup_list", .handler = execBackupList},
      {.type = "backup_stop", .handler = execBackupStop},
      {.type = "backup_restore", .handler = execBackupRestoreWithProgress, .tracked = true, .untrack_after_send = true},
      {.type = "backup_verify", .handler = execBackupVerify},
      {.type = "backup_test_restore", .handler = execBackupTestRestore},
      {.type = "backup_cleanup", .handler = execBackupCleanup},
  };
  return table;
}

const CommandSpec* FindCommand(std::string_view type) {
  for (const auto& spec : CommandTable())
    if (spec.type == type) return &spec;
  return nullptr;
}

ipc::BackupCommandResult executeCommand(CommandEnv& env) {
  const CommandSpec* spec = FindCommand(env.commandType);
  if (!env.manager && (!spec || !spec->runs_without_manager)) return failResult(kNotConfigured);
  if (!spec) return failResult("unknown backup command: " + env.commandType);
  if (!spec->tracked) return spec->handler(env);
  auto [ctx, finish] = env.canceller->track(env.commandId);
  env.ctx = ctx;
  auto result = spec->handler(env);
  finish();
  return result;
}

}  // namespace kb::app
