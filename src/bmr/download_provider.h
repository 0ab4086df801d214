// The server-mediated download channel as a read-only storage provider: every
// object of the snapshot is fetched from the management server's download
// endpoint, authorised by the recovery token and confined to one path prefix.
//
// Safe for concurrent downloads: each attempt takes a copy of the descriptor
// under a read lock; a re-authentication installs the new one under the write lock.
#pragma once

#include <atomic>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bmr/session.h"
#include "core/context.h"
#include "core/net/http.h"
#include "storage/provider.h"

namespace kb::bmr {

class RecoveryDownloadProvider : public storage::BackupProvider {
 public:
  // With `allow_insecure_http`, download URLs may be plain http off this
  // machine (logged at WARN once); otherwise only loopback ones may.
  RecoveryDownloadProvider(std::string server_url, std::string token,
                           std::optional<AuthenticatedDownloadDescriptor> descriptor, bool allow_insecure_http = false);

  // Fetches `remote` into `local`: written beside it and renamed into place, so
  // a failed transfer leaves an existing file as it was. Dropped connections
  // and busy answers (500, 502, 503, 504, 408, 429) are repeated with the
  // storage providers' policy, each attempt starting the file afresh. A 401
  // or 403 answer leads to one re-authentication with the token and one more
  // attempt. A 404 is marked storage::ErrObjectNotFound. Stops once the
  // context ends. Texts: "bmr: create download request: %w",
  // "bmr: download request failed: %w", "bmr: download failed with status %d[: %s]".
  Error Download(const Context& ctx, const std::string& remote, const std::string& local) override;
  // The channel is read-only: these fail with fixed texts and send nothing.
  Error Upload(const Context& ctx, const std::string& local, const std::string& remote) override;
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override;
  Error Delete(const Context& ctx, const std::string& remote) override;

 private:
  struct Attempt {
    Error err;
    int status = 0;  // the HTTP status of a refused download, else 0
  };
  Result<AuthenticatedDownloadDescriptor> CurrentDescriptor() const;
  Attempt DownloadOnce(const Context& ctx, const std::string& remote, const std::string& local);

  const std::string server_url_;
  const std::string token_;
  const bool allow_insecure_http_;
  std::atomic<bool> warned_insecure_{false};
  mutable std::shared_mutex mu_;
  std::optional<AuthenticatedDownloadDescriptor> descriptor_;
};

// True for the answers that a fresh authentication may cure.
inline bool ShouldRefresh(int status) { return status == 401 || status == 403; }

// The token header's value: the token alone for an empty format; the format
// with "<recovery-token>" replaced; else the format, a space and the token.
std::string FormatRecoveryTokenHeader(std::string_view format, std::string_view token);

// `p` cleaned as a Windows path ("/" and "\" both separate), written with "/";
// empty for ".".
std::string PathClean(std::string_view p);

// The GET request for `remote` through `d`: containment in the path prefix,
// the path and token parameters (names sorted, form escaped) or the token
// header. Refuses an http download URL when the server itself is https, and
// one off this machine unless `allow_insecure_http` (SendsTokenInClear).
Result<http::Request> BuildDownloadRequest(const AuthenticatedDownloadDescriptor& d, const std::string& server_url,
                                           const std::string& token, const std::string& remote,
                                           bool allow_insecure_http = false);

}  // namespace kb::bmr
