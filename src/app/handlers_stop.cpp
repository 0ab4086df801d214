/*
 * Stops the backup job and whatever the canceller holds, and succeeds even when nothing was there
 * to stop.
 */
#include "app/handlers.h"

namespace kb::app {

ipc::BackupCommandResult ExecBackupStop(CommandEnv& env) {
  bool stopped = env.manager && env.manager->Stop();
  if (env.canceller && env.canceller->CancelAll()) stopped = true;
  ipc::BackupCommandResult r;
  r.Success = true;
  r.Stdout = stopped ? "{\"stopped\":true}" : "{\"stopped\":false}";
  return r;
}

}  // namespace kb::app
