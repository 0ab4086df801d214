// The backup job record and the settings a backup manager runs with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "backup/snapshot.h"
#include "core/error.h"
#include "core/text/json_record.h"
#include "core/time.h"
#include "storage/provider.h"
#include "systemstate/collector.h"
#include "vss/provider.h"

namespace kb::json {
// A job's error is written as {} when present and null when not; its text stays out of the record.
template <>
inline void Write<kb::Error>(Writer& w, const kb::Error& e) {
  if (e.ok()) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.EndObject();
}
}  // namespace kb::json

namespace kb::backup {

struct BackupConfig {
  std::shared_ptr<storage::BackupProvider> Provider;  // required
  std::vector<std::string> Paths;                     // required, in order
  int Retention = 0;                                  // newest snapshots kept; 0 or less keeps all
  bool VSSEnabled = false;
  bool SystemStateEnabled = false;
  std::string StagingDir;  // for the database and VM handlers; empty means the system temporary directory
};

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusSkipped = "skipped";
inline constexpr std::string_view kStatusStopped = "stopped";

// The record of one run; its JSON keys are the field names.
struct BackupJob {
  std::string ID;
  Time StartedAt;
  Time CompletedAt;  // zero while running
  std::optional<backup::Snapshot> Snapshot;
  int FilesBackedUp = 0;
  int64_t BytesBackedUp = 0;
  std::string Status;
  kb::Error Error;
  std::optional<vss::VSSMetadata> VSSMetadata;
  std::optional<systemstate::SystemStateManifest> SystemStateManifest;
  int FilesFailed = 0;  // files found but not stored; their errors are part of Error

  static constexpr auto Fields() {
    return std::make_tuple(json::F("ID", &BackupJob::ID), json::F("StartedAt", &BackupJob::StartedAt),
                           json::F("CompletedAt", &BackupJob::CompletedAt), json::F("Snapshot", &BackupJob::Snapshot),
                           json::F("FilesBackedUp", &BackupJob::FilesBackedUp),
                           json::F("BytesBackedUp", &BackupJob::BytesBackedUp), json::F("Status", &BackupJob::Status),
                           json::F("Error", &BackupJob::Error), json::F("VSSMetadata", &BackupJob::VSSMetadata),
                           json::F("SystemStateManifest", &BackupJob::SystemStateManifest),
                           json::F("FilesFailed", &BackupJob::FilesFailed));
  }
};

}  // namespace kb::backup
