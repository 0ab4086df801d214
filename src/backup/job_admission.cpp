// The one job place: the file backup (RunBackup) and the other jobs take it.
#include <future>

#include "backup/manager.h"

namespace kb::backup {

Result<JobAdmission> BackupManager::AdmitJob(CancelFunc cancel) {
  auto done = std::make_shared<std::promise<void>>();
  auto done_signal = std::make_shared<std::shared_future<void>>(done->get_future().share());
  {
    std::lock_guard lk(mu_);
    if (job_running_) return Fail("backup already running");
    job_running_ = true;
    job_cancel_ = cancel;
    job_done_ = done_signal;
  }
  return JobAdmission([this, cancel, done, done_signal] {
    if (cancel) cancel();
    {
      std::lock_guard lk(mu_);
      job_running_ = false;
      if (job_done_ == done_signal) {
        job_cancel_ = nullptr;
        job_done_ = nullptr;
      }
    }
    done->set_value();
  });
}

}  // namespace kb::backup
