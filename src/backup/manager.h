// The backup manager owns the process's single file-backup job: it runs one
// job at a time on command and can stop it from any thread. The other backup
// jobs (a database's, a virtual machine's) take the same one place, so no two
// jobs change the shared provider's settings under each other. A job compares
// its walk with the newest file snapshot's restore point, read from storage,
// so it keeps nothing between jobs: the first job of a new process is as
// incremental as any other.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "backup/collect.h"
#include "backup/errors.h"
#include "backup/job.h"
#include "backup/listing.h"
#include "core/context.h"
#include "core/error.h"
#include "core/partial.h"
#include "core/time.h"
#include "systemstate/collector.h"
#include "vss/provider.h"

namespace kb::backup {

// Where a job gets shadow copies, system state and volume names from; the
// defaults are the platform's, tests replace them.
struct JobEnvironment {
  std::function<std::unique_ptr<vss::Provider>(const vss::Config&)> newVSSProvider = vss::NewProvider;
  std::function<std::unique_ptr<systemstate::Collector>()> newCollector = systemstate::NewCollector;
  VolumeNameFunc volumeName;  // empty: the platform's path rules
};

// The place a job holds (BackupManager::AdmitJob):
// released, and the job's context ended, when the object goes. Move-only.
class JobAdmission {
 public:
  JobAdmission(JobAdmission&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  JobAdmission& operator=(JobAdmission&&) = delete;
  JobAdmission(const JobAdmission&) = delete;
  JobAdmission& operator=(const JobAdmission&) = delete;
  ~JobAdmission() {
    if (release_) release_();
  }

 private:
  friend class BackupManager;
  explicit JobAdmission(std::function<void()> release) : release_(std::move(release)) {}
  std::function<void()> release_;
};

class BackupManager {
 public:
  explicit BackupManager(BackupConfig config = {}, JobEnvironment env = {});
  virtual ~BackupManager() = default;
  BackupManager(const BackupManager&) = delete;
  BackupManager& operator=(const BackupManager&) = delete;

  // Runs one job on the calling thread. No job record comes back only when
  // the job is refused (no provider, no paths, a job already running).
  // `onAdmitted` runs once the job has been admitted, before it reads or
  // uploads anything; a refused job never calls it. `progress`, when given,
  // hears of the scan and the uploads.
  Partial<std::optional<BackupJob>> RunBackup(const std::function<void()>& on_admitted = {},
                                              const JobProgressFunc& progress = {});
  // Admits a job into the one place (RunBackup takes it too), refused
  // ("backup already running") while any job runs, and refusing one in turn
  // until the admission goes. Stop calls
  // `cancel` (which ends the job's context) and waits for the admission to
  // go; so does the admission's own end. Admit the job before it changes the
  // provider's settings.
  Result<JobAdmission> AdmitJob(CancelFunc cancel);
  // Cancels the running job and waits until it has fully ended; false at once
  // when no job runs.
  virtual bool Stop();
  const std::string& GetStagingDir() const { return config_.StagingDir; }
  const BackupConfig& Config() const { return config_; }

 private:
  const BackupConfig config_;
  const JobEnvironment env_;

  std::mutex mu_;  // guards the three job fields below
  bool job_running_ = false;
  CancelFunc job_cancel_;
  std::shared_ptr<std::shared_future<void>> job_done_;
};

}  // namespace kb::backup
