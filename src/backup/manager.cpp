#include "backup/manager.h"

#include <chrono>

#include "backup/create.h"
#include "backup/listing.h"
#include "backup/stale_snapshots.h"
#include "backup/system_state_store.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"

namespace kb::backup {
namespace {

// Runs the job's clean-ups in the order they must happen, however the job ends.
struct JobCleanup {
  std::function<void()> removeStaging;
  std::function<void()> releaseVSS;
  std::function<void()> resetState;
  ~JobCleanup() {
    if (removeStaging) removeStaging();
    if (releaseVSS) releaseVSS();
    if (resetState) resetState();
  }
};

std::string ListText(const std::vector<std::string>& items) { return "[" + str::Join(items, " ") + "]"; }

}  // namespace

BackupManager::BackupManager(BackupConfig config, JobEnvironment env)
    : config_(std::move(config)), env_(std::move(env)) {}

std::pair<std::optional<BackupJob>, Error> BackupManager::RunBackup(const std::function<void()>& onAdmitted,
                                                                    const JobProgressFunc& progress) {
  if (!config_.Provider) return {std::nullopt, Error::New("backup provider is required")};
  if (config_.Paths.empty()) return {std::nullopt, Error::New("backup paths are required")};

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = std::make_shared<std::promise<void>>();
  auto done_signal = std::make_shared<std::shared_future<void>>(done->get_future().share());
  {
    std::lock_guard lk(mu_);
    if (jobRunning_) {
      cancel();
      return {std::nullopt, Error::New("backup already running")};
    }
    jobRunning_ = true;
    jobCancel_ = cancel;
    jobDone_ = done_signal;
  }
  JobCleanup cleanup;
  cleanup.resetState = [this, cancel, done, done_signal] {
    cancel();
    {
      std::lock_guard lk(mu_);
      jobRunning_ = false;
      if (jobDone_ == done_signal) {
        jobCancel_ = nullptr;
        jobDone_ = nullptr;
      }
    }
    done->set_value();
  };
  if (onAdmitted) onAdmitted();

  BackupJob job;
  job.ID = newJobID();
  job.StartedAt = Time::Now();
  job.Status = kStatusRunning;
  std::vector<std::string> paths = config_.Paths;
  std::vector<std::string> live_paths;
  auto stopped = [&]() -> std::pair<std::optional<BackupJob>, Error> {
    job.Status = kStatusStopped;
    job.CompletedAt = Time::Now();
    job.Error = ErrBackupStopped();
    return {std::move(job), ErrBackupStopped()};
  };
  VolumeNameFunc volume_name = env_.volumeName;
  if (!volume_name) volume_name = [](std::string_view p) { return path::Native::VolumeName(p); };

  std::optional<vss::VSSSession> session;
  std::shared_ptr<vss::Provider> vss_provider;
  if (config_.VSSEnabled) {
    if (ctx.Done()) return stopped();
    auto started = std::chrono::steady_clock::now();
    vss_provider = env_.newVSSProvider(vss::Config{true, 600, true});
    auto [vctx, vcancel] = WithTimeout(ctx, std::chrono::seconds(600));
    auto created = vss_provider->CreateShadowCopy(vctx, extractVolumes(paths, volume_name));
    vcancel();
    if (!created) {
      log::Plain("[backup] VSS shadow copy failed, proceeding without VSS: " + created.error().Message());
    } else {
      session = std::move(*created);
      vss::VSSMetadata meta;
      meta.ShadowCopyID = session->ID;
      meta.CreationTime = session->CreatedAt;
      meta.Writers = session->Writers;
      meta.ExposedPaths = session->ShadowPaths;
      meta.Warnings = session->Warnings;
      meta.DurationMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      job.VSSMetadata = std::move(meta);
      if (!session->Warnings.empty()) {
        log::Plain("[backup] VSS completed with " + std::to_string(session->Warnings.size()) +
                   " warning(s): " + ListText(session->Warnings));
      }
      cleanup.releaseVSS = [vss_provider, s = *session] {
        if (auto e = vss_provider->ReleaseShadowCopy(s)) {
          log::Plain("[backup] failed to release VSS shadow copy: " + e.Message());
        }
      };
    }
  }

  std::string staging;
  if (config_.SystemStateEnabled) {
    if (ctx.Done()) return stopped();
    auto collected = env_.newCollector()->CollectSystemState(ctx);
    if (!collected) {
      log::Plain("[backup] system state collection failed, proceeding without: " + collected.error().Message());
    } else {
      job.SystemStateManifest = std::move(collected->manifest);
      staging = collected->stagingDir;
      cleanup.removeStaging = [staging] {
        if (auto e = fs::RemoveAll(staging)) {
          log::Plain("[backup] failed to clean up system state staging dir: " + e.Message());
        }
      };
    }
  }

  // Files are read from the shadow copy but recorded under their live paths,
  // so restores by folder and recovery see the real locations.
  if (session) {
    live_paths = paths;
    paths = rewritePathsForVSS(paths, session->ShadowPaths, volume_name);
  }
  if (!staging.empty()) {
    paths.push_back(staging);
    if (session) live_paths.push_back(staging);
  }
  if (ctx.Done()) return stopped();

  auto [files, scan_err] =
      collectBackupFilesFromPaths(ctx, paths, lastSnapshotTime_, session ? &live_paths : nullptr, progress);
  if (Is(scan_err, ErrBackupStopped())) return stopped();
  if (scan_err) log::Plain("[backup] backup file scan completed with errors: " + scan_err.Message());

  if (files.empty()) {
    if (ctx.Done()) return stopped();
    job.Status = kStatusSkipped;
    job.CompletedAt = Time::Now();
    job.Error = scan_err;
    return {std::move(job), scan_err};
  }

  std::function<void(const std::string&)> store_state;
  if (job.SystemStateManifest) {
    store_state = [&](const std::string& id) {
      storeSystemState(ctx, config_.Provider.get(), id, *job.SystemStateManifest, staging);
    };
  }
  auto [snap, upload_err] = CreateSnapshotContext(ctx, config_.Provider.get(), files, store_state, progress);
  if (Is(upload_err, ErrBackupStopped())) return stopped();
  job.CompletedAt = Time::Now();
  job.Snapshot = std::move(snap);
  if (job.Snapshot) {
    job.FilesBackedUp = static_cast<int>(job.Snapshot->files.size());
    job.BytesBackedUp = job.Snapshot->size;
  }
  if (ctx.Done()) return stopped();

  Error retention_err;
  if (job.Snapshot && config_.Retention > 0) {
    Error err = DeleteSnapshotContext(ctx, config_.Provider.get(), config_.Retention);
    if (Is(err, ErrBackupStopped())) return stopped();
    if (err) {
      retention_err = err;
      log::Plain("[backup] failed to enforce snapshot retention: " + err.Message());
    }
  }
  if (job.Snapshot && job.Snapshot->timestamp > lastSnapshotTime_) lastSnapshotTime_ = job.Snapshot->timestamp;
  // What killed jobs left behind: prefixes without a manifest, old enough that no job still writes them.
  removeStaleIncompleteSnapshots(ctx, config_.Provider.get(), Time::Now(), job.Snapshot ? job.Snapshot->id : "");

  if (!upload_err) {
    job.Status = kStatusCompleted;
    job.Error = Join({scan_err, retention_err});
    return {std::move(job), Error()};
  }
  job.Status = kStatusFailed;
  Error failed = Join({scan_err, upload_err});
  job.Error = failed;
  return {std::move(job), failed};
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
