// Hyper-V snapshots in backup storage: a VM export uploaded file by file
// under the shared "snapshots/" key space, with its own manifest, and
// fetched back for import.
//
//   snapshots/<id>/files/<VM folder>/...   the export's files, byte for byte
//   snapshots/<id>/manifest.json           the manifest below
//
// Identifiers begin with "hyperv-", so listing, retention and the vault see
// these snapshots beside file backups; the manifest also reads as a file
// snapshot's manifest.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backup/snapshot.h"
#include "core/context.h"
#include "core/error.h"
#include "core/text/json_record.h"
#include "core/time.h"
#include "hyperv/export.h"
#include "hyperv/import.h"
#include "storage/provider.h"

namespace kb::hyperv {

struct HypervSnapshotManifest {
  std::string ID;
  std::string VMName;
  Time Timestamp;  // upload time, UTC
  std::string ConsistencyType;
  std::string ExportRoot;                   // the VM folder of the export
  std::vector<backup::SnapshotFile> Files;  // sourcePath relative to the staging directory, "/" separated
  int64_t Size = 0;
  static constexpr auto Fields() {
    using R = HypervSnapshotManifest;
    return std::make_tuple(json::F("id", &R::ID), json::F("vmName", &R::VMName), json::F("timestamp", &R::Timestamp),
                           json::F("consistencyType", &R::ConsistencyType, json::kOmitEmpty),
                           json::F("exportRoot", &R::ExportRoot), json::F("files", &R::Files),
                           json::F("size", &R::Size));
  }
};

// Errors: "snapshotId is required", and the download and decode errors as they come.
Result<HypervSnapshotManifest> DownloadHypervSnapshotManifest(const Context& ctx, storage::BackupProvider& provider,
                                                              const std::string& snapshot_id);
// Fetches every file of the manifest below `dir`. An entry whose path would
// leave `dir` fails with "invalid export path <sourcePath quoted>"; the first
// error stops the fetch.
Error RestoreHypervSnapshotFiles(const Context& ctx, storage::BackupProvider& provider,
                                 const HypervSnapshotManifest& manifest, const std::string& dir);
// The export's folder below `dir`: the manifest's exportRoot, else the first
// element of its first file. It must be one plain folder name that exists.
// Errors: "manifest export root is missing", "invalid export root <quoted>",
// the error of reading the folder.
Result<std::string> HypervImportRoot(const HypervSnapshotManifest& manifest, const std::string& dir);

struct HypervBackupOutcome {
  BackupResult exported;
  HypervSnapshotManifest manifest;
};
// Exports the VM into a fresh "kavrin-hyperv-*" directory inside
// `staging_dir` (the system temporary directory when empty), uploads it and
// its manifest (backup::ArtifactSnapshotWriter: each file with its digest,
// an identifier "hyperv-<slug of the VM's name, or vm>-..."), and removes the
// directory on every path. A snapshot whose upload fails or stops is deleted
// again. Errors: "failed to create staging dir: ...",
// the export's error, "failed to upload Hyper-V export: ...", "failed to
// upload Hyper-V manifest: ...".
Result<HypervBackupOutcome> BackupVMToStorage(const Context& ctx, PSRunner& ps, storage::BackupProvider& provider,
                                              const std::string& staging_dir, const std::string& vm_name,
                                              const std::string& consistency);

// Fetches a Hyper-V snapshot into a fresh "kavrin-hyperv-restore-*" directory
// and imports it (the import copies the files, so the directory goes).
// Errors: "failed to download Hyper-V snapshot manifest: ...", "failed to
// create Hyper-V restore staging dir: ...", "failed to restore Hyper-V
// snapshot files: ...", "failed to locate Hyper-V import root: ...", the
// import's error.
Result<RestoreResult> RestoreVMFromStorage(const Context& ctx, PSRunner& ps, storage::BackupProvider& provider,
                                           const std::string& staging_dir, const std::string& snapshot_id,
                                           const std::string& vm_name, bool generate_new_id);

}  // namespace kb::hyperv
