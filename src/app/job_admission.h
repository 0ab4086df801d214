// The backup jobs other than the file backup (a database's, a virtual
// machine's) take the backup manager's one place for a job before they set
// the shared provider's storage encryption: a command refused because another
// job runs changes nothing under that job's uploads.
#pragma once

#include "app/command_env.h"
#include "backup/manager.h"
#include "core/context.h"
#include "core/error.h"
#include "storage/provider.h"

namespace kb::app {

struct AdmittedJob {
  Context ctx;                     // the job's: backup_stop ends it, as it ends a file backup
  backup::JobAdmission admission;  // held until the job's answer is made
};

// Checks the payload's storage encryption, admits the job, then applies the
// encryption. `env.manager` must be set. Errors: those of
// CheckCommandStorageEncryption, "backup already running".
Result<AdmittedJob> AdmitBackupJob(const CommandEnv& env, storage::BackupProvider& provider);

}  // namespace kb::app
