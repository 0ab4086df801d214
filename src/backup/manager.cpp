#include "backup/manager.h"

#include "backup/backup_job.h"
#include "core/log.h"

namespace kb::backup {

BackupManager::BackupManager(BackupConfig config, JobEnvironment env)
    : config_(std::move(config)), env_(std::move(env)) {}

Partial<std::optional<BackupJob>> BackupManager::RunBackup(const std::function<void()>& onAdmitted,
                                                           const JobProgressFunc& progress) {
  if (!config_.Provider) return {std::nullopt, Error::New("backup provider is required")};
  if (config_.Paths.empty()) return {std::nullopt, Error::New("backup paths are required")};
  // The job's own root: Stop cancels it, whichever command asks.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto admission = AdmitJob(cancel);
  if (!admission) return {std::nullopt, admission.error()};
  if (onAdmitted) onAdmitted();
  // The job's leases end before the admission does: Stop returns only once
  // the shadow copy and the staging folder are gone.
  FileBackupJob job(config_, env_, ctx, progress);
  return job.Run();
}

bool BackupManager::Stop() {
  CancelFunc cancel;
  std::shared_ptr<std::shared_future<void>> done;
  {
    std::lock_guard lk(mu_);
    if (!jobRunning_) return false;
    cancel = jobCancel_;
    done = jobDone_;
  }
  log::Plain("[backup] stopping backup manager");
  if (cancel) cancel();
  if (done) done->wait();
  {
    std::lock_guard lk(mu_);
    if (jobDone_ == done) {
      jobCancel_ = nullptr;
      jobDone_ = nullptr;
    }
  }
  log::Plain("[backup] backup manager stopped");
  return true;
}

}  // namespace kb::backup
