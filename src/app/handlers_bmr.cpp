// The bare-metal recovery command: runs with or without a backup manager and
// can be cancelled by backup_stop.
#include "app/handlers.h"
#include "bmr/recovery.h"

namespace kb::app {

ipc::BackupCommandResult ExecBMRRecover(CommandEnv& env) {
  bmr::RecoveryConfig cfg;
  if (Error err = json::Decode(env.payload, cfg); !err.ok()) return FailResult("invalid BMR config: " + err.Message());
  if (cfg.RecoveryToken.empty() || cfg.ServerURL.empty())
    return FailResult("bmr recovery requires recoveryToken and serverUrl");
  bmr::RecoveryOutcome out = bmr::RunRecoveryWithTokenContext(env.ctx, cfg);
  if (!out.err.ok()) return FailResult(out.err.Message());
  return MarshalResult(out.result.value_or(bmr::RecoveryResult{}), Error());
}

}  // namespace kb::app
