// Restores the files of one snapshot to disk: each file is downloaded into a
// staging directory, checked to land inside the restore root, and moved into
// place. A resume state in the staging directory lets a repeated restore with
// the same parameters skip the files already in place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "backup/snapshot.h"
#include "core/context.h"
#include "core/error.h"
#include "core/text/json_record.h"
#include "storage/provider.h"

namespace kb::backup {

struct RestoreResult {
  std::string snapshotId;
  std::string status;  // "completed", "partial" or "failed"
  int filesRestored = 0;
  int64_t bytesRestored = 0;
  int filesFailed = 0;
  std::vector<std::string> failedFiles;  // source paths; blocked files are not listed
  std::vector<std::string> warnings;
  std::string stagingDir;  // set while the staging directory remains
  std::string error;       // set when the restore was cancelled

  static constexpr auto Fields() {
    using R = RestoreResult;
    return std::make_tuple(json::F("snapshotId", &R::snapshotId), json::F("status", &R::status),
                           json::F("filesRestored", &R::filesRestored), json::F("bytesRestored", &R::bytesRestored),
                           json::F("filesFailed", &R::filesFailed),
                           json::F("failedFiles", &R::failedFiles, json::kOmitEmpty | json::kItemList),
                           json::F("warnings", &R::warnings, json::kOmitEmpty | json::kItemList),
                           json::F("stagingDir", &R::stagingDir, json::kOmitEmpty),
                           json::F("error", &R::error, json::kOmitEmpty));
  }
};

// Called with phase "starting" (current 0) once, then "restoring" per file put in place.
using RestoreProgressFunc =
    std::function<void(const std::string& phase, int64_t current, int64_t total, const std::string& message)>;

// A restore returns a result and an error side by side: the result is absent
// only when the provider or identifier is missing; a cancelled restore has a
// result and no error.
struct RestoreOutcome {
  std::optional<RestoreResult> result;
  Error error;
};

// Restores the files whose source path begins with one of `selected_paths`
// (all files when there are none) under `target_dir` (the default restore
// root when empty). `selected_paths` is absent when the request carried none.
RestoreOutcome RestoreFromSnapshotContext(const Context& ctx, storage::BackupProvider* provider,
                                          const RestoreProgressFunc& progress, const std::string& snapshot_id,
                                          const std::string& target_dir,
                                          const std::optional<std::vector<std::string>>& selected_paths);

// Downloads and decodes the manifest of snapshot `snapshot_id`.
Result<Snapshot> DownloadManifest(const Context& ctx, storage::BackupProvider& provider,
                                  const std::string& snapshot_id);

// The files whose source path begins, byte for byte, with one of `selected`
// (all of them when `selected` is empty), in manifest order. Takes the list
// and keeps the chosen entries in it: a large manifest is never held twice.
std::vector<SnapshotFile> FilterFiles(std::vector<SnapshotFile> files, const std::vector<std::string>& selected);

}  // namespace kb::backup
