#include "backup/manager.h"

#include "backup/backup_job.h"
#include "core/log.h"

namespace kb::backup {

BackupManager::BackupManager(BackupConfig config, JobEnvironment env)
    : config_(std::move(config)), env_(std::move(env)) {}

// The one running job's hold on the manager: its cancel function for Stop,
// and the signal Stop waits for, given when the lease ends.
class BackupManager::Admission {
 public:
  Admission(BackupManager& manager, Context ctx, CancelFunc cancel)
      : manager_(manager),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        done_(std::make_shared<std::promise<void>>()),
        done_signal_(std::make_shared<std::shared_future<void>>(done_->get_future().share())) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() {
    cancel_();
    {
      std::lock_guard lk(manager_.mu_);
      manager_.jobRunning_ = false;
      if (manager_.jobDone_ == done_signal_) {
        manager_.jobCancel_ = nullptr;
        manager_.jobDone_ = nullptr;
      }
    }
    done_->set_value();
  }
  const Context& Ctx() const { return ctx_; }
  const CancelFunc& Cancel() const { return cancel_; }
  const std::shared_ptr<std::shared_future<void>>& DoneSignal() const { return done_signal_; }

 private:
  BackupManager& manager_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<std::promise<void>> done_;
  std::shared_ptr<std::shared_future<void>> done_signal_;
};

std::unique_ptr<BackupManager::Admission> BackupManager::Admit() {
  // The job's own root: Stop cancels it, whichever command asks.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::lock_guard lk(mu_);
  if (jobRunning_) {
    cancel();
    return nullptr;
  }
  auto admission = std::make_unique<Admission>(*this, std::move(ctx), std::move(cancel));
  jobRunning_ = true;
  jobCancel_ = admission->Cancel();
  jobDone_ = admission->DoneSignal();
  return admission;
}

Partial<std::optional<BackupJob>> BackupManager::RunBackup(const std::function<void()>& onAdmitted,
                                                           const JobProgressFunc& progress) {
  if (!config_.Provider) return {std::nullopt, Error::New("backup provider is required")};
  if (config_.Paths.empty()) return {std::nullopt, Error::New("backup paths are required")};
  std::unique_ptr<Admission> admission = Admit();
  if (!admission) return {std::nullopt, Error::New("backup already running")};
  if (onAdmitted) onAdmitted();
  // The job's leases end before the admission does: Stop returns only once
  // the shadow copy and the staging folder are gone.
  FileBackupJob job(config_, env_, admission->Ctx(), progress);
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
