// System-state collection: Windows configuration that a plain file backup
// misses, produced by built-in tools into a fresh staging directory. The
// backup job holds a Collector; tests hand it a fake.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json_record.h"
#include "core/time.h"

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
  json::RawJson HardwareProfile;  // left out when not collected

  static constexpr auto Fields() {
    return std::make_tuple(json::F("platform", &SystemStateManifest::Platform),
                           json::F("osVersion", &SystemStateManifest::OSVersion),
                           json::F("hostname", &SystemStateManifest::Hostname),
                           json::F("collectedAt", &SystemStateManifest::CollectedAt),
                           json::F("artifacts", &SystemStateManifest::Artifacts),
                           json::F("hardwareProfile", &SystemStateManifest::HardwareProfile, json::kOmitEmpty));
  }
};

struct Collection {
  SystemStateManifest manifest;
  std::string stagingDir;  // owned by the caller, who removes it
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual Result<Collection> CollectSystemState() = 0;
};

// The collector that runs the built-in tools by name; where they are absent
// every step fails and so does the collection, cleanly.
std::unique_ptr<Collector> NewCollector();

}  // namespace kb::systemstate
