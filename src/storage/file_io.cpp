#include "storage/file_io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/os/fs.h"
#include "core/path.h"

namespace kb::storage {
namespace stdfs = std::filesystem;

namespace {

Error ErrnoError(std::string_view op, const std::string& path) {
  return PathError(op, path, std::error_code(errno, std::generic_category()));
}

std::FILE* OpenFile(const std::string& path, bool write) { return fs::OpenFile(path, write ? "wb" : "rb"); }

// The file clock and the wall clock share their seconds; only the epochs differ.
Time FromFileTime(stdfs::file_time_type t) {
  auto sec = std::chrono::floor<std::chrono::seconds>(t);
  auto sys = std::chrono::file_clock::to_sys(sec);
  return Time::FromUnix(sys.time_since_epoch().count(), static_cast<int32_t>((t - sec).count()));
}

stdfs::file_time_type ToFileTime(Time t) {
  auto sys = std::chrono::sys_seconds(std::chrono::seconds(t.unix_sec));
  return std::chrono::file_clock::from_sys(sys) + std::chrono::nanoseconds(t.nsec);
}

}  // namespace

Result<stdfs::file_time_type> ModTime(const std::string& path) {
  auto t = fs::ModTime(path);
  if (!t) return Fail(t.error());
  return ToFileTime(*t);
}

Error PathError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return Error::New(std::string(op) + " " + path + ": " + ec.message());
}

Error MkdirAll(const std::string& dir) {
  // Most folders are made where the parent stands: one mkdir, no walk up
  // from the root; anything else takes the general way.
  std::error_code ec;
  stdfs::create_directory(FsPath(dir), ec);
  if (!ec) return Error();
  ec.clear();
  stdfs::create_directories(FsPath(dir), ec);
  if (ec) return PathError("mkdir", dir, ec);
  return Error();
}

Result<CopySource> OpenCopySource(const std::string& src) {
  auto file = InputFile::Open(src);
  if (!file) return Fail(Error::Wrap("failed to open source file", file.error()));
  return CopySource{*std::move(file)};
}

Result<std::unique_ptr<ReplacementFile>> CreateCopyDestination(const std::string& dst, bool unpublished) {
  if (unpublished) {
    auto out = ReplacementFile::CreateUnpublished(dst);
    if (!out) return Fail(Error::Wrap("failed to create destination file", out.error()));
    return out;
  }
  if (auto e = MkdirAll(path::Native::Dir(dst)); !e.ok())
    return Fail(Error::Wrap("failed to create destination directory", e));
  auto out = ReplacementFile::Create(dst);
  if (!out) return Fail(Error::Wrap("failed to create destination file", out.error()));
  return out;
}

LeasePool<CopyBuffer>& CopyBuffers() {
  static auto* pool = new LeasePool<CopyBuffer>([] { return std::make_unique<CopyBuffer>(); });
  return *pool;
}

Error CopyAllTo(Reader& r, const ContentSink& sink) {
  auto buf = CopyBuffers().Take();
  for (;;) {
    auto n = r.Read(buf->data(), kCopyBufferSize);
    if (!n) return n.error();
    if (*n == 0) return Error();
    if (auto e = sink(buf->data(), *n); !e.ok()) return e;
  }
}

Error DownloadFile(const Context& ctx, BackupProvider& provider, const std::string& key, int64_t expected_size,
                   const std::string& local_path) {
  if (expected_size < 0) return provider.Download(ctx, key, local_path);
  auto out = CreateCopyDestination(local_path);
  if (!out) return out.error();
  if (Error e = provider.DownloadSizedInto(ctx, key, expected_size, **out, nullptr); !e.ok()) return e;
  return (*out)->Commit();
}

Error CopyAll(Reader& r, ReplacementFile& w) {
  return CopyAllTo(r, [&w](const char* data, size_t n) { return w.Write(data, n); });
}

Result<std::unique_ptr<InputFile>> InputFile::Open(const std::string& path) {
  std::FILE* f = OpenFile(path, false);
  if (!f) {
    // Windows refuses to open a directory at all, and says only "Permission denied".
    int err = errno;
    std::error_code ec;
    if (stdfs::is_directory(FsPath(path), ec)) err = EISDIR;
    return Fail(PathError("open", path, std::error_code(err, std::generic_category())));
  }
  // Reads are already large; stdio buffering would only add a copy.
  std::setvbuf(f, nullptr, _IONBF, 0);
  return std::unique_ptr<InputFile>(new InputFile(f, path));
}

InputFile::~InputFile() {
  if (f_) std::fclose(f_);
}

Result<size_t> InputFile::Read(char* buf, size_t n) {
  if (!f_) return Fail(Error::New("read " + path_ + ": file already closed"));
  if (end_ || n == 0) return size_t{0};
  auto got = fs::ReadSome(f_, path_, buf, n);
  if (!got) return got;
  offset_ += static_cast<int64_t>(*got);
  if (*got < n) {
    // Short: the end, unless the file grew meanwhile. A failed look only
    // costs the read that finds the end.
    auto info = fs::OpenFileInfo(f_, path_);
    if (info && info->size <= offset_) {
      end_ = true;
      at_end_ = *std::move(info);
    }
  }
  return got;
}

Result<fs::FileInfo> InputFile::State() {
  if (at_end_) return *at_end_;
  if (!f_) return Fail(Error::New("fstat " + path_ + ": file already closed"));
  return fs::OpenFileInfo(f_, path_);
}

Error InputFile::Close() {
  if (!f_) return Error();
  std::FILE* f = f_;
  f_ = nullptr;
  if (std::fclose(f) != 0) return ErrnoError("close", path_);
  return Error();
}

Result<size_t> HashingReader::Read(char* buf, size_t n) {
  auto got = reader.Read(buf, n);
  if (got) Add(buf, *got);
  return got;
}

void HashingReader::Add(const char* buf, size_t n) {
  hash_.Update(buf, n);
  size_ += static_cast<int64_t>(n);
}

UploadedContent HashingReader::Finish() { return UploadedContent{size_, crypto::HexEncode(hash_.Final())}; }

Result<size_t> ContextReader::Read(char* buf, size_t n) {
  if (auto e = ctx.Err(); !e.ok()) return Fail(e);
  return reader.Read(buf, n);
}

Result<std::unique_ptr<ReplacementFile>> ReplacementFile::Create(const std::string& target,
                                                                 const std::string& temp_dir) {
  std::error_code ec;
  if (stdfs::is_directory(FsPath(target), ec)) {
    return Fail(PathError("open", target, std::make_error_code(std::errc::is_a_directory)));
  }
  auto [dir, base] = path::Native::Split(target);
  if (!temp_dir.empty()) dir = temp_dir;
  // Created and opened in one step, never truncated: on ext4 a truncation to
  // size 0 marks the file for writing out at close (its guard for files
  // replaced by truncate-and-rewrite), which made every downloaded file go to
  // the disk at once, in the downloading thread.
  auto temp = fs::CreateTempFile(dir.empty() ? "." : dir, fs::TempPatternBeside(base), 0666);
  if (!temp) return Fail(temp.error());
  return std::unique_ptr<ReplacementFile>(new ReplacementFile(temp->file, target, std::move(temp->path)));
}

Result<std::unique_ptr<ReplacementFile>> ReplacementFile::CreateUnpublished(const std::string& target) {
  // One call in the common case: the parents are made only once a creation fails.
  auto f = fs::CreateNewFile(target, 0666);
  if (!f) {
    if (auto e = MkdirAll(path::Native::Dir(target)); !e.ok()) return Fail(e);
    f = fs::CreateNewFile(target, 0666);
    if (!f) return Fail(Error::Wrap("open " + target, f.error()));
  }
  if (!*f) return Create(target);  // something stands there (say, the same file read once more)
  std::setvbuf(*f, nullptr, _IONBF, 0);
  return std::unique_ptr<ReplacementFile>(new ReplacementFile(*f, target, target));
}

ReplacementFile::~ReplacementFile() {
  if (f_) std::fclose(f_);
  if (!committed_) {
    std::error_code ec;
    stdfs::remove(FsPath(temp_), ec);
  }
}

Error ReplacementFile::Write(const char* buf, size_t n) {
  if (!f_) return Error::New("write " + temp_ + ": file already closed");
  if (std::fwrite(buf, 1, n, f_) != n) return ErrnoError("write", temp_);
  return Error();
}

Error ReplacementFile::Close() {
  if (!f_) return Error();
  std::FILE* f = f_;
  f_ = nullptr;
  if (std::fclose(f) != 0) return ErrnoError("close", temp_);
  return Error();
}

Error ReplacementFile::ReplaceWith(const std::string& file) {
  if (Error e = Close(); !e.ok()) return e;
  // Removed first: a rename over a file would make some file systems (ext4)
  // write the new content out to the disk at once.
  std::error_code ec;
  stdfs::remove(FsPath(temp_), ec);
  return fs::Rename(file, temp_);
}

Error ReplacementFile::SetModTime(stdfs::file_time_type t) { return SetModTime(FromFileTime(t)); }

Error ReplacementFile::SetModTime(Time t) {
  return f_ ? fs::SetOpenFileModTime(f_, temp_, t) : fs::SetModTime(temp_, t);
}

Error ReplacementFile::SetMode(uint32_t mode) {
  return f_ ? fs::SetOpenFileMode(f_, temp_, mode) : fs::SetMode(temp_, mode);
}

Error ReplacementFile::Commit() {
  if (auto e = Close(); !e.ok()) return e;
  if (!InPlace()) {
    if (auto e = fs::Rename(temp_, target_); !e.ok()) return e;
  }
  committed_ = true;
  return Error();
}

}  // namespace kb::storage
