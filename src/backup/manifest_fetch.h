// Reads a snapshot's manifest from storage through a temporary file. Callers
// word the failure of each step their own way.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "backup/snapshot.h"
#include "core/error.h"
#include "storage/provider.h"

namespace kb::backup {

enum class ManifestStep { CreateTemp, Download, Read, Decode };

struct ManifestFailure {
  ManifestStep step;
  Error cause;
};

// Downloads "snapshots/<id>/manifest.json" into a temporary file named from
// `temp_pattern`, decodes it and removes the file on every path.
std::expected<Snapshot, ManifestFailure> fetchManifest(storage::BackupProvider& provider,
                                                       const std::string& snapshot_id,
                                                       std::string_view temp_pattern);

}  // namespace kb::backup
