// System-state collection: Windows configuration that a plain file backup
// misses (registry hives, boot configuration, drivers, certificate services,
// services, scheduled tasks, firewall policy, optional features, IIS),
// produced by built-in tools into a fresh staging directory. The backup job
// holds a Collector; its tests hand it a fake. Collectors keep no state and
// are safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/text/json_record.h"
#include "core/time.h"
#include "systemstate/hardware.h"
#include "systemstate/tool_run.h"

namespace kb::systemstate {

struct Artifact {
  std::string Name;
  std::string Category;
  std::string Path;  // relative to the staging directory, "/"-separated
  int64_t SizeBytes = 0;

  static constexpr auto Fields() {
    return std::make_tuple(json::F("name", &Artifact::Name), json::F("category", &Artifact::Category),
                           json::F("path", &Artifact::Path), json::F("sizeBytes", &Artifact::SizeBytes));
  }
  bool operator==(const Artifact&) const = default;
};

struct SystemStateManifest {
  std::string Platform;
  std::string OSVersion;
  std::string Hostname;
  Time CollectedAt;
  std::vector<Artifact> Artifacts;
  std::optional<kb::systemstate::HardwareProfile> HardwareProfile;  // left out when not collected

  static constexpr auto Fields() {
    using M = SystemStateManifest;
    return std::make_tuple(json::F("platform", &M::Platform), json::F("osVersion", &M::OSVersion),
                           json::F("hostname", &M::Hostname), json::F("collectedAt", &M::CollectedAt),
                           json::F("artifacts", &M::Artifacts),
                           json::F("hardwareProfile", &M::HardwareProfile, json::kOmitEmpty));
  }
};

struct Collection {
  SystemStateManifest manifest;
  std::string stagingDir;  // owned by the caller, who removes it
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Collects into a new staging directory that the caller owns. Errors:
  // "systemstate: failed to create staging dir: ...", "systemstate: collection failed: ...".
  // Cancelling `ctx` ends the running tool and the collection.
  virtual Result<Collection> CollectSystemState(const Context& ctx) = 0;
};

struct CollectorOptions {
  ToolOptions tools;
  std::string tempDir;  // where staging directories are made; empty: the system's
};

// The collector that runs the built-in tools by name (the IIS tool by its
// full path under WINDIR).
class WindowsCollector : public Collector {
 public:
  explicit WindowsCollector(CollectorOptions opts = {}) : opts_(std::move(opts)) {}

  Result<Collection> CollectSystemState(const Context& ctx) override;
  // Runs the nine steps into `staging`. The manifest comes back also with an
  // error: "system state collection produced no artifacts — all 9 steps
  // failed", or the context's error once it ended.
  Result<SystemStateManifest> CollectState(const Context& ctx, const std::string& staging) const;
  HardwareProfile CollectHardwareProfile(const Context& ctx) const {
    return systemstate::CollectHardwareProfile(ctx, opts_.tools);
  }

 private:
  CollectorOptions opts_;
};

std::unique_ptr<Collector> NewCollector();

// The version text of "cmd /c ver", or "windows" when it cannot be run.
std::string WindowsVersion(const Context& ctx, const ToolOptions& opts);
// One artifact for `file`; its size as read now, 0 when it cannot be read.
Artifact ArtifactFromFile(const std::string& name, const std::string& category, const std::string& file,
                          const std::string& staging);
// One artifact per file under `dir` (lexical order, any depth), named by the
// file's own name; entries that cannot be read are skipped.
Result<std::vector<Artifact>> CollectArtifactsInDir(const std::string& category, const std::string& dir,
                                                    const std::string& staging);

}  // namespace kb::systemstate
