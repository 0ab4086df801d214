// Stores a job's collected system state where bare-metal recovery reads it:
// each artifact at snapshots/<id>/system-state/<artifact path>, byte for
// byte, then snapshots/<id>/system-state/manifest.json listing only the
// artifacts that were stored. The job calls it after the file objects and
// before the snapshot's manifest, which stays the mark of a complete snapshot.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "storage/provider.h"
#include "systemstate/collector.h"

namespace kb::backup {

// "snapshots/<id>/system-state/<rel>".
std::string SystemStateKey(std::string_view id, std::string_view rel);

// Failures are logged ("[backup] ...") and never fail the job; an artifact
// that cannot be stored is left out of the stored manifest, and without any
// stored artifact no manifest is written. A stop ends it at once (the job then
// removes the partial snapshot). Returns the number of artifacts stored.
size_t StoreSystemState(const Context& ctx, storage::BackupProvider* provider, const std::string& snapshot_id,
                        const systemstate::SystemStateManifest& manifest, const std::string& staging_dir);

}  // namespace kb::backup
