#include "app/job_admission.h"

#include "app/storage_encryption.h"

namespace kb::app {

Result<AdmittedJob> AdmitBackupJob(const CommandEnv& env, storage::BackupProvider& provider) {
  if (auto setting = CheckCommandStorageEncryption(&provider, env.payload); !setting) return Fail(setting.error());
  auto [ctx, cancel] = WithCancel(env.ctx);
  auto admission = env.manager->AdmitJob(cancel);
  if (!admission) {
    cancel();
    return Fail(admission.error());
  }
  // Checked above, so this only sets what the payload asks for.
  if (Error err = ApplyCommandStorageEncryption(&provider, env.payload); !err.ok()) return Fail(err);
  return AdmittedJob{ctx, std::move(*admission)};
}

}  // namespace kb::app
