// Point-in-time shadow copies of whole volumes, so the backup job can read a
// frozen image instead of the live file system. The job holds a Provider;
// tests hand it a fake.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/text/json_record.h"
#include "core/time.h"

namespace kb::vss {

struct Config {
  bool Enabled = false;
  int TimeoutSeconds = 0;  // per wait for the service; 0 or less means 600
  bool RetryOnFailure = false;

  static constexpr auto Fields() {
    return std::make_tuple(json::F("enabled", &Config::Enabled), json::F("timeoutSeconds", &Config::TimeoutSeconds),
                           json::F("retryOnFailure", &Config::RetryOnFailure));
  }
};

struct WriterStatus {
  std::string Name;
  std::string ID;
  std::string State;
  std::string LastError;

  static constexpr auto Fields() {
    return std::make_tuple(json::F("name", &WriterStatus::Name), json::F("id", &WriterStatus::ID),
                           json::F("state", &WriterStatus::State),
                           json::F("lastError", &WriterStatus::LastError, json::kOmitEmpty));
  }
  bool operator==(const WriterStatus&) const = default;
};

// One CreateShadowCopy: ShadowPaths is keyed by the volume names exactly as passed.
struct VSSSession {
  std::string ID;
  std::vector<std::string> Volumes;
  std::map<std::string, std::string> ShadowPaths;
  std::optional<std::vector<WriterStatus>> Writers;  // absent when the writers could not be counted
  std::vector<std::string> Warnings;
  Time CreatedAt;

  static constexpr auto Fields() {
    return std::make_tuple(json::F("id", &VSSSession::ID), json::F("volumes", &VSSSession::Volumes),
                           json::F("shadowPaths", &VSSSession::ShadowPaths), json::F("writers", &VSSSession::Writers),
                           json::F("warnings", &VSSSession::Warnings, json::kOmitEmpty),
                           json::F("createdAt", &VSSSession::CreatedAt));
  }
};

// What a backup job keeps about the shadow copy it used.
struct VSSMetadata {
  std::string ShadowCopyID;
  Time CreationTime;
  std::optional<std::vector<WriterStatus>> Writers;
  std::map<std::string, std::string> ExposedPaths;
  std::vector<std::string> Warnings;
  int64_t DurationMs = 0;

  static constexpr auto Fields() {
    return std::make_tuple(
        json::F("shadowCopyId", &VSSMetadata::ShadowCopyID), json::F("creationTime", &VSSMetadata::CreationTime),
        json::F("writers", &VSSMetadata::Writers), json::F("exposedPaths", &VSSMetadata::ExposedPaths),
        json::F("warnings", &VSSMetadata::Warnings, json::kOmitEmpty), json::F("durationMs", &VSSMetadata::DurationMs));
  }
};

class Provider {
 public:
  virtual ~Provider() = default;
  // The context bounds every wait for the service.
  virtual Result<VSSSession> CreateShadowCopy(const Context& ctx, const std::vector<std::string>& volumes) = 0;
  // `volume` spelled exactly as passed to CreateShadowCopy.
  virtual Result<std::string> GetShadowPath(const VSSSession& session, const std::string& volume) = 0;
  // Absent (not empty) when the service could not count its writers.
  virtual Result<std::optional<std::vector<WriterStatus>>> ListWriters(const Context& ctx) = 0;
  // Fails only when the service cannot be reached at all; other problems are logged.
  virtual Error ReleaseShadowCopy(const VSSSession& session) = 0;
};

// The platform's provider; where the platform has no shadow copies every call
// fails with a clear error.
std::unique_ptr<Provider> NewProvider(const Config& config);

}  // namespace kb::vss
