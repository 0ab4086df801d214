// Checks that a snapshot can be read back: verification downloads every
// object and discards it; a test restore places every file in a fresh
// directory, checks it arrived, and removes the directory again.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/text/json_record.h"
#include "storage/provider.h"

namespace kb::backup {

struct VerifyResult {
  std::string snapshotId;
  std::string status;  // "passed", "partial" or "failed"
  int filesVerified = 0;
  int filesFailed = 0;
  int64_t sizeBytes = 0;  // bytes as written locally
  int64_t durationMs = 0;
  std::vector<std::string> failedFiles;  // storage keys
  std::string error;                     // why the whole check failed

  static constexpr auto Fields() {
    using R = VerifyResult;
    return std::make_tuple(json::F("snapshotId", &R::snapshotId), json::F("status", &R::status),
                           json::F("filesVerified", &R::filesVerified), json::F("filesFailed", &R::filesFailed),
                           json::F("sizeBytes", &R::sizeBytes), json::F("durationMs", &R::durationMs),
                           json::F("failedFiles", &R::failedFiles, json::kOmitEmpty | json::kItemList),
                           json::F("error", &R::error, json::kOmitEmpty));
  }
};

struct TestRestoreResult {
  std::string snapshotId;
  std::string status;  // "passed", "partial" or "failed"
  int filesVerified = 0;
  int filesFailed = 0;
  int64_t sizeBytes = 0;
  int64_t restoreTimeSeconds = 0;
  std::string restorePath;  // empty when the directory was not created
  bool cleanedUp = false;
  std::vector<std::string> failedFiles;  // storage keys
  std::string error;

  static constexpr auto Fields() {
    using R = TestRestoreResult;
    return std::make_tuple(json::F("snapshotId", &R::snapshotId), json::F("status", &R::status),
                           json::F("filesVerified", &R::filesVerified), json::F("filesFailed", &R::filesFailed),
                           json::F("sizeBytes", &R::sizeBytes), json::F("restoreTimeSeconds", &R::restoreTimeSeconds),
                           json::F("restorePath", &R::restorePath), json::F("cleanedUp", &R::cleanedUp),
                           json::F("failedFiles", &R::failedFiles, json::kOmitEmpty | json::kItemList),
                           json::F("error", &R::error, json::kOmitEmpty));
  }
};

// Downloads the manifest and every file object; problems are reported in the result.
VerifyResult VerifyIntegrity(const Context& ctx, storage::BackupProvider& provider, const std::string& snapshot_id);
// Restores every file below the snapshot's test-restore directory and removes it afterwards.
TestRestoreResult TestRestore(const Context& ctx, storage::BackupProvider& provider, const std::string& snapshot_id);
// Removes a directory tree that lies inside the test-restore root (never the root itself).
Error CleanupRestoreDir(const std::string& dir);

}  // namespace kb::backup
