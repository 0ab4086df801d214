#include "bmr/system_state.h"

#include <filesystem>

#include "core/dacl.h"
#include "core/fs.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/path.h"
#include "core/process.h"
#include "core/scoped_path.h"
#include "core/strings.h"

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

std::string stateKey(const std::string& snapshotID, std::string_view rel) {
  return "snapshots/" + snapshotID + "/system-state/" + std::string(rel);
}

// Runs a tool by name with its combined output; the error says why it failed.
Error runTool(const std::string& tool, const std::vector<std::string>& args, std::string& output) {
  proc::Options opts;
  opts.combine_output = true;
  proc::Output out;
  Error err = proc::Run(Context::Background(), tool, args, opts, out);
  output = out.output;
  return err;
}

Error toolError(const std::string& what, const std::string& output, const Error& err) {
  return Error::WithCause(what + ": " + output + ": " + err.Message(), err);
}

int importRegistryHives(const StagedState& s) {
  int restored = 0;
  for (const char* hive : kHives) {
    std::string key = std::string("HKLM\\") + hive;
    auto it = s.hives.find(hive);
    std::string file = it == s.hives.end() ? std::string() : it->second;
    std::string output;
    if (Error err = runTool("reg", {"restore", key, file}, output); !err.ok())
      log::Warn("bmr: registry restore failed", "hive", key, "error", err, "output", output);
    else
      ++restored, log::Info("bmr: registry hive restored", "hive", key);
  }
  return restored;
}

bool restoreStep(const std::string& tool, const std::vector<std::string>& args, const std::string& what,
                 const char* failed, const char* done) {
  std::string output;
  if (Error err = runTool(tool, args, output); !err.ok()) {
    log::Warn(failed, "error", toolError(what, output, err));
    return false;
  }
  log::Info(done);
  return true;
}

int countInf(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(fs::FsPath(dir), ec))
    if (!e.is_directory() && str::ToLower(fs::FromFsPath(e.path().extension())) == ".inf") ++n;
  return n;
}

void makePrivate(const std::string& p, bool dir) {
  std::error_code ec;
  stdfs::permissions(fs::FsPath(p),
                     dir ? stdfs::perms::owner_all : stdfs::perms::owner_read | stdfs::perms::owner_write, ec);
}

// Creates the missing folders from `root` (exclusive) down to `dir`, each private.
Error makePrivateDirs(const std::string& root, const std::string& dir) {
  auto rel = P::Rel(root, dir);
  if (!rel) return rel.error();
  std::string cur = root;
  for (const std::string& part : str::Split(P::ToSlash(*rel), '/')) {
    if (part.empty() || part == ".") continue;
    cur = P::Join(cur, part);
    std::error_code ec;
    if (stdfs::create_directory(fs::FsPath(cur), ec)) makePrivate(cur, true);
    if (ec) return Error::New("mkdir " + cur + ": " + ec.message());
  }
  return {};
}

}  // namespace

Result<std::string> stagedArtifactPath(const std::string& stagingDir, const std::string& artifactPath) {
  if (artifactPath.empty()) return Fail("empty artifact path");
  if (artifactPath.find('\0') != std::string::npos) return Fail("artifact path holds a NUL byte");
  if (path::Windows::IsAbs(artifactPath) || path::Posix::IsAbs(artifactPath) ||
      !path::Windows::VolumeName(artifactPath).empty() || artifactPath.front() == '\\' || artifactPath.front() == '/')
    return Fail("artifact path " + str::Quote(artifactPath) + " is not relative");
  for (const std::string& part : str::Split(str::ReplaceAll(artifactPath, "\\", "/"), '/'))
    if (part == "..") return Fail("artifact path " + str::Quote(artifactPath) + " leaves the staging folder");
  std::string local = P::Join(stagingDir, P::FromSlash(str::ReplaceAll(artifactPath, "\\", "/")));
  if (local == P::Clean(stagingDir) || !P::Contains(stagingDir, local))
    return Fail("artifact path " + str::Quote(artifactPath) + " leaves the staging folder");
  return local;
}

StagedState locateStagedState(const std::string& stagingDir, const std::vector<systemstate::Artifact>& artifacts) {
  StagedState s;
  auto local = [&](const systemstate::Artifact& a) {
    auto p = stagedArtifactPath(stagingDir, a.Path);
    return p ? *p : std::string();
  };
  for (const auto& a : artifacts) {
    for (const char* hive : kHives)
      if (a.Name == std::string("registry_") + hive) s.hives[hive] = local(a);
    if (a.Name == "bcd_export") s.bootStore = local(a);
    if (a.Name == "firewall_rules") s.firewallPolicy = local(a);
    if (a.Category == "certs" && s.certificatesDir.empty()) {
      std::string p = local(a);
      if (!p.empty()) s.certificatesDir = P::Join(stagingDir, "certs");
    }
  }
  auto fallback = [&](std::string& slot, const std::string& name) {
    if (slot.empty()) slot = P::Join(stagingDir, name);
  };
  for (const char* hive : kHives) fallback(s.hives[hive], std::string("registry_") + hive);
  fallback(s.bootStore, "boot_bcd");
  fallback(s.certificatesDir, "certificates");
  fallback(s.firewallPolicy, "firewall.wfw");
  return s;
}

int windowsRestorer::RestoreSystemState(const std::string& stagingDir, const StagedState& s) const {
  log::Info("bmr: restoring Windows system state", "stagingDir", stagingDir);
  int succeeded = importRegistryHives(s) > 0 ? 1 : 0;
  succeeded +=
      restoreStep("bcdedit", {"/import", s.bootStore}, "bcdedit import",
                  "bmr: boot config restore failed (may not be critical on UEFI)", "bmr: boot configuration restored");
  succeeded += restoreStep("certutil", {"-restoreDB", s.certificatesDir}, "certutil restore",
                           "bmr: certificate restore failed", "bmr: certificates restored");
  succeeded += restoreStep("netsh", {"advfirewall", "import", s.firewallPolicy}, "firewall import",
                           "bmr: firewall restore failed", "bmr: firewall rules restored");
  log::Info("bmr: Windows system state restore complete");
  return succeeded;
}

Partial<int> windowsRestorer::InjectDrivers(const std::string& driverDir) const {
  log::Info("bmr: injecting Windows drivers", "driverDir", driverDir);
  std::string output;
  Error err = runTool("pnputil", {"/add-driver", P::Join(driverDir, "*.inf"), "/install", "/subdirs"}, output);
  if (!err.ok()) log::Warn("bmr: pnputil driver injection had errors", "error", err, "output", output);
  int count = 0;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(fs::FsPath(driverDir), ec))
    if (e.is_directory()) count += countInf(fs::FromFsPath(e.path()));
  if (count == 0) count = countInf(driverDir);
  log::Info("bmr: driver injection complete", "driversProcessed", count);
  return {count, err};
}

Result<AppliedState> applySystemState(const Context& ctx, storage::BackupProvider& provider,
                                      const std::string& snapshotID) {
  AppliedState st;
  auto text = storage::ReadObject(ctx, provider, stateKey(snapshotID, "manifest.json"), kMaxStateManifestBytes);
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
  makePrivate(*staging, true);
  if (Error err = dacl::applyWindowsDACL(*staging, kStagingDACL); !err.ok())
    return Fail(Error::Wrap("bmr: create staging dir", err));

  for (const auto& a : manifest.Artifacts) {
    if (ctx.Done()) return AppliedState{.warnings = st.warnings};
    auto local = stagedArtifactPath(*staging, a.Path);
    if (!local) {
      st.warnings.push_back("failed to download " + a.Name + ": " + local.error().Message());
      continue;
    }
    if (Error err = makePrivateDirs(*staging, P::Dir(*local)); !err.ok()) {
      st.warnings.push_back("failed to create dir for " + a.Name + ": " + err.Message());
      continue;
    }
    // The key comes from the same validated path as the local file.
    std::string rel = P::ToSlash(*P::Rel(*staging, *local));
    if (Error err = provider.Download(ctx, stateKey(snapshotID, rel), *local); !err.ok()) {
      st.warnings.push_back("failed to download " + a.Name + ": " + err.Message());
      continue;
    }
    makePrivate(*local, false);
  }

  windowsRestorer restorer;
  int succeeded = restorer.RestoreSystemState(*staging, locateStagedState(*staging, manifest.Artifacts));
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
