#include "storage/fallback.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "storage/file_io.h"

namespace kb::storage {
namespace {

Error NoProviders() { return Error::New("fallback provider has no configured providers"); }

// What an empty fallback forwards to: every operation fails.
class NoMembers : public BackupProvider {
 public:
  Error Delete(const Context&, const std::string&) override { return NoProviders(); }
  Error Download(const Context&, const std::string&, const std::string&) override { return NoProviders(); }
  Result<std::vector<std::string>> List(const Context&, const std::string&) override { return Fail(NoProviders()); }
  Error Upload(const Context&, const std::string&, const std::string&) override { return NoProviders(); }
};

// The forwarding base needs a target even for an empty list, so NoMembers takes the place of a
// null pointer.
std::shared_ptr<BackupProvider> FirstOf(const std::vector<std::shared_ptr<BackupProvider>>& providers) {
  return providers.empty() ? std::make_shared<NoMembers>() : providers.front();
}

// Whether anything has been written to `out` yet, by its own writes or by a
// member's writes at offsets through handles of its own.
bool Written(const ReplacementFile& out) {
  std::error_code ec;
  auto size = std::filesystem::file_size(FsPath(out.TempPath()), ec);
  // A size that cannot be read counts as written: in doubt the read ends instead of adding a
  // second member's bytes to the first's.
  return ec || size > 0;
}

}  // namespace

// The base is initialized before the members, so FirstOf reads the vector before std::move empties
// it.
FallbackProvider::FallbackProvider(std::vector<std::shared_ptr<BackupProvider>> members,
                                   std::shared_ptr<FallbackReadCounter> reads)
    : ForwardingProvider(FirstOf(members)),
      providers(std::move(members)),
      reads_(reads ? std::move(reads) : std::make_shared<FallbackReadCounter>()) {}

int FallbackProvider::DownloadConcurrency() const {
  int n = 0;
  for (const auto& p : providers) {
    int m = p->DownloadConcurrency();
    // Zero means no minimum yet, so the first member's value is taken as it is; 8 and then 1 give
    // 1.
    n = n == 0 ? m : std::min(n, m);
  }
  return std::max(n, 1);
}

Error FallbackProvider::Read(const Context& ctx, const std::string& key, const Attempt& attempt) {
  if (providers.empty()) return NoProviders();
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
    // The first failure is kept for the WARN, since it tells why the preferred member was passed
    // over; the final error wraps the last one.
    if (first_err.ok()) first_err = last;
    if (handed_over) {
      log::Warn("fallback download failed after part of the content was read, not retried", "providerIndex", i,
                "remotePath", key, "error", last);
      return Error::Wrap("provider " + std::to_string(i) + " failed part way through " + key, last);
    }
    // Once the context is done another member is not tried, and the member's own error is returned
    // unwrapped.
    if (!ctx.Err().ok()) return last;
    log::Debug("fallback download failed, trying next provider", "providerIndex", i, "error", last);
  }
  return Error::Wrap("all " + std::to_string(providers.size()) + " providers failed to download " + key, last);
}

Error FallbackProvider::Download(const Context& ctx, const std::string& key, const std::string& local_path) {
  // A failed download leaves no partial file behind, so any failure may be retried.
  return Read(ctx, key, [&](BackupProvider& member, bool&) { return member.Download(ctx, key, local_path); });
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
  return Read(ctx, key, [&](BackupProvider& member, bool& handed_over) {
    return member.DownloadSizedTo(ctx, key, expected_size, [&](const char* data, size_t n) {
      // Set before the sink runs, so a failure of the sink itself also ends the read.
      handed_over = true;
      return sink(data, n);
    });
  });
}

Error FallbackProvider::DownloadSizedInto(const Context& ctx, const std::string& key, int64_t expected_size,
                                          ReplacementFile& out, const ContentSink& check) {
  return Read(ctx, key, [&](BackupProvider& member, bool& handed_over) {
    // The member gets a real callback even when `check` is null, because the callback is what
    // notices the handover.
    Error err = member.DownloadSizedInto(ctx, key, expected_size, out, [&](const char* data, size_t n) {
      handed_over = true;
      return check ? check(data, n) : Error();
    });
    // A member may have written to `out` before its first callback, so after a failure the file
    // itself is examined.
    if (!err.ok() && !handed_over) handed_over = Written(out);
    return err;
  });
}

void FallbackProvider::SetServerSideEncryption(const std::string& mode, const std::string& key_id) {
  for (const auto& p : providers) {
    if (p->SupportsServerSideEncryption()) p->SetServerSideEncryption(mode, key_id);
  }
}

Error FallbackProvider::Delete(const Context& ctx, const std::string& key) {
  if (providers.empty()) return NoProviders();
  std::vector<Error> errs;
  for (size_t i = 0; i < providers.size(); ++i) {
    // A failure does not stop the loop: later members still get the deletion.
    if (Error e = providers[i]->Delete(ctx, key); !e.ok()) {
      log::Warn("fallback delete failed on provider", "providerIndex", i, "error", e);
      errs.push_back(Error::Wrap("provider " + std::to_string(i), e));
    }
  }
  return Join(errs);
}

}  // namespace kb::storage
