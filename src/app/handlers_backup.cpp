// The file backup commands: run, list, restore, verify, test restore, clean-up.
#include <optional>
#include <thread>

#include "app/backup_progress.h"
#include "app/handlers.h"
#include "app/storage_encryption.h"
#include "backup/listing.h"
#include "backup/manager.h"
#include "backup/restore.h"
#include "backup/verify.h"
#include "core/log.h"
#include "storage/fallback.h"

namespace kb::app {
namespace {

// SelectedPaths is optional so that a payload without the list stays distinct from one with an
// empty list. CommandID matters just when the environment carries no command id.
struct RestorePayload {
  std::string CommandID;
  std::string SnapshotID;
  std::string TargetPath;
  std::optional<std::vector<std::string>> SelectedPaths;
  static constexpr auto Fields() {
    using R = RestorePayload;
    return std::make_tuple(json::F("commandId", &R::CommandID), json::F("snapshotId", &R::SnapshotID),
                           json::F("targetPath", &R::TargetPath), json::F("selectedPaths", &R::SelectedPaths));
  }
};

// Beyond the written payload: "progress": true asks for backup_progress messages.
struct RunPayload {
  bool Progress = false;
  static constexpr auto Fields() { return std::make_tuple(json::F("progress", &RunPayload::Progress)); }
};

struct SnapshotPayload {
  std::string SnapshotID;
  static constexpr auto Fields() { return std::make_tuple(json::F("snapshotId", &SnapshotPayload::SnapshotID)); }
};

struct CleanupPayload {
  std::string RestorePath;
  static constexpr auto Fields() { return std::make_tuple(json::F("restorePath", &CleanupPayload::RestorePath)); }
};

// Null both without a manager and with a manager that has no provider.
std::shared_ptr<storage::BackupProvider> ConfiguredProvider(const CommandEnv& env) {
  return env.manager ? env.manager->Config().Provider : nullptr;
}

// The text goes out as it is, so callers must pass finished JSON such as "null" or
// {"cleaned":true}.
ipc::BackupCommandResult RawSuccess(std::string json_text) {
  ipc::BackupCommandResult r;
  r.Success = true;
  r.Stdout = std::move(json_text);
  return r;
}

}  // namespace

// A null return means no manager or no configured provider, even if a vault is set; the handlers
// turn it into kNotConfigured.
std::shared_ptr<storage::BackupProvider> ResolveRestoreProvider(const std::shared_ptr<backup::BackupManager>& manager,
                                                                const std::shared_ptr<VaultManagerRef>& vault) {
  if (!manager || !manager->Config().Provider) return nullptr;
  // With a local vault, reads go through a fallback pair, vault first.
  if (auto v = vault ? vault->Get() : nullptr) {
    // The order of the list is the order of reading. For a snapshot of three files that is not yet
    // synced, all three objects come from the configured provider; once it is synced, the vault
    // serves them.
    return std::make_shared<storage::FallbackProvider>(
        std::vector<std::shared_ptr<storage::BackupProvider>>{v->VaultProvider(), manager->Config().Provider},
        v->ReadsFromPrimary());
  }
  return manager->Config().Provider;
}

// An error wins over any result, and neither error nor result counts as success with the answer
// "null". Any status but "completed" still puts the full result in the answer, so the caller can
// see the details next to the short text in Stderr.
ipc::BackupCommandResult MarshalRestoreResult(const std::optional<backup::RestoreResult>& result, const Error& err) {
  if (!err.ok()) return FailResult(err.Message());
  if (!result) return RawSuccess("null");
  if (result->status == "completed") return MarshalResult(*result, Error());
  ipc::BackupCommandResult r;
  SetAnswer(r, *result);
  r.Stderr = result->status == "partial" ? "restore completed partially" : "restore failed";
  return r;
}

ipc::BackupCommandResult ExecBackupRun(CommandEnv& env) {
  auto provider = ConfiguredProvider(env);
  // Settled before the job starts, so a refused encryption request never begins a backup.
  auto encryption = CheckCommandStorageEncryption(provider.get(), env.payload);
  if (!encryption) return FailResult(encryption.error().Message());
  RunPayload run;
  (void)json::Decode(env.payload, run);  // anything unreadable was refused above or asks for nothing
  // Declared at function level because the progress callback below refers to it by reference; it
  // has to outlive the RunBackup call.
  std::optional<ProgressThrottle> throttle;
  if (run.Progress && env.conn) {
    // A failed send is logged and otherwise ignored, so a lost connection does not end the backup
    // through this callback.
    throttle.emplace(env.commandId, [conn = env.conn](const ipc::BackupProgress& bp) {
      if (auto e = conn->SendTyped("", std::string(ipc::kTypeBackupProgress), bp); !e.ok())
        log::Warn("failed to send backup progress", "error", e);
    });
  }
  backup::JobProgressFunc progress;
  // Without a throttle this stays an empty function, and the job runs without progress messages.
  if (throttle) progress = [&](const backup::JobProgress& p) { throttle->Report(p); };
  // Set only once this job is admitted: a run refused because another one is
  // going must not switch the encryption under that job's uploads.
  auto [job, err] = env.manager->RunBackup(
      [&] {
        // The check can succeed and still hold no setting; the provider's encryption mode is then
        // left as it was.
        if (*encryption) provider->SetServerSideEncryption((*encryption)->mode, (*encryption)->key_id);
      },
      progress);
  // Comes before the error check, so a job that ran and failed also gets its closing progress
  // report. A run that yields no job sends none.
  if (throttle && job) throttle->Finish(job->Status, job->FilesBackedUp, job->BytesBackedUp);
  if (!err.ok()) return FailResult(err.Message());
  auto result = job ? MarshalResult(*job, Error()) : RawSuccess("null");
  // The sync takes the snapshot from the answer text, so the answer must be built first; failed
  // runs start no sync.
  if (result.Success) StartAutoSyncToVault(result.Stdout, env.vault, env.conn, env.inProgress);
  return result;
}

ipc::BackupCommandResult ExecBackupList(CommandEnv& env) {
  auto provider = ConfiguredProvider(env);
  auto [snapshots, err] = backup::ListSnapshots(env.ctx, provider.get());
  if (!err.ok()) return FailResult(err.Message());
  // No snapshots is answered with JSON null, so readers of the list must accept null.
  if (snapshots.empty()) return RawSuccess("null");
  return MarshalResult(snapshots, Error());
}

ipc::BackupCommandResult ExecBackupRestoreWithProgress(CommandEnv& env) {
  // Resolved before the payload is decoded: with no storage configured, a malformed payload is
  // still answered with kNotConfigured.
  auto provider = ResolveRestoreProvider(env.manager, env.vault);
  if (!provider) return FailResult(kNotConfigured);
  RestorePayload p;
  if (auto e = json::Decode(env.payload, p); !e.ok()) return FailResult("invalid restore payload: " + e.Message());
  backup::RestoreProgressFunc progress;
  if (env.conn) {
    // The id from the environment wins: with "c1" there and "c2" in the payload, progress carries
    // "c1". The payload's id is used when the environment's is empty.
    std::string command_id = env.commandId.empty() ? p.CommandID : env.commandId;
    auto conn = env.conn;
    // Holds its own copies of the connection and the id, so it does not depend on env.
    progress = [conn, command_id](const std::string& phase, int64_t current, int64_t total,
                                  const std::string& message) {
      ipc::BackupProgress bp{command_id, phase, current, total, message};
      if (auto e = conn->SendTyped("", std::string(ipc::kTypeBackupProgress), bp); !e.ok())
        log::Warn("failed to send restore progress", "error", e);
    };
  }
  // backup_restore is tracked in the command table, so env.ctx is the context that the canceller
  // handed out.
  auto out = backup::RestoreFromSnapshotContext(env.ctx, provider.get(), progress, p.SnapshotID, p.TargetPath,
                                                p.SelectedPaths);
  return MarshalRestoreResult(out.result, out.error);
}

// Verification and test restore: one snapshot read through the restore provider.
template <class Check>
ipc::BackupCommandResult CheckSnapshot(CommandEnv& env, const char* what, Check check) {
  auto provider = ResolveRestoreProvider(env.manager, env.vault);
  if (!provider) return FailResult(kNotConfigured);
  SnapshotPayload p;
  // The label makes the message specific: "verify" gives "invalid verify payload: " followed by
  // the decoder's text.
  if (auto e = json::Decode(env.payload, p); !e.ok())
    return FailResult(std::string("invalid ") + what + " payload: " + e.Message());
  // Whatever the check finds is passed on as a result without an error, so a verdict on the
  // snapshot is read from the answer's body.
  return MarshalResult(check(env.ctx, *provider, p.SnapshotID), Error());
}

ipc::BackupCommandResult ExecBackupVerify(CommandEnv& env) {
  return CheckSnapshot(env, "verify", backup::VerifyIntegrity);
}

ipc::BackupCommandResult ExecBackupTestRestore(CommandEnv& env) {
  return CheckSnapshot(env, "test restore", backup::TestRestore);
}

// Needs neither provider nor snapshot, yet its table entry lacks runs_without_manager, so dispatch
// still refuses it when there is no manager.
ipc::BackupCommandResult ExecBackupCleanup(CommandEnv& env) {
  CleanupPayload p;
  if (auto e = json::Decode(env.payload, p); !e.ok()) return FailResult("invalid cleanup payload: " + e.Message());
  if (auto e = backup::CleanupRestoreDir(p.RestorePath); !e.ok()) return FailResult(e.Message());
  return RawSuccess("{\"cleaned\":true}");
}

}  // namespace kb::app
