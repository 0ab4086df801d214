// The bare-metal recovery command: runs with or without a backup manager and
// can be cancelled by backup_stop.
#include "app/handlers.h"
#include "bmr/recovery.h"

namespace kb::app {

ipc::BackupCommandResult execBMRRecover(CommandEnv& env) {
  bmr::RecoveryConfig cfg;
  if (Error err = json::Decode(env.payload, cfg); !err.ok()) return failResult("invalid BMR config: " + err.Message());
  if (cfg.RecoveryToken.empty() || cfg.ServerURL.empty())
    return failResult("bmr recovery requires recoveryToken and serverUrl");
  bmr::RecoveryOutcome out = bmr::RunRecoveryWithTokenContext(env.ctx, cfg);
  if (!out.err.ok()) return failResult(out.err.Message());
  return marshalResult(out.result.value_or(bmr::RecoveryResult{}), Error());
}

}  // namespace kb::app
