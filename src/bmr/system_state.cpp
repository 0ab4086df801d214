#include "bmr/system_state.h"

#include <filesystem>

#include "core/log.h"
#include "core/os/dacl.h"
#include "core/os/fs.h"
#include "core/os/process.h"
#include "core/os/scoped_path.h"
#include "core/path.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"

namespace kb::bmr {
namespace {

namespace stdfs = std::filesystem;
using P = path::Native;

// Hives, certificate databases and firewall policy are secrets of the machine:
// only the owner (System and Administrators on Windows) may read the staging folder.
constexpr const char* kStagingDACL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr const char* kHives[] = {"SYSTEM", "SOFTWARE", "SAM", "SECURITY"};
// The state manifest lists a few dozen artifacts.
constexpr int64_t kMaxStateManifestBytes = int64_t{16} << 20;

std::string StateKey(const std::string& snapshot_id, std::string_view rel) {
  return "snapshots/" + snapshot_id + "/system-state/" + std::string(rel);
}

// Runs a tool by name with its combined output; the error says why it failed.
Error RunTool(const std::string& tool, const std::vector<std::string>& args, std::string& output) {
  proc::Options opts;
  opts.combine_output = true;
  proc::Output out;
  Error err = proc::Run(Context::Background(), tool, args, opts, out);
  output = out.output;
  return err;
}

Error ToolError(const std::string& what, const std::string& output, const Error& err) {
  return Error::WithCause(what + ": " + output + ": " + err.Message(), err);
}

int ImportRegistryHives(const StagedState& s) {
  int restored = 0;
  for (const char* hive : kHives) {
    std::string key = std::string("HKLM\\") + hive;
    auto it = s.hives.find(hive);
    std::string file = it == s.hives.end() ? std::string() : it->second;
    std::string output;
    if (Error err = RunTool("reg", {"restore", key, file}, output); !err.ok())
      log::Warn("bmr: registry restore failed", "hive", key, "error", err, "output", output);
    else
      ++restored, log::Info("bmr: registry hive restored", "hive", key);
  }
  return restored;
}

bool RestoreStep(const std::string& tool, const std::vector<std::string>& args, const std::string& what,
                 const char* failed, const char* done) {
  std::string output;
  if (Error err = RunTool(tool, args, output); !err.ok()) {
    log::Warn(failed, "error", ToolError(what, output, err));
    return false;
  }
  log::Info(done);
  return true;
}

int CountInf(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(fs::FsPath(dir), ec))
    if (!e.is_directory() && str::ToLower(fs::FromFsPath(e.path().extension())) == ".inf") ++n;
  return n;
}

void MakePrivate(const std::string& p, bool dir) {
  std::error_code ec;
  stdfs::permissions(fs::FsPath(p),
                     dir ? stdfs::perms::owner_all : stdfs::perms::owner_read | stdfs::perms::owner_write, ec);
}

// Creates the missing folders from `root` (exclusive) down to `dir`, each private.
Error MakePrivateDirs(const std::string& root, const std::string& dir) {
  auto rel = P::Rel(root, dir);
  if (!rel) return rel.error();
  std::string cur = root;
  for (const std::string& part : str::Split(P::ToSlash(*rel), '/')) {
    if (part.empty() || part == ".") continue;
    cur = P::Join(cur, part);
    std::error_code ec;
    if (stdfs::create_directory(fs::FsPath(cur), ec)) MakePrivate(cur, true);
    if (ec) return Error::New("mkdir " + cur + ": " + ec.message());
  }
  return {};
}

}  // namespace

Result<std::string> StagedArtifactPath(const std::string& staging_dir, const std::string& artifact_path) {
  if (artifact_path.empty()) return Fail("empty artifact path");
  if (artifact_path.find('\0') != std::string::npos) return Fail("artifact path holds a NUL byte");
  if (path::Windows::IsAbs(artifact_path) || path::Posix::IsAbs(artifact_path) ||
      !path::Windows::VolumeName(artifact_path).empty() || artifact_path.front() == '\\' ||
      artifact_path.front() == '/')
    return Fail("artifact path " + str::Quote(artifact_path) + " is not relative");
  for (const std::string& part : str::Split(str::ReplaceAll(artifact_path, "\\", "/"), '/'))
    if (part == "..") return Fail("artifact path " + str::Quote(artifact_path) + " leaves the staging folder");
  std::string local = P::Join(staging_dir, P::FromSlash(str::ReplaceAll(artifact_path, "\\", "/")));
  if (local == P::Clean(staging_dir) || !P::Contains(staging_dir, local))
    return Fail("artifact path " + str::Quote(artifact_path) + " leaves the staging folder");
  return local;
}

StagedState LocateStagedState(const std::string& staging_dir, const std::vector<systemstate::Artifact>& artifacts) {
  StagedState s;
  auto local = [&](const systemstate::Artifact& a) {
    auto p = StagedArtifactPath(staging_dir, a.Path);
    return p ? *p : std::string();
  };
  for (const auto& a : artifacts) {
    for (const char* hive : kHives)
      if (a.Name == std::string("registry_") + hive) s.hives[hive] = local(a);
    if (a.Name == "bcd_export") s.bootStore = local(a);
    if (a.Name == "firewall_rules") s.firewallPolicy = local(a);
    if (a.Category == "certs" && s.certificatesDir.empty()) {
      std::string p = local(a);
      if (!p.empty()) s.certificatesDir = P::Join(staging_dir, "certs");
    }
  }
  auto fallback = [&](std::string& slot, const std::string& name) {
    if (slot.empty()) slot = P::Join(staging_dir, name);
  };
  for (const char* hive : kHives) fallback(s.hives[hive], std::string("registry_") + hive);
  fallback(s.bootStore, "boot_bcd");
  fallback(s.certificatesDir, "certificates");
  fallback(s.firewallPolicy, "firewall.wfw");
  return s;
}

int WindowsRestorer::RestoreSystemState(const std::string& staging_dir, const StagedState& s) const {
  log::Info("bmr: restoring Windows system state", "stagingDir", staging_dir);
  int succeeded = ImportRegistryHives(s) > 0 ? 1 : 0;
  succeeded +=
      RestoreStep("bcdedit", {"/import", s.bootStore}, "bcdedit import",
                  "bmr: boot config restore failed (may not be critical on UEFI)", "bmr: boot configuration restored");
  succeeded += RestoreStep("certutil", {"-restoreDB", s.certificatesDir}, "certutil restore",
                           "bmr: certificate restore failed", "bmr: certificates restored");
  succeeded += RestoreStep("netsh", {"advfirewall", "import", s.firewallPolicy}, "firewall import",
                           "bmr: firewall restore failed", "bmr: firewall rules restored");
  log::Info("bmr: Windows system state restore complete");
  return succeeded;
}

Partial<int> WindowsRestorer::InjectDrivers(const std::string& driver_dir) const {
  log::Info("bmr: injecting Windows drivers", "driverDir", driver_dir);
  std::string output;
  Error err = RunTool("pnputil", {"/add-driver", P::Join(driver_dir, "*.inf"), "/install", "/subdirs"}, output);
  if (!err.ok()) log::Warn("bmr: pnputil driver injection had errors", "error", err, "output", output);
  int count = 0;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(fs::FsPath(driver_dir), ec))
    if (e.is_directory()) count += CountInf(fs::FromFsPath(e.path()));
  if (count == 0) count = CountInf(driver_dir);
  log::Info("bmr: driver injection complete", "driversProcessed", count);
  return {count, err};
}

Result<AppliedState> ApplySystemState(const Context& ctx, storage::BackupProvider& provider,
                                      const std::string& snapshot_id) {
  AppliedState st;
  auto text = storage::ReadObject(ctx, provider, StateKey(snapshot_id, "manifest.json"), kMaxStateManifestBytes);
  if (!text) {
    // Only an absent manifest means the snapshot has no state; a store that
    // failed to answer is a failed state step, not a skipped one.
    const Error& err = text.error();
    if (!Is(err, storage::ErrObjectNotFound())) return Fail(Error::Wrap("bmr: download state manifest", err));
    log::Info("bmr: no system state manifest found, skipping", "error", err);
    st.warnings.push_back("no system state found in snapshot, skipping state restore");
    return st;
  }
  systemstate::SystemStateManifest manifest;
  if (Error err = json::Decode(*text, manifest); !err.ok()) return Fail(Error::Wrap("bmr: decode state manifest", err));

  auto staging = fs::MkdirTemp("", "bmr-state-staging-*");
  if (!staging) return Fail(Error::Wrap("bmr: create staging dir", staging.error()));
  fs::ScopedPath remove_staging(*staging);
  MakePrivate(*staging, true);
  if (Error err = dacl::ApplyWindowsDACL(*staging, kStagingDACL); !err.ok())
    return Fail(Error::Wrap("bmr: create staging dir", err));

  for (const auto& a : manifest.Artifacts) {
    if (ctx.Done()) return AppliedState{.warnings = st.warnings};
    auto local = StagedArtifactPath(*staging, a.Path);
    if (!local) {
      st.warnings.push_back("failed to download " + a.Name + ": " + local.error().Message());
      continue;
    }
    if (Error err = MakePrivateDirs(*staging, P::Dir(*local)); !err.ok()) {
      st.warnings.push_back("failed to create dir for " + a.Name + ": " + err.Message());
      continue;
    }
    // The key comes from the same validated path as the local file.
    std::string rel = P::ToSlash(*P::Rel(*staging, *local));
    if (Error err = provider.Download(ctx, StateKey(snapshot_id, rel), *local); !err.ok()) {
      st.warnings.push_back("failed to download " + a.Name + ": " + err.Message());
      continue;
    }
    MakePrivate(*local, false);
  }

  WindowsRestorer restorer;
  int succeeded = restorer.RestoreSystemState(*staging, LocateStagedState(*staging, manifest.Artifacts));
  std::string drivers = P::Join(*staging, "drivers");
  std::error_code ec;
  if (stdfs::is_directory(fs::FsPath(drivers), ec)) {
    auto [count, err] = restorer.InjectDrivers(drivers);
    st.drivers = count;
    if (!err.ok())
      st.warnings.push_back("driver injection errors: " + err.Message());
    else
      ++succeeded;
  }
  // Fetching the artifacts is not applying them: state counts once a step took.
  st.applied = succeeded > 0;
  if (!st.applied) st.warnings.push_back(std::string(kNothingApplied));
  return st;
}

}  // namespace kb::bmr
