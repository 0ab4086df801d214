// Reads a snapshot's manifest from storage through a temporary file. Callers
// word the failure of each step their own way.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "backup/snapshot.h"
#include "core/context.h"
#include "core/error.h"
#include "storage/provider.h"

namespace kb::backup {

enum class ManifestStep { CreateTemp, Download, Read, Decode };

struct ManifestFailure {
  ManifestStep step;
  Error cause;
};

// The text of "snapshots/<id>/manifest.json", read through a temporary file
// named from `temp_pattern` that is removed on every path. For manifests of
// other snapshot kinds sharing the key space.
std::expected<std::string, ManifestFailure> fetchManifestText(const Context& ctx, storage::BackupProvider& provider,
                                                              const std::string& snapshot_id,
                                                              std::string_view temp_pattern);

// fetchManifestText decoded as a file snapshot's manifest.
std::expected<Snapshot, ManifestFailure> fetchManifest(const Context& ctx, storage::BackupProvider& provider,
                                                       const std::string& snapshot_id, std::string_view temp_pattern);

}  // namespace kb::backup
