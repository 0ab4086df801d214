/*
 * Copies artifacts from a local staging directory into a snapshot and records the successful ones
 * in a manifest of its own. Each path is checked before it is used to build both the local file
 * name and the storage key. The manifest is uploaded last, so it names only objects whose upload
 * has already succeeded.
 */
#include "backup/system_state_store.h"

#include "backup/create.h"
#include "backup/errors.h"
#include "backup/snapshot.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/path.h"

namespace kb::backup {
namespace {

constexpr std::string_view kSystemStateDir = "system-state";

// An artifact path names a file inside the staging directory; anything else
// (absolute, climbing out, or the manifest's own name) is not stored.
bool SafeArtifactPath(const std::string& rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\\') != std::string::npos) return false;
  std::string clean = path::Posix::Clean(rel);
  // Comparing with the cleaned form rejects spellings such as "a//b" or "a/../b"; "../x" is
  // already clean and needs its own test. An artifact with the manifest's name would share its key
  // and be overwritten by it.
  return clean == rel && clean != "." && clean != ".." && !clean.starts_with("../") && clean != kManifestName;
}

Error UploadManifest(const Context& ctx, storage::BackupProvider* provider, const std::string& key,
                     const systemstate::SystemStateManifest& manifest) {
  auto tmp = fs::CreateTemp("", "system-state-manifest-*.json");
  if (!tmp) return tmp.error();
  Error err = fs::WriteFileAtomic(*tmp, json::Encode(manifest) + "\n");
  if (err.ok()) err = UploadSnapshotFile(ctx, provider, *tmp, key);
  // Runs whether or not the write and the upload succeeded, so no failure leaves the file behind.
  static_cast<void>(fs::RemoveAll(*tmp));  // best effort: a temporary file of ours
  return err;
}

}  // namespace

std::string SystemStateKey(std::string_view id, std::string_view rel) {
  return path::Posix::Join(kSnapshotRoot, id, kSystemStateDir, rel);
}

size_t StoreSystemState(const Context& ctx, storage::BackupProvider* provider, const std::string& snapshot_id,
                        const systemstate::SystemStateManifest& manifest, const std::string& staging_dir) {
  systemstate::SystemStateManifest stored = manifest;
  // The other manifest fields are kept; the list is refilled as uploads succeed. If the second of
  // three artifacts fails, the manifest names the first and third and the result is 2.
  stored.Artifacts.clear();
  for (const auto& a : manifest.Artifacts) {
    if (!SafeArtifactPath(a.Path)) {
      log::Plain("[backup] system state artifact not stored: unsafe path " + a.Path);
      continue;
    }
    std::string local = path::Native::Join(staging_dir, path::Native::FromSlash(a.Path));
    Error err = UploadSnapshotFile(ctx, provider, local, SystemStateKey(snapshot_id, a.Path));
    // A count returned here comes without a manifest, so a nonzero result alone does not prove
    // that one was written.
    if (Is(err, ErrBackupStopped())) return stored.Artifacts.size();
    if (!err.ok()) {
      log::Plain("[backup] failed to store system state artifact " + a.Path + ": " + err.Message());
      continue;
    }
    stored.Artifacts.push_back(a);
  }
  if (stored.Artifacts.empty()) {
    log::Plain("[backup] no system state artifact stored; the snapshot has no system state for recovery");
    return 0;
  }
  if (auto err = UploadManifest(ctx, provider, SystemStateKey(snapshot_id, kManifestName), stored); !err.ok()) {
    if (!Is(err, ErrBackupStopped())) log::Plain("[backup] failed to store system state manifest: " + err.Message());
    // Zero although artifacts were uploaded: without the manifest nothing lists them.
    return 0;
  }
  return stored.Artifacts.size();
}

}  // namespace kb::backup
