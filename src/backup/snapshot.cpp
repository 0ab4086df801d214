#include "backup/snapshot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"

namespace kb::backup {

std::string newID(std::string_view prefix) {
  std::string stamp = FormatUTC(Time::Now(), "%Y%m%dT%H%M%SZ");
  return std::string(prefix) + "-" + stamp + "-" + crypto::RandomHex(4);
}

std::string snapshotPrefix(std::string_view id) { return path::Posix::Join(kSnapshotRoot, id); }

std::string snapshotManifestKey(std::string_view id) { return path::Posix::Join(kSnapshotRoot, id, kManifestName); }

std::string snapshotFileKey(std::string_view id, std::string_view snapshot_path) {
  return ensureGzipExtension(path::Posix::Join(kSnapshotRoot, id, "files", snapshot_path));
}

std::string snapshotPath(size_t group, std::string_view rest) {
  std::string joined = path::Native::Join("path_" + std::to_string(group), rest);
  return str::ReplaceAll(joined, "\\", "/");
}

std::string ensureGzipExtension(std::string_view key) {
  if (key.ends_with(".gz")) return std::string(key);
  return std::string(key) + ".gz";
}

bool isManifestPath(std::string_view key) {
  std::string clean = path::Posix::Clean(key);
  return clean == kManifestName || std::string_view(clean).ends_with("/manifest.json");
}

bool isSnapshotManifestKey(std::string_view key) {
  auto parts = str::Split(path::Posix::Clean(key), '/');
  return parts.size() == 3 && parts[0] == kSnapshotRoot && !parts[1].empty() && parts[1] != "." && parts[1] != ".." &&
         parts[2] == kManifestName;
}

std::string sanitizeFileName(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == '/' || c == '\\') c = '_';
  }
  size_t dots = out.find_first_not_of('.');
  out.erase(0, dots == std::string::npos ? out.size() : dots);
  return out.empty() ? "unnamed" : out;
}

std::string encodeSnapshotManifest(const Snapshot& snap) { return json::Encode(snap) + "\n"; }

Result<Snapshot> decodeSnapshotManifest(std::string_view text) {
  json::Reader r(text);
  if (r.Peek() == json::Kind::Invalid) return Fail(r.SkipValue().error());
  Snapshot snap;
  if (auto e = json::Read(r, snap, {})) return Fail(e);
  return snap;
}

bool ValidSnapshotID(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\") == std::string_view::npos;
}

Result<std::string> writeSnapshotManifest(const Snapshot& snap) {
  auto tmp = fs::CreateTemp("", "snapshot-manifest-*.json");
  if (!tmp) return Fail(Error::Wrap("failed to create snapshot manifest", tmp.error()));
  std::FILE* f = fs::OpenFile(*tmp, "wb");
  if (!f) {
    Error cause = Error::New("open " + *tmp + ": " + std::strerror(errno));
    fs::RemoveAll(*tmp);
    return Fail(Error::Wrap("failed to create snapshot manifest", cause));
  }
  std::string text = encodeSnapshotManifest(snap);
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    Error cause = Error::New("write " + *tmp + ": " + std::strerror(errno));
    std::fclose(f);
    fs::RemoveAll(*tmp);
    return Fail(Error::Wrap("failed to encode snapshot manifest", cause));
  }
  if (std::fclose(f) != 0) {
    Error cause = Error::New("close " + *tmp + ": " + std::strerror(errno));
    fs::RemoveAll(*tmp);
    return Fail(Error::Wrap("failed to close snapshot manifest", cause));
  }
  return *tmp;
}

}  // namespace kb::backup
