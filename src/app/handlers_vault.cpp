// The local vault commands: sync, status, configure; and the automatic sync
// after each successful backup.
#include <mutex>
#include <system_error>
#include <thread>

#include "app/handlers.h"
#include "app/startup.h"
#include "config/config.h"
#include "config/persist.h"
#include "core/log.h"

namespace kb::app {
namespace {

// Shared by sync and status, so both refuse in the same words.
constexpr const char* kVaultNotConfigured = "vault is not configured on this device";

// Only SnapshotID decides what is copied. VaultID is repeated in the answer and does not select a
// vault.
struct VaultSyncPayload {
  std::string VaultID;
  std::string SnapshotID;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("vaultId", &VaultSyncPayload::VaultID),
                           json::F("snapshotId", &VaultSyncPayload::SnapshotID));
  }
};

// Missing and null keys are left as they are.
struct VaultConfigurePayload {
  // The optionals tell a missing key from a false or zero one: {"enabled":false} switches the
  // vault off, while {} leaves the setting alone.
  std::optional<std::string> VaultPath;
  std::optional<int64_t> RetentionCount;
  std::optional<bool> Enabled;
  static constexpr auto Fields() {
    using R = VaultConfigurePayload;
    return std::make_tuple(json::F("vaultPath", &R::VaultPath), json::F("retentionCount", &R::RetentionCount),
                           json::F("enabled", &R::Enabled));
  }
};

// The answers are maps: keys in alphabetical order.
struct VaultSyncAnswer {
  int FileCount = 0;
  bool ManifestVerified = false;
  std::string SnapshotID;
  // True from the start, because this answer is built only after a sync without an error; failures
  // leave through FailResult.
  bool Synced = true;
  int64_t TotalBytes = 0;
  std::string VaultID;
  std::string VaultPath;
  static constexpr auto Fields() {
    using R = VaultSyncAnswer;
    return std::make_tuple(json::F("fileCount", &R::FileCount), json::F("manifestVerified", &R::ManifestVerified),
                           json::F("snapshotId", &R::SnapshotID), json::F("synced", &R::Synced),
                           json::F("totalBytes", &R::TotalBytes), json::F("vaultId", &R::VaultID),
                           json::F("vaultPath", &R::VaultPath));
  }
};

struct VaultConfigureAnswer {
  bool Configured = true;
  // Tells whether a vault exists after the change, which is not simply the flag from the request.
  bool Enabled = false;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("configured", &VaultConfigureAnswer::Configured),
                           json::F("enabled", &VaultConfigureAnswer::Enabled));
  }
};

// The sync result's keys appear only when there is a result.
struct AutoSyncAnswer {
  // Stays true and marks an answer that no command asked for; the answer to a requested sync has
  // no such key.
  bool Auto = true;
  std::optional<int> FileCount;
  std::optional<bool> ManifestVerified;
  std::string SnapshotID;
  std::optional<int64_t> TotalBytes;
  std::optional<std::string> VaultPath;
  static constexpr auto Fields() {
    using R = AutoSyncAnswer;
    return std::make_tuple(
        json::F("auto", &R::Auto), json::F("fileCount", &R::FileCount, json::kOmitEmpty),
        json::F("manifestVerified", &R::ManifestVerified, json::kOmitEmpty), json::F("snapshotId", &R::SnapshotID),
        json::F("totalBytes", &R::TotalBytes, json::kOmitEmpty), json::F("vaultPath", &R::VaultPath, json::kOmitEmpty));
  }
};

// The "backup_run" answer as far as the automatic sync reads it.
struct BackupRunAnswer {
  struct SnapshotRef {
    std::string ID;
    static constexpr auto Fields() { return std::make_tuple(json::F("id", &SnapshotRef::ID)); }
  };
  // Empty when the backup answer has no snapshot, which AutoSyncSnapshotID treats like an empty
  // identifier.
  std::optional<SnapshotRef> Snapshot;
  static constexpr auto Fields() { return std::make_tuple(json::F("snapshot", &BackupRunAnswer::Snapshot)); }
};

// Hands out a shared pointer, so a caller's vault stays alive even if a configure command puts
// another one in its place meanwhile.
std::shared_ptr<backup::VaultManager> CurrentVault(const CommandEnv& env) {
  return env.vault ? env.vault->Get() : nullptr;
}

// For text that is already encoded; it goes out as it is.
ipc::BackupCommandResult Answer(const std::string& json_text) {
  ipc::BackupCommandResult r;
  r.Success = true;
  r.Stdout = json_text;
  return r;
}

}  // namespace

// The vault is looked up before the payload is decoded, so a device without one gives that answer
// whatever was sent.
ipc::BackupCommandResult ExecVaultSync(CommandEnv& env) {
  auto vault = CurrentVault(env);
  if (!vault) return FailResult(kVaultNotConfigured);
  VaultSyncPayload p;
  if (auto e = json::Decode(env.payload, p); !e.ok()) return FailResult("invalid vault sync payload: " + e.Message());
  if (p.SnapshotID.empty()) return FailResult("snapshotId is required for vault sync");
  // Runs under the command's own context, unlike the automatic sync, which uses a root.
  auto [result, err] = vault->SyncAfterBackup(env.ctx, p.SnapshotID);
  if (!err.ok()) return FailResult("vault sync failed: " + err.Message());
  VaultSyncAnswer answer;
  answer.VaultID = p.VaultID;
  answer.SnapshotID = p.SnapshotID;
  // With neither an error nor a result the answer still says synced, with zero counts, an
  // unverified manifest and an empty path.
  if (result) {
    answer.FileCount = result->FileCount;
    answer.TotalBytes = result->TotalBytes;
    answer.ManifestVerified = result->ManifestVerified;
    answer.VaultPath = result->VaultPath;
  }
  return Answer(json::Encode(answer));
}

ipc::BackupCommandResult ExecVaultStatus(CommandEnv& env) {
  auto vault = CurrentVault(env);
  if (!vault) return FailResult(kVaultNotConfigured);
  // An error is not handled here: the status and the error go to MarshalResult together.
  auto [status, err] = vault->GetStatus(env.ctx);
  return MarshalResult(status, err);
}

// Applies the change in two passes. The first tries it on a configuration in memory; the second
// writes the given keys, loads the file again, builds the vault from it and puts it in place. The
// running vault is replaced only at the very end, so each earlier return leaves it working as
// before.
ipc::BackupCommandResult ExecVaultConfigure(CommandEnv& env) {
  // Persisting, reloading and rebuilding go together: two configure commands
  // would otherwise share the temporary files and the configuration reader.
  static std::mutex configure_mu;
  std::lock_guard lock(configure_mu);

  VaultConfigurePayload p;
  if (auto e = json::Decode(env.payload, p); !e.ok())
    return FailResult("invalid vault configure payload: " + e.Message());
  // The new settings must give a vault before any of them is written: a
  // refused change leaves the configuration as it was, and the vault with it.
  auto current = config::Load(config::ConfigFileUsed());
  if (!current) return FailResult("failed to reload vault config: " + current.error().Message());
  // Only the given values replace loaded ones: {"retentionCount":5} is tried with the path and the
  // enabled flag already in the file.
  if (p.VaultPath) current->VaultPath = *p.VaultPath;
  if (p.RetentionCount) current->VaultRetentionCount = *p.RetentionCount;
  if (p.Enabled) current->VaultEnabled = *p.Enabled;
  // The manager built here is thrown away; what counts is whether these settings can give one.
  if (auto checked = BuildVaultManager(&*current, env.manager); !checked)
    return FailResult("failed to initialize vault manager: " + checked.error().Message());

  // Failures are collected instead of ending at the first, so the message names every key that
  // could not be written. Keys that were written stay written.
  std::vector<std::string> failed;
  auto persist = [&](const char* key, const config::Value& value) {
    if (Error e = config::SetAndPersist(key, value); !e.ok()) failed.push_back(std::string(key) + ": " + e.Message());
  };
  if (p.VaultPath) persist("vault_path", *p.VaultPath);
  if (p.RetentionCount) persist("vault_retention_count", *p.RetentionCount);
  if (p.Enabled) persist("vault_enabled", *p.Enabled);
  if (!failed.empty()) return FailResult("failed to persist vault config: " + str::Join(failed, "; "));

  // Loaded again instead of reusing the copy in memory, so the vault is built from what the file
  // now holds.
  auto cfg = config::Load(config::ConfigFileUsed());
  if (!cfg) return FailResult("failed to reload vault config: " + cfg.error().Message());
  auto built = BuildVaultManager(&*cfg, env.manager);
  if (!built) return FailResult("failed to initialize vault manager: " + built.error().Message());
  // The new value may be null, which leaves the device without a vault; later sync and status
  // commands then answer that none is configured.
  if (env.vault) env.vault->Set(*built);
  VaultConfigureAnswer answer;
  answer.Enabled = *built != nullptr;
  return Answer(json::Encode(answer));
}

// Sends the outcome of an automatic sync as if it were a command's result. No command stands
// behind it, so the identifier is made from the snapshot: "abc" gives "vault-auto-sync-abc". A
// failed send is only logged and does not undo the sync.
void EmitVaultAutoSyncResult(const std::shared_ptr<ipc::Conn>& conn, const std::string& snapshot_id,
                             const std::optional<backup::VaultSyncResult>& result, const Error& err) {
  if (!conn || snapshot_id.empty()) return;
  ipc::BackupCommandResult r;
  r.CommandID = "vault-auto-sync-" + snapshot_id;
  r.DurationMs = 0;
  // Success is set only in the other branch, so an error goes out with its message in Stderr and
  // no answer in Stdout.
  if (!err.ok()) {
    r.Stderr = err.Message();
  } else {
    AutoSyncAnswer answer;
    answer.SnapshotID = snapshot_id;
    if (result) {
      answer.FileCount = result->FileCount;
      answer.TotalBytes = result->TotalBytes;
      answer.ManifestVerified = result->ManifestVerified;
      answer.VaultPath = result->VaultPath;
    }
    r.Success = true;
    r.Stdout = json::Encode(answer);
  }
  if (Error e = conn->SendTyped(r.CommandID, std::string(ipc::kTypeBackupResult), r); !e.ok())
    log::Warn("failed to emit vault auto-sync result", "snapshotId", snapshot_id, "error", e);
}

namespace {

// The new snapshot's identifier in a "backup_run" answer; nullopt (logged)
// when there is none to sync.
std::optional<std::string> AutoSyncSnapshotID(const std::string& stdout_text) {
  // A parse failure is a warning, because a successful backup should give readable output. A
  // missing identifier below is only a debug note.
  BackupRunAnswer run;
  if (Error e = json::Decode(stdout_text, run); !e.ok()) {
    log::Warn("vault auto-sync: failed to parse backup result", "error", e);
    return std::nullopt;
  }
  if (!run.Snapshot || run.Snapshot->ID.empty()) {
    log::Debug("vault auto-sync: no snapshot ID in backup result");
    return std::nullopt;
  }
  return run.Snapshot->ID;
}

}  // namespace

// Does the whole automatic sync on the calling thread and returns when it is over, so call it
// through StartAutoSyncToVault where a wait would hold up an answer.
void AutoSyncToVault(const std::string& stdout_text, const std::shared_ptr<VaultManagerRef>& holder,
                     const std::shared_ptr<ipc::Conn>& conn) {
  if (!holder) return;
  auto id = AutoSyncSnapshotID(stdout_text);
  if (!id) return;
  // Asked for again here, since a configure command may have replaced or removed the vault after
  // StartAutoSyncToVault looked.
  auto vault = holder->Get();
  if (!vault) return;
  log::Info("vault auto-sync starting", "snapshotId", *id);
  // A root: the sync runs on after the backup command has answered.
  auto [result, err] = vault->SyncAfterBackup(Context::Background(), *id);
  if (!err.ok())
    log::Warn("vault auto-sync failed", "snapshotId", *id, "error", err);
  else
    log::Info("vault auto-sync completed", "snapshotId", *id);
  EmitVaultAutoSyncResult(conn, *id, result, err);
}

// Starts the sync on a detached thread and returns at once. While in_progress is given, it counts
// syncs that are started and not yet finished.
void StartAutoSyncToVault(const std::string& stdout_text, std::shared_ptr<VaultManagerRef> vault,
                          std::shared_ptr<ipc::Conn> conn, std::shared_ptr<std::atomic<int64_t>> in_progress) {
  // Without a vault no thread is started and the count is not touched.
  if (!vault || !vault->Get()) return;
  // Raised before the thread exists; raised inside it, the count could read zero while a sync was
  // about to begin.
  if (in_progress) in_progress->fetch_add(1);
  try {
    // Everything is captured by value, because the detached thread can outlive the caller and its
    // arguments. The shared pointers keep the vault holder, the connection and the counter alive
    // until it ends.
    std::thread([stdout_text, vault, conn, in_progress] {
      AutoSyncToVault(stdout_text, vault, conn);
      if (in_progress) in_progress->fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // A system out of threads: the backup stands; the agent hears that its copy did not start.
    if (in_progress) in_progress->fetch_sub(1);
    log::Warn("vault auto-sync: failed to start", "error", e.what());
    // The thread never ran, so its own decrement did not happen and the one above balances the
    // count. The identifier is parsed here only to address the failure message; without one, the
    // log entry is all that remains.
    if (auto id = AutoSyncSnapshotID(stdout_text))
      EmitVaultAutoSyncResult(conn, *id, std::nullopt,
                              Error::New(std::string("failed to start vault sync: ") + e.what()));
  }
}

}  // namespace kb::app
