// The provider that keeps objects as files under a directory. Keys ending in
// ".gz" are stored gzip-compressed and expanded again on download; every other
// key is an exact copy of the uploaded file, modification time included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "storage/provider.h"

namespace kb::storage {

// Safe for concurrent use: calls share nothing but the base path, which must
// not change while they run. Transfers stop once their context ends;
// listings and deletions, quick on a folder, run to their end.
class LocalProvider : public BackupProvider {
 public:
  explicit LocalProvider(std::string base_path) : base_path(std::move(base_path)) {}

  Error Delete(const Context& ctx, const std::string& key) override;
  Error Download(const Context& ctx, const std::string& key, const std::string& local_path) override;
  // Keys under the directory (or single file) named by `prefix`, in lexical
  // order per directory; a missing prefix gives an empty list.
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override;
  // The entries of the prefix's directory, folders (even empty ones) as "name/".
  Result<std::vector<std::string>> ListChildren(const Context& ctx, const std::string& prefix) override;
  Error Upload(const Context& ctx, const std::string& local_path, const std::string& key) override;
  Result<UploadedContent> UploadDigest(const Context& ctx, const std::string& local_path, const std::string& key,
                                       Placement placement) override;
  // Files are independent; one upload per core keeps the disk and the compressor busy.
  int UploadConcurrency() const override;
  // The same holds for downloads: one per core.
  int DownloadConcurrency() const override;
  // The object's content, expanded for ".gz" keys, with no file written.
  // The expansion is bounded only by the caller: through the sized forms
  // (DownloadSizedTo: the size the manifest records) or its own sink.
  Error DownloadTo(const Context& ctx, const std::string& key, const ContentSink& sink) override;
  Error DownloadInto(const Context& ctx, const std::string& key, ReplacementFile& out,
                     const ContentSink& check) override {
    return DownloadIntoBySink(ctx, key, out, check);
  }
  std::string LocalFolder() const override { return base_path; }

  std::string base_path;

 private:
  Error UploadMeasured(const Context& ctx, const std::string& local_path, const std::string& key,
                       UploadedContent* content, Placement placement);
};

// Expanded size above which a stored ".gz" object is refused by Download,
// which is told no expected size: a small object that expands without end (a
// "bomb") must not fill the disk. Readers that know the size use the sized
// downloads (DownloadFile) instead, bounded by it.
inline constexpr int64_t kMaxDecompressedSize = int64_t{1} << 31;

// The absolute file for `key` under `base`, or "path traversal detected: ..."
// when it would leave the base. Relative bases are taken from the current directory.
Result<std::string> ContainedPath(const std::string& base, const std::string& key);
// The same rule over a path flavour with an explicit current directory, so the
// Windows rules can be checked on any build. `cwd` is used only for a relative base.
template <class Flavor>
Result<std::string> ContainedPathIn(std::string_view cwd, std::string_view base, std::string_view key);

// Copies `src` to `dst` through `ctx`, keeping the source's modification time.
// `content`, when given, receives the size and digest of the bytes read.
// `unpublished`: `dst` is written in place (ReplacementFile::CreateUnpublished).
Error CopyFileContext(const Context& ctx, const std::string& src, const std::string& dst,
                      UploadedContent* content = nullptr, bool unpublished = false);
// Writes `src` to `dst` as a gzip file whose header names the source and its
// modification time; `content` and `unpublished` as for CopyFileContext.
Error CompressFileContext(const Context& ctx, const std::string& src, const std::string& dst,
                          UploadedContent* content = nullptr, bool unpublished = false);
// Expands the gzip file `src` into `dst`, stopping when `ctx` ends; more than
// `limit` expanded bytes fail.
Error DecompressFile(const Context& ctx, const std::string& src, const std::string& dst,
                     int64_t limit = kMaxDecompressedSize);
// Expands the gzip file `src` into `sink`, stopping when `ctx` ends; the
// failures of DecompressFile. Small objects are expanded in one piece in memory.
Error DecompressTo(const Context& ctx, const std::string& src, const ContentSink& sink,
                   int64_t limit = kMaxDecompressedSize);

}  // namespace kb::storage
