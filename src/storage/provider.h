// The storage contract every backup, restore, verification and vault
// operation goes through: objects under "/"-separated keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/os/fs.h"

namespace kb::storage {

// What an upload read from its source file, and so what the object now holds
// once the provider's own encoding (such as compression) is undone.
struct UploadedContent {
  int64_t size = 0;    // kUnknownSize when the provider did not measure it
  std::string sha256;  // lowercase hexadecimal; empty when not measured
  // The source as it stood when its end was read, where the provider looked
  // (a local store does): the caller need not look again.
  std::optional<fs::FileInfo> source;
};

// Where an upload goes: over whatever the key holds, readers seeing the old
// object or the new one and nothing between; or under a prefix that nothing
// reads until the caller publishes it (a snapshot before its manifest is
// written), where a provider may write the object in place.
enum class Placement { Replace, Unpublished };

// Receives an object's content in order; an error ends the download with it.
using ContentSink = std::function<Error(const char* data, size_t n)>;

class ReplacementFile;

// The content size a reader expects of an object when it knows none, and the
// size an upload reports when it did not measure what it sent.
inline constexpr int64_t kUnknownSize = -1;

// What the object-store providers answer: their small downloads wait on the
// service far more than on the link.
inline constexpr int kObjectStoreDownloads = 8;

// One storage: four operations every provider implements, and the rest with
// defaults built on them that a provider overrides where it can do better
// (stream, measure what it uploads, list one level, run transfers at once).
// Every operation takes the caller's context and stops with its error once
// the context ends, as far as the provider can interrupt the work.
//
// Thread safety: implementations are safe for concurrent calls of any
// operations (a wrapper when what it wraps is); the concurrency hints say how
// many transfers are worth running at once. SetServerSideEncryption may run
// while uploads do: each upload takes the setting as it stands when it starts.
class BackupProvider {
 public:
  virtual ~BackupProvider() = default;

  // Removes the object stored under `key`.
  virtual Error Delete(const Context& ctx, const std::string& key) = 0;
  // Writes the object's content to `local_path`, creating missing parent
  // directories and replacing an existing file.
  virtual Error Download(const Context& ctx, const std::string& key, const std::string& local_path) = 0;
  // Every key under `prefix`, at any depth.
  virtual Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) = 0;
  // Stores the local file's content under `key`, replacing an existing object.
  virtual Error Upload(const Context& ctx, const std::string& local_path, const std::string& key) = 0;

  // Upload that reports the size and SHA-256 of the bytes it read, taken
  // while reading them (the source is read once). A file that changes
  // meanwhile is stored as read; the facts describe exactly that. By
  // default: Upload, reporting kUnknownSize and no digest (nothing measured).
  virtual Result<UploadedContent> UploadDigest(const Context& ctx, const std::string& local_path,
                                               const std::string& key, Placement placement);

  // How many uploads, and how many downloads, of different keys are worth
  // running at once; 1 by default.
  virtual int UploadConcurrency() const { return 1; }
  virtual int DownloadConcurrency() const { return 1; }

  // Download that hands the object's content (its storage encoding undone)
  // to a sink instead of a file: checks need no file at all, and a restore
  // writes the file its own way. The sink may have received part of the
  // content when the download fails. By default: Download into a file in a
  // private temporary folder, then read it out.
  virtual Error DownloadTo(const Context& ctx, const std::string& key, const ContentSink& sink);
  // Writes the content into `out` (a fresh, empty file) and hands every
  // byte, in order, to `check` too (may be empty). A provider may write
  // parts of a large object at their offsets at once and read them back for
  // `check`. By default: Download beside `out`'s temporary, which it then
  // replaces (no second copy), read back for `check`; `out` stays empty when
  // the download fails. A provider that streams well overrides it with
  // DownloadIntoBySink.
  virtual Error DownloadInto(const Context& ctx, const std::string& key, ReplacementFile& out,
                             const ContentSink& check);

  // DownloadTo and DownloadInto of an object whose content the caller
  // expects to be `expected_size` bytes (the manifest's record): content
  // that runs far past it (beyond twice that and 64 MiB more) fails with
  // "content runs far past the expected N bytes" before the excess reaches
  // `sink` or `check`, so a stored form that expands without end (a "bomb")
  // fills little, whatever the object's size. The caller checks the content.
  // kUnknownSize: no bound. A wrapper forwards the size to what it wraps.
  // Through the default DownloadTo and DownloadInto the bound holds as the
  // downloaded file is read: a provider on them stores objects unexpanded.
  virtual Error DownloadSizedTo(const Context& ctx, const std::string& key, int64_t expected_size,
                                const ContentSink& sink);
  virtual Error DownloadSizedInto(const Context& ctx, const std::string& key, int64_t expected_size,
                                  ReplacementFile& out, const ContentSink& check);

  // Listing one level at a time, as of a folder: the names directly below
  // `prefix` (which ends with "/"), an object as "name" and the keys below a
  // deeper "/" as "name/", each once, in byte order. Saves listing every
  // object of every snapshot to learn which snapshots there are. By default:
  // List folded (FoldChildren).
  virtual Result<std::vector<std::string>> ListChildren(const Context& ctx, const std::string& prefix);

  // Server-side encryption of later uploads (object stores that offer it):
  // "AES256" or "aws:kms" with an optional key id; anything else asks for
  // nothing. A provider that cannot enforce it (the default) says so here
  // and ignores the setting, so callers ask first.
  virtual bool SupportsServerSideEncryption() const { return false; }
  virtual void SetServerSideEncryption(const std::string& mode, const std::string& key_id);

  // The folder the objects are files under, when the storage is a local
  // folder (whose neighbours a caller must keep apart from it); else empty.
  virtual std::string LocalFolder() const { return {}; }

 protected:
  // DownloadInto through this provider's DownloadTo, writing `out` in order.
  Error DownloadIntoBySink(const Context& ctx, const std::string& key, ReplacementFile& out, const ContentSink& check);
};

// Writes the content of `key` to `local_path` as Download does; with an
// expected size (not kUnknownSize) through DownloadSizedInto, so bounded as
// it bounds (the file then carries no stored modification time).
Error DownloadFile(const Context& ctx, BackupProvider& provider, const std::string& key, int64_t expected_size,
                   const std::string& local_path);

// The content of a small object (a manifest, a state record) in memory,
// through the provider's sized download: no temporary file. Content past
// `limit` bytes fails with "object <key> is larger than <limit> bytes" before
// more of it is kept; any other failure is the provider's error as it stands
// (ErrObjectNotFound in its chain when the object is not there).
Result<std::string> ReadObject(const Context& ctx, BackupProvider& provider, const std::string& key, int64_t limit);

// Folds `keys` (each beginning with `prefix`) into the children of `prefix`.
std::vector<std::string> FoldChildren(const std::string& prefix, const std::vector<std::string>& keys);

// The identity in the chain of a download's error when the object is not
// there (a 404 answer, a missing file), as against a store that failed to
// answer: callers that may meet an absent object tell the two apart with Is().
const Error& ErrObjectNotFound();
// `err` with its text unchanged, marked as ErrObjectNotFound.
Error ObjectNotFound(const Error& err);

}  // namespace kb::storage
