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
#include "core/fs.h"

namespace kb::storage {

class BackupProvider {
 public:
  virtual ~BackupProvider() = default;
  // Removes the object stored under `key`.
  virtual Error Delete(const std::string& key) = 0;
  // Writes the object's content to `local_path`, creating missing parent
  // directories and replacing an existing file.
  virtual Error Download(const std::string& key, const std::string& local_path) = 0;
  // Every key under `prefix`, at any depth.
  virtual Result<std::vector<std::string>> List(const std::string& prefix) = 0;
  // Stores the local file's content under `key`, replacing an existing object.
  virtual Error Upload(const std::string& local_path, const std::string& key) = 0;
};

// Optional capabilities, tested for at run time with dynamic_cast.

// Upload that stops when the context is cancelled.
class ContextUploader {
 public:
  virtual ~ContextUploader() = default;
  virtual Error UploadContext(const Context& ctx, const std::string& local_path, const std::string& key) = 0;
};

// What an upload read from its source file, and so what the object now holds
// once the provider's own encoding (such as compression) is undone.
struct UploadedContent {
  int64_t size = 0;
  std::string sha256;  // lowercase hexadecimal
  // The source as it stood when its end was read, where the provider looked
  // (a local store does): the caller need not look again.
  std::optional<fs::FileInfo> source;
};

// Where an upload goes: over whatever the key holds, readers seeing the old
// object or the new one and nothing between; or under a prefix that nothing
// reads until the caller publishes it (a snapshot before its manifest is
// written), where a provider may write the object in place.
enum class Placement { Replace, Unpublished };

// Upload that reports the size and SHA-256 of the bytes it read, taken while
// reading them (the source is read once). A file that changes meanwhile is
// stored as read; the facts describe exactly that.
class DigestUploader {
 public:
  virtual ~DigestUploader() = default;
  virtual Result<UploadedContent> UploadDigest(const Context& ctx, const std::string& local_path,
                                               const std::string& key, Placement placement) = 0;
};

// A provider whose uploads of different keys may run at the same time.
class ConcurrentUploader {
 public:
  virtual ~ConcurrentUploader() = default;
  // How many uploads are worth running at once.
  virtual int UploadConcurrency() const = 0;
};

// A provider whose downloads of different keys may run at the same time.
class ConcurrentDownloader {
 public:
  virtual ~ConcurrentDownloader() = default;
  // How many downloads are worth running at once.
  virtual int DownloadConcurrency() const = 0;
};

// What the object-store providers answer: their small downloads wait on the
// service far more than on the link.
inline constexpr int kObjectStoreDownloads = 8;

// Receives an object's content in order; an error ends the download with it.
using ContentSink = std::function<Error(const char* data, size_t n)>;

class ReplacementFile;

// The content size a reader expects of an object when it knows none.
inline constexpr int64_t kUnknownSize = -1;

// Download that hands the object's content (its storage encoding undone) to a
// sink instead of a file: checks need no file at all, and a restore writes
// the file its own way. The sink may have received part of the content when
// the download fails.
class ContentDownloader {
 public:
  virtual ~ContentDownloader() = default;
  // Stops with the context's error once `ctx` ends.
  virtual Error DownloadTo(const Context& ctx, const std::string& key, const ContentSink& sink) = 0;
  // Writes the content into `out` (a fresh, empty file) and hands every
  // byte, in order, to `check` too (may be empty). A provider may write
  // parts of a large object at their offsets at once and read them back for
  // `check`. By default: DownloadTo, writing `out` in order.
  virtual Error DownloadInto(const Context& ctx, const std::string& key, ReplacementFile& out,
                             const ContentSink& check);

  // DownloadTo and DownloadInto of an object whose content the caller
  // expects to be `expected_size` bytes (the manifest's record): content
  // that runs far past it (beyond twice that and 64 MiB more) fails with
  // "content runs far past the expected N bytes" before the excess reaches
  // `sink` or `check`, so a stored form that expands without end (a "bomb")
  // fills little, whatever the object's size. The caller checks the content.
  // kUnknownSize: no bound. A wrapper forwards the size to what it wraps.
  virtual Error DownloadSizedTo(const Context& ctx, const std::string& key, int64_t expected_size,
                                const ContentSink& sink);
  virtual Error DownloadSizedInto(const Context& ctx, const std::string& key, int64_t expected_size,
                                  ReplacementFile& out, const ContentSink& check);
};

// Writes the content of `key` to `local_path` as Download does; with an
// expected size (not kUnknownSize) through the provider's ContentDownloader
// when it has one, bounded as DownloadSizedInto bounds it (the file then
// carries no stored modification time).
Error DownloadFile(const Context& ctx, BackupProvider& provider, const std::string& key, int64_t expected_size,
                   const std::string& local_path);

// Listing one level at a time, as of a folder: the names directly below
// `prefix` (which ends with "/"), an object as "name" and the keys below a
// deeper "/" as "name/", each once, in byte order. Saves listing every object
// of every snapshot to learn which snapshots there are.
class ChildLister {
 public:
  virtual ~ChildLister() = default;
  virtual Result<std::vector<std::string>> ListChildren(const std::string& prefix) = 0;
};

// The children of `prefix` (as ChildLister describes them) through the
// provider's ChildLister, or folded from its full listing when it has none.
Result<std::vector<std::string>> ListChildren(BackupProvider& provider, const std::string& prefix);
// Folds `keys` (each beginning with `prefix`) into the children of `prefix`.
std::vector<std::string> FoldChildren(const std::string& prefix, const std::vector<std::string>& keys);

// The identity in the chain of a download's error when the object is not
// there (a 404 answer, a missing file), as against a store that failed to
// answer: callers that may meet an absent object tell the two apart with Is().
const Error& ErrObjectNotFound();
// `err` with its text unchanged, marked as ErrObjectNotFound.
Error ObjectNotFound(const Error& err);

// Download that stops once `ctx` ends: through the provider's
// ContentDownloader when it has one, into a file beside `local_path` that
// replaces it only once complete (missing parent folders are made);
// otherwise the plain Download, which only ends with the transfer.
Error DownloadContext(const Context& ctx, BackupProvider& provider, const std::string& key,
                      const std::string& local_path);

// Server-side encryption of stored objects (object stores only).
class ServerSideEncryptionSetter {
 public:
  virtual ~ServerSideEncryptionSetter() = default;
  virtual void SetServerSideEncryption(const std::string& mode, const std::string& key_id) = 0;
};

}  // namespace kb::storage
