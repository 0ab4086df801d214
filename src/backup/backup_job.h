// One file-backup job from its admission to its record, in phases: shadow
// copy, system state, the paths to read, the stored snapshots, the walk, the
// uploads, retention and the clean-up of what killed jobs left. Each phase is
// one method; what must be undone (the shadow copy, the staging folder) is
// held by a lease that ends, in reverse order of its making, when the job
// object does, however the job ends. The manager admits a job and runs it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/collect.h"
#include "backup/create.h"
#include "backup/job.h"
#include "backup/listing.h"
#include "backup/progress.h"
#include "core/context.h"
#include "core/error.h"
#include "core/os/scoped_path.h"
#include "core/partial.h"
#include "vss/provider.h"

namespace kb::backup {

struct JobEnvironment;

// A shadow copy released when its owner ends (a failure to release is logged).
class ShadowCopyLease {
 public:
  ShadowCopyLease() = default;
  ShadowCopyLease(std::shared_ptr<vss::Provider> provider, vss::VSSSession session)
      : provider_(std::move(provider)), session_(std::move(session)) {}
  ~ShadowCopyLease();
  ShadowCopyLease(const ShadowCopyLease&) = delete;
  ShadowCopyLease& operator=(const ShadowCopyLease&) = delete;
  ShadowCopyLease& operator=(ShadowCopyLease&& other) noexcept;

  const vss::VSSSession* Session() const { return session_ ? &*session_ : nullptr; }

 private:
  void Release();
  std::shared_ptr<vss::Provider> provider_;
  std::optional<vss::VSSSession> session_;
};

class FileBackupJob {
 public:
  // `ctx` is the job's own root (the manager's Stop cancels it).
  FileBackupJob(const BackupConfig& config, const JobEnvironment& env, const Context& ctx,
                const JobProgressFunc& progress);
  FileBackupJob(const FileBackupJob&) = delete;
  FileBackupJob& operator=(const FileBackupJob&) = delete;

  // Runs every phase on the calling thread and returns the job's record with
  // the error its caller hears (none for a completed job whose record still
  // names the files it left out).
  Partial<std::optional<BackupJob>> Run();

 private:
  // Each phase answers false when the job was stopped during it.
  bool TakeShadowCopy();
  bool CollectSystemState();
  bool ChooseReadPaths();
  bool ReadStoredSnapshots();
  bool Walk();
  bool NothingToStore() const;
  bool Upload();
  bool ApplyRetention();
  void RemoveStaleSnapshots();

  Partial<std::optional<BackupJob>> Finish(std::string_view status, Error job_error, Error returned);
  Partial<std::optional<BackupJob>> Stopped();
  References ReferencesOf(const std::vector<SnapshotRef>& staying) const;

  const BackupConfig& config_;
  const JobEnvironment& env_;
  const Context& ctx_;
  const JobProgressFunc& progress_;
  VolumeNameFunc volume_name_;

  BackupJob job_;
  ShadowCopyLease shadow_copy_;
  fs::ScopedPath staging_;  // the system state's files; ends before the shadow copy
  std::vector<std::string> read_paths_;
  std::vector<std::string> live_paths_;  // the same paths as recorded, when they read a shadow copy
  StoredSnapshots stored_;
  std::vector<BackupFile> files_;
  CarriedFiles carried_;
  std::vector<std::string> unread_;
  Error scan_err_;
  FileFailures failures_;
  Error upload_err_;
  SnapshotUses new_uses_;
  Error retention_err_;
};

}  // namespace kb::backup
