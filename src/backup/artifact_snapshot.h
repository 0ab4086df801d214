// Snapshots made of a few local files whose kind keeps a manifest of its own
// (a database backup file, a virtual machine's export), stored in the key
// space of file snapshots so listing, retention and the vault treat them alike:
//
//   snapshots/<id>/files/<rel>      each file, byte for byte
//   snapshots/<id>/manifest.json    the kind's manifest, stored last
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup/snapshot.h"
#include "core/context.h"
#include "core/error.h"
#include "core/os/fs.h"
#include "storage/provider.h"

namespace kb::backup {

// "<kind>-<slug>-<unix seconds>-<8 hex digits>", or "<kind>-<slug>-<unix
// nanoseconds>" when the random source fails. The slug is `name_parts` joined
// by "-", trimmed of spaces and lower-cased, each character outside a-z and
// 0-9 (one, however many bytes it takes) turned into "-", and trimmed of "-";
// `fallback_slug` when nothing is left.
std::string NewArtifactSnapshotId(std::string_view kind, const std::vector<std::string>& name_parts,
                                  std::string_view fallback_slug);

// Writes one such snapshot: each file with the size and SHA-256 of the bytes
// its upload read, where the provider measures them (as file snapshots record
// them, so verification and restores check the content), then the manifest.
// Until the manifest is stored, the writer's end deletes everything under the
// snapshot's prefix with a context of its own: a failed or stopped command
// leaves nothing behind. One thread uses a writer.
class ArtifactSnapshotWriter {
 public:
  ArtifactSnapshotWriter(storage::BackupProvider& provider, std::string id);
  ~ArtifactSnapshotWriter();
  ArtifactSnapshotWriter(const ArtifactSnapshotWriter&) = delete;
  ArtifactSnapshotWriter& operator=(const ArtifactSnapshotWriter&) = delete;

  const std::string& Id() const { return id_; }

  // Stores the file at `local_path` as snapshots/<id>/files/<rel> (`rel`
  // "/"-separated) and describes it: sourcePath `rel`, its key, the size and
  // digest of what was read, and `info`'s modification time (and size, when
  // the provider measured nothing). Errors: ErrBackupStopped() once `ctx`
  // ends, else the provider's.
  Result<SnapshotFile> Add(const Context& ctx, const std::string& local_path, std::string_view rel,
                           const fs::FileInfo& info);
  // Stores `manifest` (the kind's JSON text) as snapshots/<id>/manifest.json:
  // the snapshot is made and stays. Errors as for Add, or those of the
  // temporary file the text is uploaded from.
  Error Publish(const Context& ctx, std::string_view manifest);

 private:
  storage::BackupProvider& provider_;
  std::string id_;
  bool stored_ = false;  // an upload began: objects may be there
  bool published_ = false;
};

}  // namespace kb::backup
