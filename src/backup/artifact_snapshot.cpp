/*
 * Makes the ids of artifact snapshots and stores their files through a provider. Callers Add the
 * files first, build the manifest from the descriptions returned, and then Publish it. Two flags
 * carry the state from these calls to the destructor, which decides by them whether to clear the
 * prefix.
 */
#include "backup/artifact_snapshot.h"

#include <cinttypes>
#include <cstdio>

#include "backup/create.h"
#include "backup/listing.h"
#include "core/crypto/crypto.h"
#include "core/os/scoped_path.h"
#include "core/text/strings.h"
#include "core/time.h"

namespace kb::backup {

std::string NewArtifactSnapshotId(std::string_view kind, const std::vector<std::string>& name_parts,
                                  std::string_view fallback_slug) {
  const std::string lower = str::ToLower(str::TrimSpace(str::Join(name_parts, "-")));
  std::string slug;
  for (size_t i = 0, len = 1; i < lower.size(); i += len) {
    const char c = lower[i];
    // Called for len alone: the first byte in c decides the character, and len takes the loop past
    // its other bytes. The two bytes of "é" thus give one dash.
    str::DecodeRune(lower, i, len);
    slug += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '-';
  }
  const size_t first = slug.find_first_not_of('-');
  // A slug of dashes alone has no first match and yields the fallback. For "--db--1--" the first
  // match is 2 and the last 6, so five characters remain, "db--1", with the inner dashes kept.
  slug = first == std::string::npos ? std::string(fallback_slug)
                                    : slug.substr(first, slug.find_last_not_of('-') - first + 1);

  const Time now = Time::Now();
  unsigned char random[4];
  char stamp[32];
  std::string id = std::string(kind) + "-" + slug + "-";
  if (!crypto::RandomBytes(random, sizeof random).ok()) {
    std::snprintf(stamp, sizeof stamp, "%" PRId64, now.UnixNano());
    return id + stamp;
  }
  std::snprintf(stamp, sizeof stamp, "%" PRId64 "-", now.unix_sec);
  return id + stamp + crypto::HexEncode(random, sizeof random);
}

ArtifactSnapshotWriter::ArtifactSnapshotWriter(storage::BackupProvider& provider, std::string id)
    : provider_(provider), id_(std::move(id)) {}

ArtifactSnapshotWriter::~ArtifactSnapshotWriter() {
  // Objects without a manifest are never listed, so retention would never remove them.
  if (stored_ && !published_) CleanupSnapshotPrefix(&provider_, id_);
}

Result<SnapshotFile> ArtifactSnapshotWriter::Add(const Context& ctx, const std::string& local_path,
                                                 std::string_view rel, const fs::FileInfo& info) {
  SnapshotFile f;
  f.sourcePath = std::string(rel);
  f.backupPath = SnapshotPrefix(id_) + "/files/" + f.sourcePath;
  // Set before the upload, so that whatever a failed upload left behind is cleared too.
  stored_ = true;
  auto content = UploadSnapshotContent(ctx, &provider_, local_path, f.backupPath);
  if (!content) return Fail(content.error());
  // The caller took info before the upload, so the measured size is preferred: the file may have
  // changed since.
  f.size = content->size == storage::kUnknownSize ? info.size : content->size;
  f.modTime = info.mod_time;
  f.sha256 = std::move(content->sha256);
  return f;
}

Error ArtifactSnapshotWriter::Publish(const Context& ctx, std::string_view manifest) {
  auto tmp = fs::CreateTemp("", "artifact-manifest-*.json");
  if (!tmp) return tmp.error();
  fs::ScopedPath remove(*tmp);
  if (Error err = fs::WriteFileAtomic(*tmp, manifest); !err.ok()) return err;
  stored_ = true;
  if (Error err = UploadSnapshotFile(ctx, &provider_, *tmp, SnapshotManifestKey(id_)); !err.ok()) return err;
  // Reached only once the manifest is stored. If its upload fails, the destructor removes the
  // files added earlier as well.
  published_ = true;
  return Error();
}

}  // namespace kb::backup
