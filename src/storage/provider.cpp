// The defaults of the provider contract, built on its four operations.
#include "storage/provider.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "core/os/fs.h"
#include "core/os/scoped_path.h"
#include "core/path.h"
#include "storage/file_io.h"

namespace kb::storage {
namespace {

// Hands the content of the file at `path` to `sink`, stopping once `ctx` ends.
Error ReadOut(const Context& ctx, const std::string& path, const ContentSink& sink) {
  auto in = InputFile::Open(path);
  if (!in) return Error::Wrap("failed to open source file", in.error());
  ContextReader reader(ctx, **in);
  if (Error e = CopyAllTo(reader, sink); !e.ok()) return e;
  return (*in)->Close();
}

// `then`, behind a check that the content does not run far past
// `expected_size` bytes: past twice that and 64 MiB more. A manifest's size
// may trail its content a little (a file that grew while an older version
// read it, whose digest still holds); an expansion without end never fits.
ContentSink Bounded(int64_t expected_size, const ContentSink& then) {
  constexpr int64_t kMargin = int64_t{64} << 20;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t margin = std::max(expected_size, kMargin);
  const int64_t limit = expected_size > kMax - margin ? kMax : expected_size + margin;
  return [expected_size, limit, then, seen = int64_t{0}](const char* data, size_t n) mutable -> Error {
    seen += static_cast<int64_t>(n);
    if (seen > limit) {
      return Error::New("content runs far past the expected " + std::to_string(expected_size) + " bytes");
    }
    return then ? then(data, n) : Error();
  };
}

}  // namespace

const Error& ErrObjectNotFound() {
  static const Error err = Error::New("object not found");
  return err;
}

Error ObjectNotFound(const Error& err) { return Error::WithCause(err.Message(), ErrObjectNotFound()); }

Result<UploadedContent> BackupProvider::UploadDigest(const Context& ctx, const std::string& local_path,
                                                     const std::string& key, Placement) {
  if (Error e = Upload(ctx, local_path, key); !e.ok()) return Fail(e);
  return UploadedContent{kUnknownSize, "", std::nullopt};
}

Error BackupProvider::DownloadTo(const Context& ctx, const std::string& key, const ContentSink& sink) {
  // A folder only this account can read: the content is the backup's.
  auto dir = fs::MkdirPrivateTemp("", "kb-download-*");
  if (!dir) return Error::Wrap("failed to create temporary download folder", dir.error());
  fs::ScopedPath remove(*dir);
  const std::string file = path::Native::Join(*dir, "object");
  if (Error e = Download(ctx, key, file); !e.ok()) return e;
  return ReadOut(ctx, file, sink);
}

Error BackupProvider::DownloadInto(const Context& ctx, const std::string& key, ReplacementFile& out,
                                   const ContentSink& check) {
  // Beside the temporary: on its volume and in its folder (often a private one).
  auto tmp = fs::CreateTemp(path::Native::Dir(out.TempPath()), "kb-download-*");
  if (!tmp) return Error::Wrap("failed to create temporary download file", tmp.error());
  fs::ScopedPath remove(*tmp);
  // The download writes a fresh file under the reserved name: a rename over
  // the empty placeholder would make some file systems (ext4) write it out
  // to the disk at once. Should it stay, the download replaces it.
  static_cast<void>(fs::RemoveAll(*tmp));  // best effort: the download replaces what stays
  if (Error e = Download(ctx, key, *tmp); !e.ok()) return e;
  if (check) {
    if (Error e = ReadOut(ctx, *tmp, check); !e.ok()) return e;
  }
  if (Error e = out.ReplaceWith(*tmp); !e.ok()) return e;
  remove.Release();  // moved into `out`
  return Error();
}

Error BackupProvider::DownloadIntoBySink(const Context& ctx, const std::string& key, ReplacementFile& out,
                                         const ContentSink& check) {
  return DownloadTo(ctx, key, [&](const char* data, size_t n) {
    if (Error e = out.Write(data, n); !e.ok()) return e;
    return check ? check(data, n) : Error();
  });
}

Error BackupProvider::DownloadSizedTo(const Context& ctx, const std::string& key, int64_t expected_size,
                                      const ContentSink& sink) {
  if (expected_size < 0) return DownloadTo(ctx, key, sink);
  return DownloadTo(ctx, key, Bounded(expected_size, sink));
}

Error BackupProvider::DownloadSizedInto(const Context& ctx, const std::string& key, int64_t expected_size,
                                        ReplacementFile& out, const ContentSink& check) {
  if (expected_size < 0) return DownloadInto(ctx, key, out, check);
  return DownloadInto(ctx, key, out, Bounded(expected_size, check));
}

Result<std::vector<std::string>> BackupProvider::ListChildren(const Context& ctx, const std::string& prefix) {
  auto keys = List(ctx, prefix);
  if (!keys) return Fail(keys.error());
  return FoldChildren(prefix, *keys);
}

void BackupProvider::SetServerSideEncryption(const std::string&, const std::string&) {}

Result<std::string> ReadObject(const Context& ctx, BackupProvider& provider, const std::string& key, int64_t limit) {
  std::string content;
  bool too_large = false;
  Error err = provider.DownloadSizedTo(ctx, key, limit, [&](const char* data, size_t n) {
    if (static_cast<uint64_t>(content.size()) + n > static_cast<uint64_t>(limit)) {
      too_large = true;
      return Error::New("too large");  // replaced below: a provider may word it its own way
    }
    content.append(data, n);
    return Error();
  });
  if (too_large) return Fail("object " + key + " is larger than " + std::to_string(limit) + " bytes");
  if (!err.ok()) return Fail(err);
  return content;
}

std::vector<std::string> FoldChildren(const std::string& prefix, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    if (!key.starts_with(prefix) || key.size() == prefix.size()) continue;
    std::string_view rest = std::string_view(key).substr(prefix.size());
    auto slash = rest.find('/');
    out.emplace_back(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace kb::storage
