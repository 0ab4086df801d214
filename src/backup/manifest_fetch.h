// Reads a snapshot's manifest from storage into memory. Callers word the
// failure of each step their own way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backup/snapshot.h"
#include "core/context.h"
#include "core/error.h"
#include "storage/provider.h"

namespace kb::backup {

// The most a manifest read into memory may take: several times the manifest
// of a backup of ten million files, and still a bound on what a damaged
// store can make a reader hold.
inline constexpr int64_t kMaxManifestBytes = int64_t{4} << 30;

// How a caller words the failure of each step. The step's error is wrapped in
// its words ("download manifest: <cause>"); a null entry (both by default)
// passes the step's error on as it is.
struct ManifestWording {
  const char* download = nullptr;
  const char* decode = nullptr;
};

// The text of "snapshots/<id>/manifest.json" (storage::ReadObject, at most
// kMaxManifestBytes). For manifests of other snapshot kinds sharing the key space.
Result<std::string> FetchManifestText(const Context& ctx, storage::BackupProvider& provider,
                                      const std::string& snapshot_id, const ManifestWording& wording = {});

// FetchManifestText decoded as a file snapshot's manifest.
Result<Snapshot> FetchManifest(const Context& ctx, storage::BackupProvider& provider, const std::string& snapshot_id,
                               const ManifestWording& wording = {});

}  // namespace kb::backup
