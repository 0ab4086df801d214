// Command handlers, one file per subsystem.
#pragma once

#include "app/command_env.h"

namespace kb::app {

ipc::BackupCommandResult execBackupStop(CommandEnv& env);

}  // namespace kb::app
