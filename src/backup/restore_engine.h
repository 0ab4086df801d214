// The one way a file of a snapshot is put back on disk. Every restore (a
// restore to a folder, a test restore, a recovery, a restore as a VM, an
// instant boot) runs its files through a RestoreEngine and differs only in
// where each file goes and how it reports what became of it.
//
// Each file is fetched into a private staging folder (hashed on the way
// through the provider's DownloadInto), checked
// against the manifest's sha256, given its time and mode there, renamed into
// place, and given its attributes. A file whose stored object does not match
// fails with "content does not match the manifest: ..." and nothing of it
// lands. Files run on several threads when the provider serves concurrent
// downloads; their outcomes reach the caller in manifest order.
//
// Thread-safety: one thread runs Run; the destination function is called on
// the workers at once and must be safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/resume_state.h"
#include "backup/snapshot.h"
#include "core/context.h"
#include "core/error.h"
#include "storage/provider.h"

namespace kb::backup {

// Where one file goes: a path, or why it may not be restored at all (the
// error's text, e.g. "path traversal blocked: <source path>").
using DestinationFunc = std::function<Result<std::string>(const SnapshotFile&)>;

// What became of one file.
struct PlacedFile {
  enum Kind {
    Restored,   // checked and in place
    Resumed,    // an earlier run put it in place and it still matches the entry
    Failed,     // tried and not put in place: `step` and `error` say why
    Refused,    // the destination function refused it (`error` is its reason)
    Cancelled,  // the context ended first; nothing of it landed
  } kind = Failed;
  enum Step { Folder, Staging, Download, Content, Move } step = Download;
  std::string path;                   // the destination, when there was one
  std::string error;                  // why it failed; for Folder the folder's error
  std::string folder;                 // the folder that could not be created (step Folder)
  int64_t size = 0;                   // bytes in place (Restored); the entry's size (Resumed)
  std::vector<std::string> warnings;  // what of its metadata was not kept
};

struct RestoreEngineOptions {
  DestinationFunc destination{};
  // A private folder for copies on their way; the same volume as the
  // destinations saves a copy at the rename. Empty: a private folder in the
  // temporary directory, made for the run and removed after it.
  std::string staging_dir{};
  // When set, the files an earlier run put in place (kept in staging_dir):
  // each is skipped only while its destination still matches the entry
  // (sha256 when recorded, else size and modification time). Files put in
  // place are added and the state saved there, at most once a second and at
  // the end of Run.
  ResumeState* resume = nullptr;
  // POSIX permission bits of the folders the run creates; nullopt: the
  // process's default. Windows folders always inherit the access of their parent.
  std::optional<uint32_t> folder_mode{};
  // Each copy on its way waits in a private folder of its own beside its
  // destination (removed after it), so the rename into place moves no bytes
  // whatever volume the destination is on.
  bool stage_beside_destination = false;
  // Whether the entry's mode and attributes are put back besides its time.
  bool keep_mode_and_attributes = true;
};

class RestoreEngine {
 public:
  RestoreEngine(const Context& ctx, storage::BackupProvider& provider, RestoreEngineOptions options);
  ~RestoreEngine();
  RestoreEngine(const RestoreEngine&) = delete;
  RestoreEngine& operator=(const RestoreEngine&) = delete;

  // Restores `files`, handing each outcome with its index to `take` on the
  // calling thread in order. False when the context ended part-way: the
  // files put in place before the stop are still handed over, the rest not.
  // Failure only when no staging folder could be made: "create staging dir: ...".
  Result<bool> Run(const std::vector<SnapshotFile>& files, const std::function<void(size_t, PlacedFile&&)>& take);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the file at `path` matches the entry: its sha256 when the entry
// records one, else its size and modification time.
bool MatchesEntry(const SnapshotFile& f, const std::string& path);

}  // namespace kb::backup
