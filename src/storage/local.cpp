/*
 * Stores objects as files under a base directory, with slash-separated keys as relative paths.
 * Each operation first turns its key into an absolute path and refuses one that leaves the base,
 * before it touches the object's file. A key ending in ".gz" is compressed on the way in and
 * expanded on the way out, and other keys are copied unchanged, so both directions must use the
 * same test. A missing object is an error for downloads, an empty result for listings and a
 * success for deletes.
 */
#include "storage/local.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "core/os/fs.h"
#include "core/path.h"
#include "core/text/strings.h"
#include "storage/file_io.h"

namespace kb::storage {
namespace stdfs = std::filesystem;
using path::Native;

namespace {

// `p` made absolute against `cwd` and cleaned. On Windows a path with a
// drive but no root ("D:dir") or a root but no drive ("\dir") takes the
// missing half from `cwd`; another drive's own current directory is unknown
// here and taken as its root.
template <class F>
std::string AbsIn(std::string_view cwd, std::string_view p) {
  // An absolute path is settled without `cwd`, which Resolve leaves empty when the base is
  // absolute.
  if (F::IsAbs(p)) return F::Clean(p);
  if constexpr (F::kSeparator == '\\') {
    std::string vol = F::VolumeName(p);
    // With `cwd` "C:\work", "C:dir" becomes "C:\work\dir", "D:dir" becomes "D:\dir" and, further
    // down, "\dir" becomes "C:\dir".
    if (!vol.empty()) {
      std::string_view rest = p.substr(vol.size());
      if (str::EqualFold(vol, F::VolumeName(cwd))) return F::Join(cwd, rest);
      return F::Clean(vol + "\\" + std::string(rest));
    }
    if (!p.empty() && F::IsSeparator(p[0])) return F::Clean(F::VolumeName(cwd) + std::string(p));
  }
  return F::Join(cwd, p);
}

struct Resolved {
  std::string base;  // absolute, cleaned
  std::string full;  // the key's file
};

// The check is on cleaned text, so the file need not exist. With base "/data", key "a/../b" gives
// "/data/b" and passes, while "../data2/x" gives "/data2/x" and fails: the separator added to the
// base keeps "/data2" from counting as inside. The base itself passes, which listings need; upload
// and delete turn it away themselves.
template <class F>
Result<Resolved> ResolveIn(std::string_view cwd, std::string_view base, std::string_view key) {
  Resolved r;
  r.base = AbsIn<F>(cwd, base);
  r.full = AbsIn<F>(cwd, F::Join(r.base, F::FromSlash(key)));
  // A base at a root ("/", "C:\") already ends with its separator.
  std::string inside = r.base;
  if (!F::IsSeparator(inside.back())) inside += F::kSeparator;
  if (r.full == r.base || r.full.starts_with(inside)) return r;
  return Fail("path traversal detected: " + str::Quote(key) + " resolves outside base " + str::Quote(r.base));
}

Result<Resolved> Resolve(const std::string& base, const std::string& key) {
  std::string cwd;
  if (!Native::IsAbs(base)) {
    std::error_code ec;
    cwd = FromFsPath(stdfs::current_path(ec));
    if (ec) return Fail(Error::Wrap("failed to resolve base path", PathError("getwd", ".", ec)));
  }
  return ResolveIn<Native>(cwd, base, key);
}

bool IsBareSeparator(const std::string& p) { return p.size() == 1 && Native::IsSeparator(p[0]); }

// Adds every non-directory under `dir` to `keys`, in byte order of names per
// directory; links are listed, not followed.
Error Walk(const std::string& base, const std::string& dir, std::vector<std::string>& keys) {
  // Order holds per directory and not over whole keys: "a/z" comes before "a.txt" because the name
  // "a" sorts first, though as full strings "a.txt" would lead.
  auto entries = fs::ReadDir(dir);
  if (!entries) return entries.error();
  for (const auto& entry : *entries) {
    std::string p = Native::Join(dir, entry.name);
    if (entry.type == fs::FileType::Directory) {
      if (auto e = Walk(base, p, keys); !e.ok()) return e;
      continue;
    }
    // Keys are relative to the base and not to `dir`, so a listed key can be passed back to the
    // other methods.
    auto rel = Native::Rel(base, p);
    if (!rel) return rel.error();
    keys.push_back(Native::ToSlash(*rel));
  }
  return Error();
}

// Case counts: "x.GZ" is copied as it is.
bool HasGzipSuffix(const std::string& key) { return key.ends_with(".gz"); }

// The expansion limit of streamed reads, whose callers bound the content themselves.
constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();

// A download's error marked as ErrObjectNotFound when the object's file is not there.
Error MissingObject(const Error& err, const std::string& full) {
  std::error_code ec;
  // `exists` fills `ec` before it is tested, and if it cannot tell, the first error stands. Only
  // the object's own file is looked at, so a failure on the destination side keeps its error while
  // the object is there.
  if (err.ok() || stdfs::exists(FsPath(full), ec) || ec) return err;
  return ObjectNotFound(err);
}

}  // namespace

template <class F>
Result<std::string> ContainedPathIn(std::string_view cwd, std::string_view base, std::string_view key) {
  auto r = ResolveIn<F>(cwd, base, key);
  if (!r) return Fail(r.error());
  return r->full;
}
// Both sets of path rules are built on every platform, so either can be called anywhere; the
// template's body is visible only in this file.
template Result<std::string> ContainedPathIn<path::Posix>(std::string_view, std::string_view, std::string_view);
template Result<std::string> ContainedPathIn<path::Windows>(std::string_view, std::string_view, std::string_view);

Result<std::string> ContainedPath(const std::string& base, const std::string& key) {
  auto r = Resolve(base, key);
  if (!r) return Fail(r.error());
  return r->full;
}

Error LocalProvider::Upload(const Context& ctx, const std::string& local_path, const std::string& key) {
  return UploadMeasured(ctx, local_path, key, nullptr, Placement::Replace);
}

Result<UploadedContent> LocalProvider::UploadDigest(const Context& ctx, const std::string& local_path,
                                                    const std::string& key, Placement placement) {
  UploadedContent content;
  if (auto e = UploadMeasured(ctx, local_path, key, &content, placement); !e.ok()) return Fail(e);
  return content;
}

// `content` may be null when the caller wants no size or hash, as in Upload.
Error LocalProvider::UploadMeasured(const Context& ctx, const std::string& local_path, const std::string& key,
                                    UploadedContent* content, Placement placement) {
  if (base_path.empty()) return Error::New("local provider base path is required");
  if (local_path.empty()) return Error::New("local source path is required");
  if (key.empty()) return Error::New("remote path is required");
  // Resolved before any folder is made, so a key outside the base leaves nothing on disk.
  auto r = Resolve(base_path, key);
  if (!r) return r.error();
  // The base itself is no object; writing there would touch its parent.
  if (r->full == r->base) {
    return Error::Wrap("failed to create destination file",
                       PathError("open", r->full, std::make_error_code(std::errc::is_a_directory)));
  }
  const bool unpublished = placement == Placement::Unpublished;
  // An unpublished object's folders are made only when its creation finds them missing.
  if (!unpublished) {
    if (auto e = MkdirAll(Native::Dir(r->full)); !e.ok()) return Error::Wrap("failed to create backup directory", e);
  }
  if (HasGzipSuffix(key)) return CompressFileContext(ctx, local_path, r->full, content, unpublished);
  return CopyFileContext(ctx, local_path, r->full, content, unpublished);
}

int LocalProvider::UploadConcurrency() const {
  // hardware_concurrency may return 0 when the count is unknown, so 0 and 1 both give 2.
  return static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
}

Error LocalProvider::Download(const Context& ctx, const std::string& key, const std::string& local_path) {
  if (base_path.empty()) return Error::New("local provider base path is required");
  if (key.empty()) return Error::New("remote path is required");
  if (local_path.empty()) return Error::New("local destination path is required");
  auto r = Resolve(base_path, key);
  if (!r) return r.error();
  if (auto e = MkdirAll(Native::Dir(local_path)); !e.ok())
    return Error::Wrap("failed to create destination directory", e);
  Error err = HasGzipSuffix(key) ? DecompressFile(ctx, r->full, local_path) : CopyFileContext(ctx, r->full, local_path);
  return MissingObject(err, r->full);
}

int LocalProvider::DownloadConcurrency() const { return UploadConcurrency(); }

// The sink gets the data as it is read, so it may already hold part of the object when an error is
// returned.
Error LocalProvider::DownloadTo(const Context& ctx, const std::string& key, const ContentSink& sink) {
  if (base_path.empty()) return Error::New("local provider base path is required");
  if (key.empty()) return Error::New("remote path is required");
  auto r = Resolve(base_path, key);
  if (!r) return r.error();
  if (HasGzipSuffix(key)) return MissingObject(DecompressTo(ctx, r->full, sink, kUnbounded), r->full);
  auto in = InputFile::Open(r->full);
  if (!in) return MissingObject(Error::Wrap("failed to open source file", in.error()), r->full);
  ContextReader reader(ctx, **in);
  if (auto e = CopyAllTo(reader, sink); !e.ok()) return Error::Wrap("failed to copy file", e);
  return (*in)->Close();
}

// `prefix` is taken as a path and not as leading text: "s/ab" does not list "s/abc/x". An empty
// one lists the whole base.
Result<std::vector<std::string>> LocalProvider::List(const Context&, const std::string& prefix) {
  if (base_path.empty()) return Fail("local provider base path is required");
  auto r = Resolve(base_path, prefix);
  if (!r) return Fail(r.error());
  std::vector<std::string> keys;
  std::error_code ec;
  // status follows links, so a prefix that is itself a link to a directory is walked, unlike links
  // found inside it.
  auto st = stdfs::status(FsPath(r->full), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Error::Wrap("failed to stat prefix " + prefix, PathError("stat", r->full, ec)));
  }
  if (ec) return keys;
  Error e;
  if (st.type() == stdfs::file_type::directory) {
    e = Walk(r->base, r->full, keys);
  } else if (auto rel = Native::Rel(r->base, r->full)) {
    keys.push_back(Native::ToSlash(*rel));
  } else {
    e = rel.error();
  }
  // A failed walk drops the keys gathered so far, so the caller never gets a partial list.
  if (!e.ok()) return Fail(Error::Wrap("failed to list backup files", e));
  return keys;
}

Result<std::vector<std::string>> LocalProvider::ListChildren(const Context&, const std::string& prefix) {
  if (base_path.empty()) return Fail("local provider base path is required");
  auto r = Resolve(base_path, prefix);
  if (!r) return Fail(r.error());
  std::vector<std::string> out;
  auto entries = fs::ReadDir(r->full);
  if (!entries) {
    // Existence is asked only after the read has failed; a prefix that is there but cannot be read
    // stays an error.
    std::error_code ec;
    if (!stdfs::exists(FsPath(r->full), ec) && !ec) return out;  // nothing stored under it yet
    return Fail(Error::Wrap("failed to list backup files", entries.error()));
  }
  for (auto& e : *entries) out.push_back(e.type == fs::FileType::Directory ? e.name + "/" : std::move(e.name));
  // Sorted after the slashes are added, since they change the order: "a/" and "a.txt" must swap,
  // as "." sorts before "/".
  std::sort(out.begin(), out.end());
  return out;
}

Error LocalProvider::Delete(const Context&, const std::string& key) {
  if (base_path.empty()) return Error::New("local provider base path is required");
  if (key.empty()) return Error::New("remote path is required");
  auto r = Resolve(base_path, key);
  if (!r) return r.error();
  // Without this, an empty base directory would be removed as if it were an object.
  if (r->full == r->base) {
    return Error::Wrap("failed to delete backup file",
                       Error::New("remove " + r->full + ": the base directory is not a backup file"));
  }
  std::error_code ec;
  bool removed = stdfs::remove(FsPath(r->full), ec);
  if (ec) return Error::Wrap("failed to delete backup file", PathError("remove", r->full, ec));
  // Nothing was there, which counts as success, and the folders above are left alone.
  if (!removed) return Error();
  // Directories emptied by the removal go too, up to (never including) the base.
  for (std::string dir = Native::Dir(r->full); dir != r->base && dir != "." && !IsBareSeparator(dir);) {
    if (!stdfs::is_empty(FsPath(dir), ec) || ec) break;
    if (!stdfs::remove(FsPath(dir), ec) || ec) break;
    std::string parent = Native::Dir(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return Error();
}

}  // namespace kb::storage
