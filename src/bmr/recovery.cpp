/*
 * Carries a recovery from the token to the report sent back to the server. RunRecoveryWithToken
 * authenticates, picks a provider and a snapshot, and calls RunRecovery through a replaceable
 * reference; that takes the manifest, the system state, the files and the validation in this
 * order. A failed manifest ends the run, while a failed system state or file is noted in the
 * result and the run goes on. The context is checked between steps, so a cancelled run still
 * returns its counts. An ok error does not mean success: Status and Error in the result tell how
 * the run went.
 */
#include "bmr/recovery.h"

#include "backup/manifest_fetch.h"
#include "backup/restore_engine.h"
#include "bmr/download_provider.h"
#include "bmr/system_state.h"
#include "bmr/target_provider.h"
#include "bmr/validate.h"
#include "core/log.h"
#include "core/path.h"
#include "core/text/strings.h"

namespace kb::bmr {
namespace {

using P = path::Native;

// Ends the result as a cancelled run: partial when anything was put back.
RecoveryOutcome Cancelled(RecoveryResult r, const Error& why) {
  r.Error = "operation cancelled: " + why.Message();
  // Status is judged from the counts already in the result, so callers must store them before they
  // check the context. Three files restored give "partial"; no files and no state applied give
  // "failed".
  r.Status = r.FilesRestored > 0 || r.StateApplied ? "partial" : "failed";
  return {std::move(r), why};
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

void Report(const backup::JobProgressFunc& progress, const std::string& phase) {
  // The callback is optional, and calling an empty std::function throws.
  if (progress) progress(backup::JobProgress{.phase = phase});
}

}  // namespace

RunWithTokenFunc RunRecoveryWithTokenContext = RunRecoveryWithToken;
// RunRecoveryWithToken calls this reference too, so replacing it swaps the restore while
// authentication and the final report still run.
RunFunc RunRecoveryContext = RunRecovery;

Result<backup::Snapshot> DownloadManifest(const Context& ctx, storage::BackupProvider& provider,
                                          const std::string& snapshot_id) {
  return backup::FetchManifest(ctx, provider, snapshot_id,
                               {.download = "bmr: download manifest", .decode = "bmr: decode manifest"});
}

Error UnsafeTargetReason(const std::string& target) {
  if (str::TrimSpace(target).empty()) return Error::New("empty target path");
  // Separators are unified here and case is folded below, so "\\?\GLOBALROOT\Device\..." matches
  // in either spelling. The test runs before the absolute-path one, so such a target is refused as
  // a device path whatever IsAbs makes of it.
  std::string slashed = str::ReplaceAll(target, "\\", "/");
  if (str::Contains(str::ToLower(slashed), "globalroot/device/") ||
      str::Contains(str::ToLower(slashed), "harddiskvolumeshadowcopy"))
    return Error::New("target " + str::Quote(target) + " is a shadow-copy device path");
  if (!P::IsAbs(target)) return Error::New("target " + str::Quote(target) + " is not an absolute path");
  // Whole elements are compared: "C:\a\..\b" is refused for its "..", while "C:\a..b" passes this
  // loop.
  for (const std::string& part : str::Split(slashed, '/'))
    if (part == "..") return Error::New("target " + str::Quote(target) + " has a \"..\" element");
  return Error();
}

FilesRestored RestoreFiles(const Context& ctx, const std::vector<backup::SnapshotFile>& files,
                           storage::BackupProvider& provider, const std::map<std::string, std::string>& target_paths,
                           const backup::JobProgressFunc& progress) {
  FilesRestored out;
  backup::JobProgress step{.phase = "restoring", .filesTotal = static_cast<int64_t>(files.size())};
  // The total adds up the listed sizes, but the bytes done grow with restored files alone, so they
  // can end below the total when a file fails.
  for (const auto& f : files) step.bytesTotal += f.size;
  if (progress) progress(step);
  // Folders the run creates are open to the owner and the group only. Each
  // file waits beside its target, on the volume it is restored to.
  backup::RestoreEngine engine(ctx, provider,
                               {.destination = [&target_paths](const backup::SnapshotFile& f) -> Result<std::string> {
                                  // The override is looked up by the exact source path recorded in
                                  // the manifest. The chosen target is checked either way, since a
                                  // recorded path can be unsafe too, and a refusal concerns this
                                  // one file, not the run.
                                  auto it = target_paths.find(f.sourcePath);
                                  std::string target = it != target_paths.end() ? it->second : f.sourcePath;
                                  if (Error why = UnsafeTargetReason(target); !why.ok()) return Fail(why);
                                  return target;
                                },
                                .folder_mode = 0750,
                                .stage_beside_destination = true});
  auto ran = engine.Run(files, [&](size_t i, backup::PlacedFile&& o) {
    const backup::SnapshotFile& f = files[i];
    switch (o.kind) {
      case backup::PlacedFile::Restored:
      case backup::PlacedFile::Resumed:
        // The file is restored; what of its time, mode or attributes could not be kept is only noted.
        Append(out.warnings, o.warnings);
        ++out.files;
        out.bytes += f.size;
        break;
      case backup::PlacedFile::Failed:
        if (o.step == backup::PlacedFile::Folder) {
          out.warnings.push_back("mkdir failed for " + o.folder + ": " + o.error);
          ++out.failed;
          break;
        }
        [[fallthrough]];
      case backup::PlacedFile::Refused:
        out.warnings.push_back("restore failed for " + f.sourcePath + ": " + o.error);
        ++out.failed;
        break;
      case backup::PlacedFile::Cancelled:
        break;
    }
    ++step.files;  // restored or not, so the count reaches the total
    step.bytes = out.bytes;
    if (progress) progress(step);
  });
  if (!ran) {
    out.err = Error::Wrap("bmr", ran.error());
    return out;
  }
  // False means the run was cut short. With files already restored the error stays ok and the
  // caller must ask the context, as RunRecovery does right after this call.
  if (!*ran) {
    if (out.files > 0) return out;
    return FilesRestored{.failed = out.failed, .warnings = out.warnings, .err = Error::New("bmr: recovery cancelled")};
  }
  size_t listed = files.size();
  // An empty list matches neither branch and is no error. With 10 listed and 7 restored the second
  // branch says "3 of 10 files failed to restore".
  if (out.files == 0 && listed > 0) {
    out.bytes = 0;
    out.err = Error::New("bmr: all " + std::to_string(listed) + " files failed to restore");
  } else if (static_cast<size_t>(out.files) < listed) {
    out.err = Error::New("bmr: " + std::to_string(listed - out.files) + " of " + std::to_string(listed) +
                         " files failed to restore");
  }
  return out;
}

RecoveryOutcome RunRecovery(const Context& ctx, std::shared_ptr<storage::BackupProvider> provider,
                            const RecoveryConfig& params) {
  if (!provider) return {std::nullopt, Error::New("bmr: backup provider is required")};
  if (params.SnapshotID.empty()) return {std::nullopt, Error::New("bmr: snapshotId is required")};
  RecoveryResult r;
  log::Info("bmr: starting recovery", "snapshotId", params.SnapshotID, "deviceId", params.DeviceID);
  if (Error e = ctx.Err(); !e.ok()) return Cancelled(std::move(r), e);

  Report(params.Progress, "manifest");
  auto manifest = DownloadManifest(ctx, *provider, params.SnapshotID);
  if (!manifest) {
    if (Error e = ctx.Err(); !e.ok()) return Cancelled(std::move(r), e);  // failed because it was cancelled
    r.Error = "failed to download manifest: " + manifest.error().Message();
    return {std::move(r), manifest.error()};
  }
  log::Info("bmr: manifest downloaded", "files", manifest->files.size(), "carried", manifest->carried.size(),
            "snapshotSize", manifest->size);
  if (Error e = ctx.Err(); !e.ok()) return Cancelled(std::move(r), e);

  Report(params.Progress, "system state");
  auto state = ApplySystemState(ctx, *provider, params.SnapshotID);
  Error state_err;
  if (state) {
    r.StateApplied = state->applied;
    r.DriversInjected = state->drivers;
    Append(r.Warnings, state->warnings);
  } else {
    state_err = state.error();
    log::Warn("bmr: system state restore had errors", "error", state_err);
    r.Error = "system state restore errors: " + state_err.Message();
  }
  if (Error e = ctx.Err(); !e.ok()) return Cancelled(std::move(r), e);

  // The snapshot's whole restore point: its own files and those it carried from older snapshots.
  FilesRestored files = RestoreFiles(ctx, backup::RestorePointFiles(std::move(*manifest)), *provider,
                                     params.TargetPaths, params.Progress);
  r.FilesRestored = files.files;
  r.BytesRestored = files.bytes;
  r.FilesFailed = files.failed;
  Append(r.Warnings, files.warnings);
  // The first error keeps the field: after a failed system state the file error is left out here,
  // though its per-file warnings have been added above.
  if (!files.err.ok() && r.Error.empty()) r.Error = "file restore errors: " + files.err.Message();
  if (Error e = ctx.Err(); !e.ok()) return Cancelled(std::move(r), e);

  Report(params.Progress, "validation");
  ValidationResult v = Validate();
  // A failed validation shows in Validated and the warnings, but does not change Status.
  r.Validated = v.Passed;
  if (!v.Passed) Append(r.Warnings, v.Failures);

  // A snapshot with no files still completes when the state step succeeds. A failed state step
  // followed by 12 restored files is "partial"; with none restored it is "failed".
  if (state_err.ok() && files.err.ok())
    r.Status = "completed";
  else if (r.FilesRestored > 0 || r.StateApplied)
    r.Status = "partial";
  else
    r.Status = "failed";
  log::Info("bmr: recovery complete", "status", r.Status, "filesRestored", r.FilesRestored, "bytesRestored",
            r.BytesRestored, "stateApplied", r.StateApplied, "validated", r.Validated);
  return {std::move(r), Error()};
}

RecoveryOutcome RunRecoveryWithToken(const Context& ctx, const RecoveryConfig& cfg) {
  if (str::TrimSpace(cfg.RecoveryToken).empty()) return {std::nullopt, Error::New("bmr: recoveryToken is required")};
  if (str::TrimSpace(cfg.ServerURL).empty()) return {std::nullopt, Error::New("bmr: serverUrl is required")};
  if (SendsTokenInClear(cfg.ServerURL)) {
    if (!cfg.AllowInsecureHTTP) return {std::nullopt, TokenInClearError(cfg.ServerURL)};
    log::Warn("bmr: recovery token sent in clear over plain http", "url", ClearURLForLog(cfg.ServerURL));
  }
  auto bootstrap = AuthenticateRecoverySessionContext(ctx, cfg.ServerURL, cfg.RecoveryToken);
  if (!bootstrap) return {std::nullopt, bootstrap.error()};

  // From here on a result exists, so the report below can dereference it even if the provider
  // cannot be built or the run returns none, as RunRecovery does for an empty snapshot ID.
  RecoveryOutcome out{RecoveryResult{}, Error()};
  // The lambda confines the early return: it leaves the setup and the run, and the report below is
  // still sent.
  [&] {
    ConfigMap target = RecoveryTargetConfig(*bootstrap);
    std::shared_ptr<storage::BackupProvider> provider;
    if (bootstrap->Download) {
      provider = std::make_shared<RecoveryDownloadProvider>(cfg.ServerURL, cfg.RecoveryToken, bootstrap->Download,
                                                            cfg.AllowInsecureHTTP);
    } else {
      auto built = ProviderFromAuthenticatedConfig(target);
      if (!built) {
        out.result->Error = "failed to configure backup provider: " + built.error().Message();
        out.err = built.error();
        return;
      }
      provider = *built;
    }
    RecoveryConfig params{.RecoveryToken = cfg.RecoveryToken, .ServerURL = cfg.ServerURL, .Progress = cfg.Progress};
    params.SnapshotID = !bootstrap->Snapshot->SnapshotID.empty() ? bootstrap->Snapshot->SnapshotID
                        : !bootstrap->SnapshotID.empty()         ? bootstrap->SnapshotID
                                                                 : cfg.SnapshotID;
    params.DeviceID = !bootstrap->DeviceID.empty() ? bootstrap->DeviceID : cfg.DeviceID;
    // Overrides given by the caller replace the server's as a whole; the two maps are not merged.
    params.TargetPaths = !cfg.TargetPaths.empty() ? cfg.TargetPaths : TargetPathsFromConfig(bootstrap->TargetConfig);
    RecoveryOutcome run = RunRecoveryContext(ctx, provider, params);
    if (run.result) out.result = std::move(run.result);
    out.err = run.err;
  }();

  RecoveryResult& r = *out.result;
  if (r.Error.empty() && !out.err.ok()) r.Error = out.err.Message();
  // No context is passed, so a cancelled run is reported too. If the report fails after a run
  // without an error, the result stays but the outcome becomes an error; otherwise both texts are
  // joined and the run's error remains the cause.
  if (Error report = ReportRecoveryCompletion(cfg.ServerURL, cfg.RecoveryToken, r); !report.ok()) {
    if (!out.err.ok())
      out.err = Error::WithCause(out.err.Message() + "; failed to report completion: " + report.Message(), out.err);
    else
      out.err = Error::Wrap("failed to report BMR completion", report);
  }
  return out;
}

}  // namespace kb::bmr
