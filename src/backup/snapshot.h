// The stored form of a file backup: identifiers, storage keys and the
// manifest record. Everything that writes or reads snapshots goes through it.
//
// Layout of snapshot <id>:
//   snapshots/<id>/manifest.json            the Snapshot record as JSON
//   snapshots/<id>/files/<snapshot path>.gz one object per backed-up file
//   snapshots/<id>/system-state/...          the system state, where recovery reads it
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/text/json_record.h"
#include "core/time.h"

namespace kb::backup {

// One stored file of a snapshot.
struct SnapshotFile {
  std::string sourcePath;  // where the file lives on the backed-up machine (platform form)
  std::string backupPath;  // full storage key of the file object
  int64_t size = 0;        // uncompressed size as collected
  Time modTime;            // modification time as collected
  std::string sha256;      // of the stored content (lowercase hex); empty in older manifests
  // What a restore puts back besides the content and time, each recorded only
  // by the platform that has it (file_meta.h): POSIX permission bits ("0640"),
  // Windows attributes ("readonly,hidden"). Empty in older manifests.
  std::string mode;
  std::string attributes;
  // The file's change time as collected, where the platform keeps one: an
  // edit that sets the modification time back still changes it.
  std::optional<Time> changeTime;
  // The exact bytes of sourcePath (base64) when they are not valid UTF-8,
  // which JSON text cannot carry: sourcePath then reads with U+FFFD in their
  // place, and readers take the name from here.
  std::string sourcePathBytes;

  static constexpr auto Fields() {
    return std::make_tuple(json::F("sourcePath", &SnapshotFile::sourcePath),
                           json::F("backupPath", &SnapshotFile::backupPath), json::F("size", &SnapshotFile::size),
                           json::F("modTime", &SnapshotFile::modTime),
                           json::F("sha256", &SnapshotFile::sha256, json::kOmitEmpty),
                           json::F("mode", &SnapshotFile::mode, json::kOmitEmpty),
                           json::F("attributes", &SnapshotFile::attributes, json::kOmitEmpty),
                           json::F("changeTime", &SnapshotFile::changeTime, json::kOmitEmpty),
                           json::F("sourcePathBytes", &SnapshotFile::sourcePathBytes, json::kOmitEmpty));
  }
  bool operator==(const SnapshotFile&) const = default;
};

// The manifest record. A file snapshot is a whole restore point: `files`
// are the objects it stored under its own prefix, `carried` the files its walk
// found unchanged, whose entries name (in backupPath) the object an older
// snapshot stored. Manifests of older versions have no `carried`: their
// `files` are all they hold.
struct Snapshot {
  std::string id;
  Time timestamp;                     // when the record was made, UTC
  std::vector<SnapshotFile> files;    // uploaded files in upload order
  int64_t size = 0;                   // sum of files[].size
  std::vector<SnapshotFile> carried;  // unchanged files, stored by older snapshots
  int64_t carriedSize = 0;            // sum of carried[].size
  // Entries a job did not keep in memory (all or none of them): its manifest
  // holds them, and its answer says its lists were left out.
  size_t filesLeftOut = 0;

  size_t FileCount() const { return files.size() + filesLeftOut; }
  bool ItemListsDropped() const { return filesLeftOut > 0; }

  static constexpr auto Fields() {
    return std::make_tuple(json::F("id", &Snapshot::id), json::F("timestamp", &Snapshot::timestamp),
                           json::F("files", &Snapshot::files, json::kItemList), json::F("size", &Snapshot::size),
                           json::F("carriedFiles", &Snapshot::carried, json::kItemList | json::kOmitEmpty),
                           json::F("carriedSize", &Snapshot::carriedSize, json::kOmitEmpty));
  }
  bool operator==(const Snapshot&) const = default;
};

// Every file of the snapshot's restore point: its own files, then the carried
// ones. Takes the lists: a large manifest is never held twice.
std::vector<SnapshotFile> RestorePointFiles(Snapshot&& snap);
// True when the entry's object lies under another snapshot's prefix than `id`'s.
bool StoredElsewhere(const SnapshotFile& f, std::string_view id);

inline constexpr std::string_view kSnapshotRoot = "snapshots";
inline constexpr std::string_view kManifestName = "manifest.json";

// "<prefix>-<UTC yyyymmddThhmmssZ>-<8 random hex digits>".
std::string NewID(std::string_view prefix);
inline std::string NewSnapshotID() { return NewID("snapshot"); }
inline std::string NewJobID() { return NewID("job"); }

// A snapshot identifier names exactly one element under "snapshots/"; an
// empty or climbing one would widen the prefix to other snapshots.
bool ValidSnapshotID(std::string_view id);

// "snapshots/<id>".
std::string SnapshotPrefix(std::string_view id);
// "snapshots/<id>/manifest.json".
std::string SnapshotManifestKey(std::string_view id);
// "snapshots/<id>/files/<snapshot path>" with ".gz" ensured.
std::string SnapshotFileKey(std::string_view id, std::string_view snapshot_path);
// "path_<n>/<rest>": the platform join of the path group and the rest, with
// every backslash turned into "/".
std::string SnapshotPath(size_t group, std::string_view rest);

// The keys of one snapshot's files: each distinct from the others whatever
// the letter case (a file "a.txt" is stored as "a.txt.gz", so a file really
// named "a.txt.gz" beside it needs another key), and each with a last element
// short enough to be a file name in a storage folder. Not thread-safe.
class SnapshotKeys {
 public:
  explicit SnapshotKeys(std::string id) : id_(std::move(id)) {}
  // SnapshotFileKey of the path, or a distinct variant ending in ".gz".
  std::string Next(std::string_view snapshot_path);

 private:
  bool Taken(std::string_view folded) const { return taken_.count(std::hash<std::string_view>{}(folded)) > 0; }
  void Take(std::string_view folded) { taken_.insert(std::hash<std::string_view>{}(folded)); }

  std::string id_;
  // Hashes of the keys and folders handed out, folded to lower case: a few
  // bytes per file of a large job. A collision only gives one more key a variant.
  std::unordered_set<size_t> taken_;
};

// Writes a manifest file entry by entry, so a large job never holds the
// whole text: the same bytes as EncodeSnapshotManifest of the finished record.
class ManifestWriter {
 public:
  ~ManifestWriter();  // removes the file unless Finish succeeded
  // Starts a temporary manifest file for snapshot `id` made at `timestamp`.
  static Result<std::unique_ptr<ManifestWriter>> Create(const std::string& id, const Time& timestamp);
  // Appends one entry; returns the bytes it took.
  Result<size_t> Add(const SnapshotFile& f);
  // Appends one carried entry (kept apart until Finish: they follow the files).
  Error AddCarried(const SnapshotFile& f);
  // Ends the record with the snapshot's `size`; the file's path.
  Result<std::string> Finish(int64_t size);

 private:
  ManifestWriter(std::FILE* f, std::string path) : f_(f), path_(std::move(path)) {}
  Error Write(std::string_view text);

  std::FILE* f_;
  std::string path_;
  bool first_ = true;
  bool finished_ = false;
  std::FILE* carried_ = nullptr;  // a temporary file, once there is a carried entry
  // The files' stdio buffers: entries are small, and each would be a write of its own.
  std::unique_ptr<char[]> buffer_, carried_buffer_;
  std::string carried_path_;
  int64_t carried_size_ = 0;
};

// The name of a file's staging copy during a restore: SanitizeFileName of its
// key, shortened with a hash of the key when it would be too long a file name.
std::string StagingFileName(std::string_view key);

// Appends ".gz" unless the key already ends in it.
std::string EnsureGzipExtension(std::string_view key);
// True when the last element of the "/"-cleaned key is "manifest.json".
bool IsManifestPath(std::string_view key);
// True only for "snapshots/<id>/manifest.json" (after "/"-cleaning): the one
// key that makes a snapshot, never a manifest stored deeper inside one.
bool IsSnapshotManifestKey(std::string_view key);
// Sets sourcePathBytes when the entry's name is not valid UTF-8 (before it
// is written), and takes the name back from it (after it is read).
void KeepExactName(SnapshotFile& f);
void TakeExactName(SnapshotFile& f);

// A flat file name for a key: "/" and "\" become "_", leading dots go,
// an empty result becomes "unnamed".
std::string SanitizeFileName(std::string_view key);

// Checks a digest of `f`'s content, taken while the content went by
// (lowercase or uppercase hexadecimal), against the manifest's SHA-256 when
// it has one. Failure: "content does not match the manifest: sha256 <got>,
// manifest <want>".
Error CheckDigest(const SnapshotFile& f, const std::string& sha256);

// The manifest's JSON form: one compact object and a line feed.
std::string EncodeSnapshotManifest(const Snapshot& snap);
// Reads the first JSON value of `text` as a Snapshot; what follows it is ignored.
Result<Snapshot> DecodeSnapshotManifest(std::string_view text);
Result<Snapshot> DecodeSnapshotManifest(json::Reader& r);
// The same reading without the file lists in memory: `head` gets the record
// but its files, and each file goes to `take` as soon as it is decoded, with
// `carried` telling which list it came from. A failure may come after some
// files were handed over.
Error ScanSnapshotManifest(json::Reader& r, Snapshot& head,
                           const std::function<void(SnapshotFile&&, bool carried)>& take);
// Writes the manifest to a new temporary file and returns its path; the
// caller uploads and then removes it.
Result<std::string> WriteSnapshotManifest(const Snapshot& snap);

}  // namespace kb::backup
