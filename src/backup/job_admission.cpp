// The one job place: the file backup (RunBackup) and the other jobs take it.
#include <future>

#include "backup/manager.h"

namespace kb::backup {

Result<JobAdmission> BackupManager::AdmitJob(CancelFunc cancel) {
  auto done = std::make_shared<std::promise<void>>();
  auto done_signal = std::make_shared<std::shared_future<void>>(done->get_future().share());
  {
    std::lock_guard lk(mu_);
    if (jobRunning_) return Fail("backup already running");
    jobRunning_ = true;
    jobCancel_ = cancel;
    jobDone_ = done_signal;
  }
  return JobAdmission([this, cancel, done, done_signal] {
    if (cancel) cancel();
    {
      std::lock_guard lk(mu_);
      jobRunning_ = false;
      if (jobDone_ == done_signal) {
        jobCancel_ = nullptr;
        jobDone_ = nullptr;
      }
    }
    done->set_value();
  });
}

}  // namespace kb::backup
