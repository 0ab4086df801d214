#include "bmr/recovery.h"

#include <filesystem>

#include "backup/file_meta.h"
#include "bmr/download_provider.h"
#include "bmr/system_state.h"
#include "bmr/target_provider.h"
#include "bmr/validate.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/strings.h"

namespace kb::bmr {
namespace {

using P = path::Native;

// Ends the result as a cancelled run: partial when anything was put back.
RecoveryOutcome cancelled(RecoveryResult r, const Error& why) {
  r.Error = "operation cancelled: " + why.Message();
  r.Status = r.FilesRestored > 0 || r.StateApplied ? "partial" : "failed";
  return {std::move(r), why};
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

void report(const backup::JobProgressFunc& progress, const std::string& phase) {
  if (progress) progress(backup::JobProgress{.phase = phase});
}

// Puts one file in place; the warning when it could not.
std::string restoreOne(const Context& ctx, const backup::SnapshotFile& f, storage::BackupProvider& provider,
                       const std::map<std::string, std::string>& targetPaths, std::vector<std::string>& notes) {
  auto override_it = targetPaths.find(f.sourcePath);
  std::string target = override_it != targetPaths.end() ? override_it->second : f.sourcePath;
  if (std::string why = unsafeTargetReason(target); !why.empty())
    return "restore failed for " + f.sourcePath + ": " + why;
  std::string dir = P::Dir(target);
  std::error_code ec;
  std::filesystem::create_directories(fs::FsPath(dir), ec);
  if (ec) return "mkdir failed for " + dir + ": " + ec.message();
  if (Error err = backup::downloadPrivately(ctx, provider, f, target))
    return "restore failed for " + f.sourcePath + ": " + err.Message();
  // The file is restored; what of its time, mode or attributes could not be kept is only noted.
  for (std::string& w : backup::keepFileMeta(f, target)) notes.push_back(std::move(w));
  return {};
}

}  // namespace

RunWithTokenFunc RunRecoveryWithTokenContext = runRecoveryWithToken;
RunFunc RunRecoveryContext = runRecovery;

Result<backup::Snapshot> downloadManifest(const Context& ctx, const std::string& snapshotID,
                                          storage::BackupProvider& provider) {
  auto tmp = fs::CreateTemp("", "bmr-manifest-*.json");
  if (!tmp) return Fail(Error::Wrap("bmr: create temp file", tmp.error()));
  struct Remove {
    std::string p;
    ~Remove() { fs::RemoveAll(p); }
  } remove{*tmp};
  if (Error err = storage::DownloadContext(ctx, provider, backup::snapshotManifestKey(snapshotID), *tmp))
    return Fail(Error::Wrap("bmr: download manifest", err));
  auto text = fs::ReadFile(*tmp);
  if (!text) return Fail(Error::Wrap("bmr: read manifest", text.error()));
  auto snap = backup::decodeSnapshotManifest(*text);
  if (!snap) return Fail(Error::Wrap("bmr: decode manifest", snap.error()));
  return snap;
}

std::string unsafeTargetReason(const std::string& target) {
  if (str::TrimSpace(target).empty()) return "empty target path";
  std::string slashed = str::ReplaceAll(target, "\\", "/");
  if (str::Contains(str::ToLower(slashed), "globalroot/device/") ||
      str::Contains(str::ToLower(slashed), "harddiskvolumeshadowcopy"))
    return "target " + str::Quote(target) + " is a shadow-copy device path";
  if (!P::IsAbs(target)) return "target " + str::Quote(target) + " is not an absolute path";
  for (const std::string& part : str::Split(slashed, '/'))
    if (part == "..") return "target " + str::Quote(target) + " has a \"..\" element";
  return {};
}

FilesRestored restoreFiles(const Context& ctx, const backup::Snapshot& manifest, storage::BackupProvider& provider,
                           const std::map<std::string, std::string>& targetPaths,
                           const backup::JobProgressFunc& progress) {
  FilesRestored out;
  backup::JobProgress step{.phase = "restoring", .filesTotal = static_cast<int64_t>(manifest.files.size())};
  for (const auto& f : manifest.files) step.bytesTotal += f.size;
  if (progress) progress(step);
  for (const auto& f : manifest.files) {
    if (ctx.Done()) {
      if (out.files > 0) return out;
      return FilesRestored{
          .failed = out.failed, .warnings = out.warnings, .err = Error::New("bmr: recovery cancelled")};
    }
    std::string warning = restoreOne(ctx, f, provider, targetPaths, out.warnings);
    if (!warning.empty()) {
      out.warnings.push_back(std::move(warning));
      ++out.failed;
    } else {
      if (ctx.Done()) return out;
      ++out.files;
      out.bytes += f.size;
    }
    ++step.files;  // restored or not, so the count reaches the total
    step.bytes = out.bytes;
    if (progress) progress(step);
  }
  size_t listed = manifest.files.size();
  if (out.files == 0 && listed > 0) {
    out.bytes = 0;
    out.err = Error::New("bmr: all " + std::to_string(listed) + " files failed to restore");
  } else if (static_cast<size_t>(out.files) < listed) {
    out.err = Error::New("bmr: " + std::to_string(listed - out.files) + " of " + std::to_string(listed) +
                         " files failed to restore");
  }
  return out;
}

RecoveryOutcome runRecovery(const Context& ctx, std::shared_ptr<storage::BackupProvider> provider,
                            const RecoveryConfig& params) {
  if (!provider) return {std::nullopt, Error::New("bmr: backup provider is required")};
  if (params.SnapshotID.empty()) return {std::nullopt, Error::New("bmr: snapshotId is required")};
  RecoveryResult r;
  log::Info("bmr: starting recovery", "snapshotId", params.SnapshotID, "deviceId", params.DeviceID);
  if (Error e = ctx.Err()) return cancelled(std::move(r), e);

  report(params.Progress, "manifest");
  auto manifest = downloadManifest(ctx, params.SnapshotID, *provider);
  if (!manifest) {
    if (Error e = ctx.Err()) return cancelled(std::move(r), e);  // failed because it was cancelled
    r.Error = "failed to download manifest: " + manifest.error().Message();
    return {std::move(r), manifest.error()};
  }
  log::Info("bmr: manifest downloaded", "files", manifest->files.size(), "snapshotSize", manifest->size);
  if (Error e = ctx.Err()) return cancelled(std::move(r), e);

  report(params.Progress, "system state");
  auto state = applySystemState(ctx, *provider, params.SnapshotID);
  Error state_err;
  if (state) {
    r.StateApplied = state->applied;
    r.DriversInjected = state->drivers;
    append(r.Warnings, state->warnings);
  } else {
    state_err = state.error();
    log::Warn("bmr: system state restore had errors", "error", state_err);
    r.Error = "system state restore errors: " + state_err.Message();
  }
  if (Error e = ctx.Err()) return cancelled(std::move(r), e);

  FilesRestored files = restoreFiles(ctx, *manifest, *provider, params.TargetPaths, params.Progress);
  r.FilesRestored = files.files;
  r.BytesRestored = files.bytes;
  r.FilesFailed = files.failed;
  append(r.Warnings, files.warnings);
  if (files.err && r.Error.empty()) r.Error = "file restore errors: " + files.err.Message();
  if (Error e = ctx.Err()) return cancelled(std::move(r), e);

  report(params.Progress, "validation");
  ValidationResult v = Validate();
  r.Validated = v.Passed;
  if (!v.Passed) append(r.Warnings, v.Failures);

  if (!state_err && !files.err)
    r.Status = "completed";
  else if (r.FilesRestored > 0 || r.StateApplied)
    r.Status = "partial";
  else
    r.Status = "failed";
  log::Info("bmr: recovery complete", "status", r.Status, "filesRestored", r.FilesRestored, "bytesRestored",
            r.BytesRestored, "stateApplied", r.StateApplied, "validated", r.Validated);
  return {std::move(r), Error()};
}

RecoveryOutcome runRecoveryWithToken(const Context& ctx, const RecoveryConfig& cfg) {
  if (str::TrimSpace(cfg.RecoveryToken).empty()) return {std::nullopt, Error::New("bmr: recoveryToken is required")};
  if (str::TrimSpace(cfg.ServerURL).empty()) return {std::nullopt, Error::New("bmr: serverUrl is required")};
  if (sendsTokenInClear(cfg.ServerURL)) {
    if (!cfg.AllowInsecureHTTP) return {std::nullopt, tokenInClearError(cfg.ServerURL)};
    log::Warn("bmr: recovery token sent in clear over plain http", "url", clearURLForLog(cfg.ServerURL));
  }
  auto bootstrap = authenticateRecoverySessionContext(ctx, cfg.ServerURL, cfg.RecoveryToken);
  if (!bootstrap) return {std::nullopt, bootstrap.error()};

  RecoveryOutcome out{RecoveryResult{}, Error()};
  [&] {
    ConfigMap target = recoveryTargetConfig(*bootstrap);
    std::shared_ptr<storage::BackupProvider> provider;
    if (bootstrap->Download) {
      provider = std::make_shared<recoveryDownloadProvider>(ctx, cfg.ServerURL, cfg.RecoveryToken, bootstrap->Download,
                                                            cfg.AllowInsecureHTTP);
    } else {
      auto built = providerFromAuthenticatedConfig(target);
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
    params.TargetPaths = !cfg.TargetPaths.empty() ? cfg.TargetPaths : targetPathsFromConfig(bootstrap->TargetConfig);
    RecoveryOutcome run = RunRecoveryContext(ctx, provider, params);
    if (run.result) out.result = std::move(run.result);
    out.err = run.err;
  }();

  RecoveryResult& r = *out.result;
  if (r.Error.empty() && out.err) r.Error = out.err.Message();
  if (Error report = reportRecoveryCompletion(cfg.ServerURL, cfg.RecoveryToken, r)) {
    if (out.err)
      out.err = Error::WithCause(out.err.Message() + "; failed to report completion: " + report.Message(), out.err);
    else
      out.err = Error::Wrap("failed to report BMR completion", report);
  }
  return out;
}

}  // namespace kb::bmr
