// Reads a snapshot's manifest from storage through a temporary file. Callers
// word the failure of each step their own way.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "backup/snapshot.h"
#include "core/context.h"
#include "core/error.h"
#include "storage/provider.h"

namespace kb::backup {

// How a caller words the failure of each step, in this order: creating the
// temporary file, downloading, reading it, decoding. The step's error is
// wrapped in its words ("download manifest: <cause>"); a null entry (all of
// them by default) passes the step's error on as it is.
using ManifestWording = std::array<const char*, 4>;

// The text of "snapshots/<id>/manifest.json", read through a temporary file
// named from `temp_pattern` that is removed on every path. For manifests of
// other snapshot kinds sharing the key space.
Result<std::string> fetchManifestText(const Context& ctx, storage::BackupProvider& provider,
                                      const std::string& snapshot_id, std::string_view temp_pattern,
                                      const ManifestWording& wording = {});

// fetchManifestText decoded as a file snapshot's manifest.
Result<Snapshot> fetchManifest(const Context& ctx, storage::BackupProvider& provider, const std::string& snapshot_id,
                               std::string_view temp_pattern, const ManifestWording& wording = {});

}  // namespace kb::backup
