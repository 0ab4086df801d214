/*
 * Computes the paths a restore writes to and stages in, with defaults under the temporary
 * directory; creating the folders is left to the caller, as RestoreFromSnapshotContext does.
 */
#include "backup/restore_paths.h"

#include "backup/snapshot.h"
#include "core/crypto/crypto.h"
#include "core/os/fs.h"
#include "core/text/json_record.h"

namespace kb::backup {
namespace {

// The text hashed into the staging key; its keys and their order are fixed.
struct StagingKeyInput {
  std::string targetPath;
  std::optional<std::vector<std::string>> selectedPaths;

  // Renaming or reordering these changes the hash, so an interrupted restore would no longer find
  // its resume state.
  static constexpr auto Fields() {
    return std::make_tuple(json::F("targetPath", &StagingKeyInput::targetPath),
                           json::F("selectedPaths", &StagingKeyInput::selectedPaths));
  }
};

}  // namespace

std::string DefaultRestoreRoot() { return path::Native::Join(fs::TempDir(), "kavrin-restore"); }

std::string TestRestoreRoot() { return path::Native::Join(fs::TempDir(), "kavrin-restore-test"); }

std::string TestRestoreDir(const std::string& snapshot_id) {
  return path::Native::Join(TestRestoreRoot(), SanitizeFileName(snapshot_id));
}

std::string RestoreRoot(const std::string& target_dir) {
  return target_dir.empty() ? DefaultRestoreRoot() : target_dir;
}

// Does no containment check: a source path with ".." can resolve outside the root. On Windows,
// "C:\a.txt" restored to "D:\out" gives "D:\out\C\a.txt".
std::string ResolveTargetPath(const std::string& target_dir, const std::string& source_path) {
  return DestinationUnder<path::Native>(RestoreRoot(target_dir), source_path);
}

Result<std::string> RestoreStagingDir(const std::string& snapshot_id, const std::string& target_dir,
                                      const std::optional<std::vector<std::string>>& selected_paths) {
  // Hashes the target as given, so an empty one and the default root spelled out stage separately.
  std::string text = json::Encode(StagingKeyInput{target_dir, selected_paths});
  crypto::Digest digest = crypto::Sha256Of(text);
  // Eight digest bytes make a 16-digit folder name.
  std::string key = crypto::HexEncode(digest.data(), 8);
  return path::Native::Join(fs::TempDir(), "kavrin-restore-staging", SanitizeFileName(snapshot_id), key);
}

}  // namespace kb::backup
