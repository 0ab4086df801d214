#include "backup/manager.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "backup/create.h"
#include "backup/listing.h"
#include "backup/manifest_fetch.h"
#include "backup/stale_snapshots.h"
#include "backup/system_state_store.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"

namespace kb::backup {
namespace {

// One record of a job's request retries and connection faults, on every way out of the job.
struct TransferSummary {
  std::string job_id;
  http::FaultTally before = http::CurrentTally();
  ~TransferSummary() {
    auto d = http::CurrentTally().Since(before);
    log::Info("cloud transfer retries", "job", job_id, "retries", d.retries, "faults", d.FaultsText());
  }
};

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

// True when `path` or one of its parent directories is in `set`.
bool AtOrBelow(const PathSet& set, std::string path) {
  for (;;) {
    if (set.contains(path)) return true;
    std::string parent = path::Native::Dir(path);
    if (parent == path || parent.empty() || parent == ".") return false;
    path = std::move(parent);
  }
}

// Retention spares a snapshot that may hold the only stored copy of a file
// this job could not read or store again (or whose manifest cannot be read).
bool HoldsLastCopy(const Context& ctx, storage::BackupProvider& provider, const SnapshotRef& ref,
                   const PathSet& unstored) {
  auto snap = fetchManifest(ctx, provider, ref.id, "snapshot-manifest-*.json");
  bool holds = !snap;
  if (snap) {
    for (const SnapshotFile& f : RestorePointFiles(std::move(*snap))) {
      if ((holds = AtOrBelow(unstored, f.sourcePath))) break;
    }
  }
  if (holds) {
    log::Plain(
        "[backup] snapshot kept beyond retention: it may hold the only stored copy of a file not stored again: " +
        ref.id);
  }
  return holds;
}

}  // namespace

BackupManager::BackupManager(BackupConfig config, JobEnvironment env)
    : config_(std::move(config)), env_(std::move(env)) {}

Partial<std::optional<BackupJob>> BackupManager::RunBackup(const std::function<void()>& onAdmitted,
                                                           const JobProgressFunc& progress) {
  if (!config_.Provider) return {std::nullopt, Error::New("backup provider is required")};
  if (config_.Paths.empty()) return {std::nullopt, Error::New("backup paths are required")};

  // The job's own root: Stop cancels it, whichever command asks.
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
  TransferSummary transfer_summary{job.ID};
  job.StartedAt = Time::Now();
  job.Status = kStatusRunning;
  std::vector<std::string> paths = config_.Paths;
  std::vector<std::string> live_paths;
  auto stopped = [&]() -> Partial<std::optional<BackupJob>> {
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
        if (auto e = vss_provider->ReleaseShadowCopy(s); !e.ok()) {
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
        if (auto e = fs::RemoveAll(staging); !e.ok()) {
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

  // The newest file snapshot's restore point: what the walk compares with.
  // Without it (nothing stored, or the storage unreadable) every file is stored.
  StoredSnapshots stored = ScanSnapshots(ctx, config_.Provider.get());
  if (!stored.listed) {
    log::Plain("[backup] stored snapshots could not be read, storing every file: " + stored.err.Message());
  }
  if (ctx.Done()) return stopped();

  std::vector<std::string> unread;
  CarriedFiles carried;
  CollectOptions opts{.livePaths = session ? &live_paths : nullptr,
                      .held = stored.listed ? &stored.held : nullptr,
                      .carried = &carried,
                      .unread = &unread};
  auto [files, scan_err] = collectBackupFilesFromPaths(ctx, paths, Time(), opts, progress);
  if (Is(scan_err, ErrBackupStopped())) return stopped();
  if (!scan_err.ok()) log::Plain("[backup] backup file scan completed with errors: " + scan_err.Message());

  // Nothing to store and the restore point unchanged (no file gone either):
  // the newest snapshot still describes the tree.
  if (files.empty() && (carried.entries.empty() || stored.held.AllSeen())) {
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
  FileFailures failures;
  auto [snap, upload_err] =
      CreateSnapshotContext(ctx, config_.Provider.get(), std::move(files), store_state, progress, &failures, carried);
  if (Is(upload_err, ErrBackupStopped())) return stopped();
  job.CompletedAt = Time::Now();
  job.Snapshot = std::move(snap);
  if (job.Snapshot) {
    job.FilesBackedUp = static_cast<int>(job.Snapshot->FileCount());
    job.BytesBackedUp = job.Snapshot->size;
  }
  job.FilesFailed = static_cast<int>(failures.size());
  std::vector<Error> file_errs;
  PathSet unstored_set(unread.begin(), unread.end());
  for (auto& [path, e] : failures) {
    unstored_set.insert(path);
    file_errs.push_back(e);
  }
  if (ctx.Done()) return stopped();

  // What the snapshots use of each other's objects: retention and the clean-up
  // of incomplete prefixes never take an object a listed snapshot needs.
  const bool stored_new = job.Snapshot && upload_err.ok();
  SnapshotUses new_uses;
  if (stored_new) {
    for (const HeldFiles::Entry* c : carried.entries) new_uses.Add(job.Snapshot->id, stored.held.BackupPath(*c));
  }
  auto references = [&](const std::vector<SnapshotRef>& staying) {
    References refs = stored.NeededBy(staying);
    refs.Add(new_uses);
    return refs;
  };

  // Retention counts the new snapshot only once it is listed (its manifest stored).
  Error retention_err;
  if (stored_new && config_.Retention > 0) {
    std::vector<SnapshotRef> refs = stored.all;
    refs.push_back(SnapshotRef{job.Snapshot->id, job.Snapshot->timestamp});
    std::stable_sort(refs.begin(), refs.end(),
                     [](const SnapshotRef& a, const SnapshotRef& b) { return a.timestamp < b.timestamp; });
    std::function<bool(const SnapshotRef&)> spare;
    if (!unstored_set.empty()) {
      spare = [&](const SnapshotRef& ref) { return HoldsLastCopy(ctx, *config_.Provider, ref, unstored_set); };
    }
    Error err = deleteOldestSnapshots(ctx, config_.Provider.get(), refs, config_.Retention, spare, references);
    if (Is(err, ErrBackupStopped())) return stopped();
    err = Join({stored.err, err});
    if (!err.ok()) {
      retention_err = err;
      log::Plain("[backup] failed to enforce snapshot retention: " + err.Message());
    }
  }
  // What killed jobs left behind: prefixes without a manifest, old enough that
  // no job still writes them, but for the objects listed snapshots use.
  removeStaleIncompleteSnapshots(ctx, config_.Provider.get(), Time::Now(), references(stored.all),
                                 job.Snapshot ? job.Snapshot->id : "");

  if (upload_err.ok()) {
    job.Status = kStatusCompleted;
    // The snapshot stands, but a file left out is no success to hide.
    job.Error = Join({scan_err, Join(file_errs), retention_err});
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
