// Re-applying a snapshot's system state before its files are restored: the
// state manifest and artifacts are fetched into a private staging folder, the
// registry hives, boot store, certificate database and firewall policy are
// imported with the built-in tools, and driver packages are injected. Tool
// failures are logged and tolerated.
//
// Stateless functions; safe from any thread, though the tools themselves
// change the whole machine.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/partial.h"
#include "storage/provider.h"
#include "systemstate/collector.h"

namespace kb::bmr {

// Where the staged artifacts of each restore step are; empty when absent.
struct StagedState {
  std::map<std::string, std::string> hives;  // "SYSTEM", "SOFTWARE", "SAM", "SECURITY" to file
  std::string bootStore;
  std::string certificatesDir;
  std::string firewallPolicy;
};

// Finds each step's input among the staged artifacts, by the names the
// collector gives them (registry_SYSTEM, bcd_export, category certs,
// firewall_rules), else by the fixed names at the top of the staging folder
// (registry_SYSTEM, boot_bcd, certificates, firewall.wfw).
StagedState LocateStagedState(const std::string& staging_dir, const std::vector<systemstate::Artifact>& artifacts);

class WindowsRestorer {
 public:
  // Imports what it finds; every tool failure is logged, none fails the call.
  // Returns how many steps (registry, boot, certificates, firewall) took.
  int RestoreSystemState(const std::string& staging_dir, const StagedState& staged) const;
  // Runs the driver tool over the folder and counts the .inf files one level
  // down (else directly inside). Returns the count and the tool's failure.
  Partial<int> InjectDrivers(const std::string& driver_dir) const;
};

inline constexpr std::string_view kNothingApplied = "system state was not applied: every restore step failed";

struct AppliedState {
  bool applied = false;
  int drivers = 0;
  std::vector<std::string> warnings;
};

// Fetches "snapshots/<id>/system-state/manifest.json" and its artifacts and
// applies them; every download stops once `ctx` ends. A snapshot without
// state (its manifest not found) is a warning, not an error. Errors: "bmr:
// create temp: %w", "bmr: download state manifest: %w" (any other failure to
// fetch it), "bmr: read state manifest: %w", "bmr: decode state manifest: %w",
// "bmr: create staging dir: %w".
Result<AppliedState> ApplySystemState(const Context& ctx, storage::BackupProvider& provider,
                                      const std::string& snapshot_id);

// The local path of an artifact inside the staging folder, or an error for a
// path that is empty, absolute, carries a volume, NUL or "..", or would lie outside.
Result<std::string> StagedArtifactPath(const std::string& staging_dir, const std::string& artifact_path);

}  // namespace kb::bmr
