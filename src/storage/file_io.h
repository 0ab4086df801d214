// Streaming file access for the providers: sources read in large chunks, a
// cancellable reader, and output files that replace their target only once
// they are complete.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/crypto/crypto.h"
#include "core/error.h"
#include "core/os/fs.h"
#include "storage/lease_pool.h"
#include "storage/provider.h"

namespace kb::storage {

// Chunk size of every copy: large enough to keep the disk and the
// compressor busy, small enough never to hold a whole file.
inline constexpr size_t kCopyBufferSize = 1 << 20;

// A scratch buffer of kCopyBufferSize bytes. Copies lend one from
// CopyBuffers() rather than allocating it per file: a fresh megabyte costs a
// mapping and an unmapping of memory each time.
struct CopyBuffer {
  std::unique_ptr<char[]> bytes{new char[kCopyBufferSize]};
  char* data() { return bytes.get(); }
};
LeasePool<CopyBuffer>& CopyBuffers();

// A source of bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the data.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Passes reads through while counting and hashing (SHA-256) the bytes.
class HashingReader : public Reader {
 public:
  explicit HashingReader(Reader& reader) : reader(reader) {}
  Result<size_t> Read(char* buf, size_t n) override;
  // Feeds bytes read by other means, in order.
  void Add(const char* buf, size_t n);
  // The size and digest of everything read; ends the hashing.
  UploadedContent Finish();

  Reader& reader;

 private:
  crypto::Sha256 hash_;
  int64_t size_ = 0;
};

// A file opened for reading.
class InputFile : public Reader {
 public:
  // Failure: "open <path>: <reason>".
  static Result<std::unique_ptr<InputFile>> Open(const std::string& path);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() override;
  // One system read per call. A short read is taken for the end only once a
  // look at the handle finds nothing beyond it; that look is kept (AtEnd), so
  // the end of a small file costs no further read.
  Result<size_t> Read(char* buf, size_t n) override;
  Error Close();
  // The file as it stood when its end was read; null before that.
  const fs::FileInfo* AtEnd() const { return at_end_ ? &*at_end_ : nullptr; }
  // AtEnd once the end was read, else a look at the handle now.
  Result<fs::FileInfo> State();

 private:
  InputFile(std::FILE* f, std::string path) : f_(f), path_(std::move(path)) {}
  std::FILE* f_;
  std::string path_;
  int64_t offset_ = 0;
  bool end_ = false;
  std::optional<fs::FileInfo> at_end_;
};

// Reads from `reader` until `ctx` ends; after that every read returns the
// context's error without touching the source.
class ContextReader : public Reader {
 public:
  ContextReader(const Context& ctx, Reader& reader) : ctx(ctx), reader(reader) {}
  Result<size_t> Read(char* buf, size_t n) override;

  const Context& ctx;
  Reader& reader;
};

// An output file written under a temporary name beside `target` and renamed
// over it by Commit: readers never see it half-written, and a failed write
// leaves an existing target as it was. Without Commit the temporary is removed.
class ReplacementFile {
 public:
  // Fails when the temporary cannot be created, or when `target` is a
  // directory (a rename could not replace it). The temporary goes into
  // `temp_dir` when given (a private staging folder on the same volume),
  // else beside `target`.
  static Result<std::unique_ptr<ReplacementFile>> Create(const std::string& target, const std::string& temp_dir = "");
  // For a target nobody reads until the caller publishes it (an object of a
  // snapshot whose manifest is not yet written): writes the target itself,
  // creating missing parents, and removes it again without Commit. Where
  // something already stands at the target it is replaced as Create does.
  static Result<std::unique_ptr<ReplacementFile>> CreateUnpublished(const std::string& target);
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  Error Write(const char* buf, size_t n);
  // Takes the complete file `file` (on the same volume) as the content in
  // place of anything written: the handle closes, so later writes fail and
  // SetModTime and SetMode go by path.
  Error ReplaceWith(const std::string& file);
  // Flushes and closes; Commit calls it when the caller did not.
  Error Close();
  // The temporary's modification time and permission bits, through its
  // handle while it is open (write no more after setting the time).
  Error SetModTime(std::filesystem::file_time_type t);
  Error SetModTime(Time t);
  Error SetMode(uint32_t mode);
  Error Commit();
  const std::string& TempPath() const { return temp_; }

 private:
  ReplacementFile(std::FILE* f, std::string target, std::string temp)
      : f_(f), target_(std::move(target)), temp_(std::move(temp)) {}
  bool InPlace() const { return temp_ == target_; }
  std::FILE* f_;
  std::string target_;
  std::string temp_;
  bool committed_ = false;
};

// Both ends of a provider copy, failing with the texts callers see.
struct CopySource {
  std::unique_ptr<InputFile> file;
};
// "failed to open source file: ...", "failed to stat source file: ...".
Result<CopySource> OpenCopySource(const std::string& src);
// Missing parents first ("failed to create destination directory: ..."), then
// the replacement ("failed to create destination file: ..."); with `unpublished`
// as ReplacementFile::CreateUnpublished.
Result<std::unique_ptr<ReplacementFile>> CreateCopyDestination(const std::string& dst, bool unpublished = false);

// UTF-8 path texts to the file system's own form and back.
using fs::FromFsPath;
using fs::FsPath;
// The modification time of `path`; failure: "stat <path>: <reason>".
Result<std::filesystem::file_time_type> ModTime(const std::string& path);

// Copies everything `r` gives into `w`.
Error CopyAll(Reader& r, ReplacementFile& w);
// Hands everything `r` gives to `sink`.
Error CopyAllTo(Reader& r, const ContentSink& sink);

// "<op> <path>: <reason>" from an error code, the shape of every file error.
Error PathError(std::string_view op, const std::string& path, const std::error_code& ec);
// Creates `dir` and its missing parents.
Error MkdirAll(const std::string& dir);

}  // namespace kb::storage
