#include "backup/backup_job.h"

#include <algorithm>
#include <chrono>

#include "backup/manager.h"
#include "backup/manifest_fetch.h"
#include "backup/stale_snapshots.h"
#include "backup/system_state_store.h"
#include "core/log.h"
#include "core/net/http.h"
#include "core/path.h"
#include "core/text/strings.h"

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
  auto snap = FetchManifest(ctx, provider, ref.id);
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

ShadowCopyLease::~ShadowCopyLease() { Release(); }

void ShadowCopyLease::Release() {
  if (!session_) return;
  if (auto e = provider_->ReleaseShadowCopy(*session_); !e.ok()) {
    log::Plain("[backup] failed to release VSS shadow copy: " + e.Message());
  }
  session_.reset();
}

ShadowCopyLease& ShadowCopyLease::operator=(ShadowCopyLease&& other) noexcept {
  if (this != &other) {
    Release();
    provider_ = std::move(other.provider_);
    session_ = std::exchange(other.session_, std::nullopt);
  }
  return *this;
}

FileBackupJob::FileBackupJob(const BackupConfig& config, const JobEnvironment& env, const Context& ctx,
                             const JobProgressFunc& progress)
    : config_(config), env_(env), ctx_(ctx), progress_(progress), volume_name_(env.volumeName) {
  if (!volume_name_) volume_name_ = [](std::string_view p) { return path::Native::VolumeName(p); };
}

Partial<std::optional<BackupJob>> FileBackupJob::Run() {
  job_.ID = NewJobID();
  TransferSummary transfer_summary{job_.ID};
  job_.StartedAt = Time::Now();
  job_.Status = kStatusRunning;
  read_paths_ = config_.Paths;

  if (!TakeShadowCopy() || !CollectSystemState() || !ChooseReadPaths() || !ReadStoredSnapshots() || !Walk()) {
    return Stopped();
  }
  if (NothingToStore()) {
    // The newest snapshot still describes the tree.
    if (ctx_.Done()) return Stopped();
    return Finish(kStatusSkipped, scan_err_, scan_err_);
  }
  if (!Upload() || !ApplyRetention()) return Stopped();
  RemoveStaleSnapshots();

  if (!upload_err_.ok()) {
    Error failed = Join({scan_err_, upload_err_});
    return Finish(kStatusFailed, failed, failed);
  }
  // The snapshot stands, but a file left out is no success to hide.
  std::vector<Error> file_errs;
  for (auto& [path, e] : failures_) file_errs.push_back(e);
  return Finish(kStatusCompleted, Join({scan_err_, Join(file_errs), retention_err_}), Error());
}

bool FileBackupJob::TakeShadowCopy() {
  if (!config_.VSSEnabled) return true;
  if (ctx_.Done()) return false;
  auto started = std::chrono::steady_clock::now();
  std::shared_ptr<vss::Provider> provider = env_.newVSSProvider(vss::Config{true, 600, true});
  auto [vctx, vcancel] = WithTimeout(ctx_, std::chrono::seconds(600));
  auto created = provider->CreateShadowCopy(vctx, ExtractVolumes(read_paths_, volume_name_));
  vcancel();
  if (!created) {
    log::Plain("[backup] VSS shadow copy failed, proceeding without VSS: " + created.error().Message());
    return true;
  }
  const vss::VSSSession& session = *created;
  vss::VSSMetadata meta;
  meta.ShadowCopyID = session.ID;
  meta.CreationTime = session.CreatedAt;
  meta.Writers = session.Writers;
  meta.ExposedPaths = session.ShadowPaths;
  meta.Warnings = session.Warnings;
  meta.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  job_.VSSMetadata = std::move(meta);
  if (!session.Warnings.empty()) {
    log::Plain("[backup] VSS completed with " + std::to_string(session.Warnings.size()) +
               " warning(s): " + ListText(session.Warnings));
  }
  shadow_copy_ = ShadowCopyLease(std::move(provider), std::move(*created));
  return true;
}

bool FileBackupJob::CollectSystemState() {
  if (!config_.SystemStateEnabled) return true;
  if (ctx_.Done()) return false;
  auto collected = env_.newCollector()->CollectSystemState(ctx_);
  if (!collected) {
    log::Plain("[backup] system state collection failed, proceeding without: " + collected.error().Message());
    return true;
  }
  job_.SystemStateManifest = std::move(collected->manifest);
  staging_ = fs::ScopedPath(collected->stagingDir);
  return true;
}

// Files are read from the shadow copy but recorded under their live paths,
// so restores by folder and recovery see the real locations. The system
// state's staging folder is read where it is.
bool FileBackupJob::ChooseReadPaths() {
  const vss::VSSSession* session = shadow_copy_.Session();
  if (session) {
    live_paths_ = read_paths_;
    read_paths_ = RewritePathsForVSS(read_paths_, session->ShadowPaths, volume_name_);
  }
  if (!staging_.Empty()) {
    read_paths_.push_back(staging_.Path());
    if (session) live_paths_.push_back(staging_.Path());
  }
  return !ctx_.Done();
}

// The newest file snapshot's restore point: what the walk compares with.
// Without it (nothing stored, or the storage unreadable) every file is stored.
bool FileBackupJob::ReadStoredSnapshots() {
  stored_ = ScanSnapshots(ctx_, config_.Provider.get());
  if (!stored_.listed) {
    log::Plain("[backup] stored snapshots could not be read, storing every file: " + stored_.err.Message());
  }
  return !ctx_.Done();
}

bool FileBackupJob::Walk() {
  CollectOptions opts{.livePaths = shadow_copy_.Session() ? &live_paths_ : nullptr,
                      .held = stored_.listed ? &stored_.held : nullptr,
                      .carried = &carried_,
                      .unread = &unread_};
  auto [files, err] = CollectBackupFilesFromPaths(ctx_, read_paths_, Time(), opts, progress_);
  if (Is(err, ErrBackupStopped())) return false;
  if (!err.ok()) log::Plain("[backup] backup file scan completed with errors: " + err.Message());
  files_ = std::move(files);
  scan_err_ = std::move(err);
  return true;
}

// Nothing to store and the restore point unchanged (no file gone either).
bool FileBackupJob::NothingToStore() const {
  return files_.empty() && (carried_.entries.empty() || stored_.held.AllSeen());
}

bool FileBackupJob::Upload() {
  std::function<void(const std::string&)> store_state;
  if (job_.SystemStateManifest) {
    store_state = [this](const std::string& id) {
      StoreSystemState(ctx_, config_.Provider.get(), id, *job_.SystemStateManifest, staging_.Path());
    };
  }
  auto [snap, err] = CreateSnapshotContext(ctx_, config_.Provider.get(), std::move(files_), store_state, progress_,
                                           &failures_, carried_);
  if (Is(err, ErrBackupStopped())) return false;
  job_.Snapshot = std::move(snap);
  if (job_.Snapshot) {
    job_.FilesBackedUp = static_cast<int>(job_.Snapshot->FileCount());
    job_.BytesBackedUp = job_.Snapshot->size;
  }
  job_.FilesFailed = static_cast<int>(failures_.size());
  upload_err_ = std::move(err);
  // What the snapshots use of each other's objects: retention and the clean-up
  // of incomplete prefixes never take an object a listed snapshot needs.
  if (job_.Snapshot && upload_err_.ok()) {
    for (const HeldFiles::Entry* c : carried_.entries) new_uses_.Add(job_.Snapshot->id, stored_.held.BackupPath(*c));
  }
  return !ctx_.Done();
}

References FileBackupJob::ReferencesOf(const std::vector<SnapshotRef>& staying) const {
  References refs = stored_.NeededBy(staying);
  refs.Add(new_uses_);
  return refs;
}

// Retention counts the new snapshot only once it is listed (its manifest stored).
bool FileBackupJob::ApplyRetention() {
  if (!job_.Snapshot || !upload_err_.ok() || config_.Retention <= 0) return true;
  std::vector<SnapshotRef> refs = stored_.all;
  refs.push_back(SnapshotRef{job_.Snapshot->id, job_.Snapshot->timestamp});
  std::stable_sort(refs.begin(), refs.end(),
                   [](const SnapshotRef& a, const SnapshotRef& b) { return a.timestamp < b.timestamp; });
  PathSet unstored(unread_.begin(), unread_.end());
  for (const auto& failure : failures_) unstored.insert(failure.first);
  std::function<bool(const SnapshotRef&)> spare;
  if (!unstored.empty()) {
    spare = [&](const SnapshotRef& ref) { return HoldsLastCopy(ctx_, *config_.Provider, ref, unstored); };
  }
  Error err = DeleteOldestSnapshots(ctx_, config_.Provider.get(), refs, config_.Retention, spare,
                                    [this](const std::vector<SnapshotRef>& staying) { return ReferencesOf(staying); });
  if (Is(err, ErrBackupStopped())) return false;
  err = Join({stored_.err, err});
  if (!err.ok()) {
    retention_err_ = err;
    log::Plain("[backup] failed to enforce snapshot retention: " + err.Message());
  }
  return true;
}

// What killed jobs left behind: prefixes without a manifest, old enough that
// no job still writes them, but for the objects listed snapshots use.
void FileBackupJob::RemoveStaleSnapshots() {
  RemoveStaleIncompleteSnapshots(ctx_, config_.Provider.get(), Time::Now(), ReferencesOf(stored_.all),
                                 job_.Snapshot ? job_.Snapshot->id : "");
}

Partial<std::optional<BackupJob>> FileBackupJob::Finish(std::string_view status, Error job_error, Error returned) {
  job_.Status = std::string(status);
  job_.CompletedAt = Time::Now();
  job_.Error = std::move(job_error);
  return {std::move(job_), std::move(returned)};
}

Partial<std::optional<BackupJob>> FileBackupJob::Stopped() {
  return Finish(kStatusStopped, ErrBackupStopped(), ErrBackupStopped());
}

}  // namespace kb::backup
