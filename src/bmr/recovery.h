// The recovery run: authenticate with the token, choose the storage (the
// server's download channel or the storage settings it sent), re-apply the
// snapshot's system state, restore its files to their source paths or the
// given overrides, validate, and report the outcome to the server.
//
// Functions; one run per call. The entries (the bmr-recover subcommand and the
// bmr_recover command) call through the replaceable references below.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/progress.h"
#include "backup/snapshot.h"
#include "bmr/session.h"
#include "core/context.h"
#include "storage/provider.h"

namespace kb::bmr {

// The run's input, and the payload of the bmr_recover command.
struct RecoveryConfig {
  std::string RecoveryToken{};
  std::string ServerURL{};
  std::string SnapshotID{};
  std::string DeviceID{};
  std::map<std::string, std::string> TargetPaths{};  // source path as recorded to restore path
  // Not part of the payload: who watches the run (bmr-recover's status line).
  // Called on the run's thread with phase "manifest", "system state",
  // "restoring" (files done of the total, bytes restored of the total) and
  // "validation".
  backup::JobProgressFunc Progress{};
  // Not part of the payload: the operator allowed the token to travel over
  // plain http off this machine (bmr-recover --allow-insecure-http).
  bool AllowInsecureHTTP = false;
  static constexpr auto Fields() {
    using C = RecoveryConfig;
    return std::make_tuple(json::F("recoveryToken", &C::RecoveryToken), json::F("serverUrl", &C::ServerURL),
                           json::F("snapshotId", &C::SnapshotID), json::F("deviceId", &C::DeviceID),
                           json::F("targetPaths", &C::TargetPaths, json::kOmitEmpty));
  }
};

// A result (possibly none) and an error (possibly none).
struct RecoveryOutcome {
  std::optional<RecoveryResult> result;
  Error err;
};

using RunWithTokenFunc = std::function<RecoveryOutcome(const Context&, const RecoveryConfig&)>;
using RunFunc =
    std::function<RecoveryOutcome(const Context&, std::shared_ptr<storage::BackupProvider>, const RecoveryConfig&)>;

// The whole recovery from a token; every run that got past authentication is
// reported to the server once, whatever its outcome. A plain-http server off
// this machine is refused before anything is sent (SendsTokenInClear) unless
// the config allows it, which is logged at WARN.
RecoveryOutcome RunRecoveryWithToken(const Context& ctx, const RecoveryConfig& cfg);
// The recovery over a provider: manifest, system state, files, validation.
RecoveryOutcome RunRecovery(const Context& ctx, std::shared_ptr<storage::BackupProvider> provider,
                            const RecoveryConfig& params);

// The references the entries call; tests replace them.
extern RunWithTokenFunc RunRecoveryWithTokenContext;
extern RunFunc RunRecoveryContext;

struct FilesRestored {
  int files = 0;
  int64_t bytes = 0;
  int failed = 0;  // files tried and not put in place
  std::vector<std::string> warnings;
  Error err;
};

// Restores `files` (a snapshot's restore point) to their source paths or
// overrides through the restore engine, several at once when the provider
// serves concurrent downloads; the folders it creates get mode 0750 (on
// Windows the access they inherit). Reports "restoring" before the first
// file and after each one (restored or not), in manifest order. Per-file
// warnings: "restore failed for <src>: <why>" (an unsafe target, a failed
// download, "content does not match the manifest: ..."), "mkdir failed for
// <dir>: <why>".
FilesRestored RestoreFiles(const Context& ctx, const std::vector<backup::SnapshotFile>& files,
                           storage::BackupProvider& provider, const std::map<std::string, std::string>& target_paths,
                           const backup::JobProgressFunc& progress = {});
// Why a restore target is unsafe to write (ok() when it is safe): empty or
// relative paths, ".." elements, shadow-copy device paths.
Error UnsafeTargetReason(const std::string& target);
// Reads "snapshots/<id>/manifest.json" through the provider; stops once `ctx` ends.
// Errors: "bmr: download manifest: ...", "bmr: decode manifest: ...".
Result<backup::Snapshot> DownloadManifest(const Context& ctx, storage::BackupProvider& provider,
                                          const std::string& snapshot_id);

}  // namespace kb::bmr
