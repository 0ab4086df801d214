#include "backup/manager.h"

#include "backup/backup_job.h"
#include "core/log.h"

namespace kb::backup {

BackupManager::BackupManager(BackupConfig config, JobEnvironment env)
    : config_(std::move(config)), env_(std::move(env)) {}

Partial<std::optional<BackupJob>> BackupManager::RunBackup(const std::function<void()>& on_admitted,
                                                           const JobProgressFunc& progress) {
  if (!config_.Provider) return {std::nullopt, Error::New("backup provider is required")};
  if (config_.Paths.empty()) return {std::nullopt, Error::New("backup paths are required")};
  // The job's own root: Stop cancels it, whichever command asks.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto admission = AdmitJob(cancel);
  if (!admission) return {std::nullopt, admission.error()};
  if (on_admitted) on_admitted();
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
    if (!job_running_) return false;
    cancel = job_cancel_;
    done = job_done_;
  }
  log::Plain("[backup] stopping backup manager");
  if (cancel) cancel();
  if (done) done->wait();
  {
    std::lock_guard lk(mu_);
    if (job_done_ == done) {
      job_cancel_ = nullptr;
      job_done_ = nullptr;
    }
  }
  log::Plain("[backup] backup manager stopped");
  return true;
}

}  // namespace kb::backup
