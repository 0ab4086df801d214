#include "storage/fallback.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "storage/file_io.h"

namespace kb::storage {
namespace {

Error noProviders() { return Error::New("fallback provider has no configured providers"); }

// The size and digest of the file at `path`, read once.
Result<UploadedContent> measureFile(const Context& ctx, const std::string& path) {
  auto in = InputFile::Open(path);
  if (!in) return Fail(in.error());
  hashingReader hashing(**in);
  contextReader reader(ctx, hashing);
  if (auto e = CopyAllTo(reader, [](const char*, size_t) { return Error(); }); !e.ok()) return Fail(e);
  if (auto e = (*in)->Close(); !e.ok()) return Fail(e);
  return hashing.Finish();
}

// Streams `key` from a member that only downloads to files: into a temporary
// file in `temp_dir` (the system's when empty), then from there.
Error streamThroughFile(const Context& ctx, BackupProvider& member, const std::string& key, const std::string& temp_dir,
                        const ContentSink& sink) {
  auto tmp = fs::CreateTemp(temp_dir, "kb-fallback-*");
  if (!tmp) return Error::Wrap("failed to create temporary download file", tmp.error());
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(FsPath(path), ec);
    }
  } remove{*tmp};
  if (auto e = member.Download(key, *tmp); !e.ok()) return e;
  auto in = InputFile::Open(*tmp);
  if (!in) return Error::Wrap("failed to open source file", in.error());
  contextReader reader(ctx, **in);
  if (auto e = CopyAllTo(reader, sink); !e.ok()) return e;
  return (*in)->Close();
}

// Whether anything has been written to `out` yet, by its own writes or by a
// member's writes at offsets through handles of its own.
bool written(const ReplacementFile& out) {
  std::error_code ec;
  auto size = std::filesystem::file_size(FsPath(out.temp_path()), ec);
  return ec || size > 0;
}

}  // namespace

FallbackProvider::FallbackProvider(std::vector<std::shared_ptr<BackupProvider>> providers,
                                   std::shared_ptr<FallbackReadCounter> reads)
    : providers(std::move(providers)), reads_(reads ? std::move(reads) : std::make_shared<FallbackReadCounter>()) {}

Error FallbackProvider::Upload(const std::string& local_path, const std::string& key) {
  return UploadContext(Context::Background(), local_path, key);
}

Error FallbackProvider::UploadContext(const Context& ctx, const std::string& local_path, const std::string& key) {
  if (providers.empty()) return noProviders();
  BackupProvider& first = *providers.front();
  if (auto* uploader = dynamic_cast<ContextUploader*>(&first)) return uploader->UploadContext(ctx, local_path, key);
  return first.Upload(local_path, key);
}

Result<UploadedContent> FallbackProvider::UploadDigest(const Context& ctx, const std::string& local_path,
                                                       const std::string& key, Placement placement) {
  if (providers.empty()) return Fail(noProviders());
  if (auto* du = dynamic_cast<DigestUploader*>(providers.front().get())) {
    return du->UploadDigest(ctx, local_path, key, placement);
  }
  if (auto e = UploadContext(ctx, local_path, key); !e.ok()) return Fail(e);
  return measureFile(ctx, local_path);
}

int FallbackProvider::UploadConcurrency() const {
  auto* cu = providers.empty() ? nullptr : dynamic_cast<ConcurrentUploader*>(providers.front().get());
  return cu ? std::max(cu->UploadConcurrency(), 1) : 1;
}

int FallbackProvider::DownloadConcurrency() const {
  int n = 0;
  for (const auto& p : providers) {
    auto* cd = dynamic_cast<ConcurrentDownloader*>(p.get());
    int m = cd ? cd->DownloadConcurrency() : 1;
    n = n == 0 ? m : std::min(n, m);
  }
  return std::max(n, 1);
}

Error FallbackProvider::read(const Context& ctx, const std::string& key, const Attempt& attempt) {
  if (providers.empty()) return noProviders();
  Error first_err, last;
  for (size_t i = 0; i < providers.size(); ++i) {
    bool handed_over = false;
    last = attempt(*providers[i], handed_over);
    if (last.ok()) {
      if (i > 0) {
        reads_->Add();
        log::Warn("fallback download succeeded on secondary provider", "providerIndex", i, "remotePath", key,
                  "firstError", first_err);
      }
      return Error();
    }
    if (first_err.ok()) first_err = last;
    if (handed_over) {
      log::Warn("fallback download failed after part of the content was read, not retried", "providerIndex", i,
                "remotePath", key, "error", last);
      return Error::Wrap("provider " + std::to_string(i) + " failed part way through " + key, last);
    }
    if (!ctx.Err().ok()) return last;
    log::Debug("fallback download failed, trying next provider", "providerIndex", i, "error", last);
  }
  return Error::Wrap("all " + std::to_string(providers.size()) + " providers failed to download " + key, last);
}

Error FallbackProvider::Download(const std::string& key, const std::string& local_path) {
  // A failed download leaves no partial file behind, so any failure may be retried.
  return read(Context::Background(), key,
              [&](BackupProvider& member, bool&) { return member.Download(key, local_path); });
}

Error FallbackProvider::DownloadTo(const Context& ctx, const std::string& key, const ContentSink& sink) {
  return DownloadSizedTo(ctx, key, kUnknownSize, sink);
}

Error FallbackProvider::DownloadInto(const Context& ctx, const std::string& key, ReplacementFile& out,
                                     const ContentSink& check) {
  return DownloadSizedInto(ctx, key, kUnknownSize, out, check);
}

Error FallbackProvider::DownloadSizedTo(const Context& ctx, const std::string& key, int64_t expected_size,
                                        const ContentSink& sink) {
  return read(ctx, key, [&](BackupProvider& member, bool& handed_over) {
    ContentSink counted = [&](const char* data, size_t n) {
      handed_over = true;
      return sink(data, n);
    };
    if (auto* cd = dynamic_cast<ContentDownloader*>(&member))
      return cd->DownloadSizedTo(ctx, key, expected_size, counted);
    return streamThroughFile(ctx, member, key, "", counted);
  });
}

Error FallbackProvider::DownloadSizedInto(const Context& ctx, const std::string& key, int64_t expected_size,
                                          ReplacementFile& out, const ContentSink& check) {
  return read(ctx, key, [&](BackupProvider& member, bool& handed_over) {
    ContentSink counted = [&](const char* data, size_t n) {
      handed_over = true;
      return check ? check(data, n) : Error();
    };
    Error err;
    if (auto* cd = dynamic_cast<ContentDownloader*>(&member)) {
      err = cd->DownloadSizedInto(ctx, key, expected_size, out, counted);
    } else {
      err = streamThroughFile(ctx, member, key, path::Native::Dir(out.temp_path()), [&](const char* data, size_t n) {
        if (Error e = out.Write(data, n); !e.ok()) return e;
        return counted(data, n);
      });
    }
    if (!err.ok() && !handed_over) handed_over = written(out);
    return err;
  });
}

void FallbackProvider::SetServerSideEncryption(const std::string& mode, const std::string& key_id) {
  for (const auto& p : providers) {
    if (auto* s = dynamic_cast<ServerSideEncryptionSetter*>(p.get())) s->SetServerSideEncryption(mode, key_id);
  }
}

Result<std::vector<std::string>> FallbackProvider::List(const std::string& prefix) {
  if (providers.empty()) return Fail(noProviders());
  return providers.front()->List(prefix);
}

Result<std::vector<std::string>> FallbackProvider::ListChildren(const std::string& prefix) {
  if (providers.empty()) return Fail(noProviders());
  return storage::ListChildren(*providers.front(), prefix);
}

Error FallbackProvider::Delete(const std::string& key) {
  if (providers.empty()) return noProviders();
  std::vector<Error> errs;
  for (size_t i = 0; i < providers.size(); ++i) {
    if (Error e = providers[i]->Delete(key); !e.ok()) {
      log::Warn("fallback delete failed on provider", "providerIndex", i, "error", e);
      errs.push_back(Error::Wrap("provider " + std::to_string(i), e));
    }
  }
  return Join(errs);
}

}  // namespace kb::storage
