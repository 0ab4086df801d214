/*
 * Downloads recovery files over HTTP, authorised by a recovery token and limited to the path
 * prefix that a download descriptor names. Download prepares the target folder and calls
 * DownloadOnce, which takes a copy of the descriptor, builds the request and streams the body into
 * a replacement file. When the answer's status calls for it, Download authenticates again, stores
 * the new descriptor and tries once more. The descriptor is shared between calls and guarded by
 * mu_.
 */
#include "bmr/download_provider.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/log.h"
#include "core/net/http_retry.h"
#include "core/net/url.h"
#include "core/os/fs.h"
#include "core/path.h"
#include "core/text/strings.h"
#include "storage/file_io.h"

namespace kb::bmr {
namespace {

// Bounds one DownloadOnce with all its HTTP retries together. A second try after a refresh starts
// its own 30 minutes.
constexpr auto kDownloadTimeout = std::chrono::minutes(30);
// 1 MiB, the most of a response body that is kept in memory. A good body goes to the sink, so this
// serves the error text.
constexpr size_t kMaxErrorBody = size_t{1} << 20;
constexpr std::string_view kTokenPlaceholder = "<recovery-token>";

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// With token "abc", an empty format gives "abc", "Bearer" gives "Bearer abc", and "Key
// <recovery-token>" gives "Key abc". Every occurrence of the placeholder is replaced.
std::string FormatRecoveryTokenHeader(std::string_view format, std::string_view token) {
  std::string_view f = str::TrimSpace(format);
  if (f.empty()) return std::string(token);
  if (f.find(kTokenPlaceholder) != std::string_view::npos) return str::ReplaceAll(f, kTokenPlaceholder, token);
  return std::string(f) + " " + std::string(token);
}

// Cleans by Windows rules on every platform, so backslashes count as separators too and ".." is
// resolved across both kinds: "a\b\..\c" becomes "a/c". An empty result is returned as "" instead
// of ".".
std::string PathClean(std::string_view p) {
  std::string cleaned = path::Windows::ToSlash(path::Windows::Clean(p));
  for (char& c : cleaned)
    if (c == '\\') c = '/';
  return cleaned == "." ? std::string() : cleaned;
}

// The path is checked first, then the transport, and the token is put into the request only after
// both have passed.
Result<http::Request> BuildDownloadRequest(const AuthenticatedDownloadDescriptor& d, const std::string& server_url,
                                           const std::string& token, const std::string& remote,
                                           bool allow_insecure_http) {
  std::string requested = PathClean(remote);
  while (!requested.empty() && requested.front() == '/') requested.erase(0, 1);
  std::string prefix = TrimSlashes(d.PathPrefix);
  // The added "/" keeps the match on whole path segments: prefix "snapshots/s1" admits
  // "snapshots/s1/f" but not "snapshots/s10/f".
  if (requested != prefix && !requested.starts_with(prefix + "/"))
    return Fail("bmr: requested path " + str::Quote(remote) + " is outside allowed prefix " + str::Quote(d.PathPrefix));

  auto u = url::Parse(d.URL);
  if (!u) return Fail(Error::Wrap("bmr: invalid download url", u.error()));
  // The token must not travel in the clear when the server was reached over TLS.
  auto server = url::Parse(server_url);
  if (server && server->scheme == "https" && u->scheme != "https")
    return Fail("bmr: download url must use https like the server");
  if (!allow_insecure_http && SendsTokenInClear(d.URL)) return Fail(TokenInClearError(d.URL));

  // Parameters already in the descriptor's URL are kept, except that one with the same name as the
  // path or token parameter is replaced. The path sent is the cleaned one, the same string that
  // was compared with the prefix.
  url::Values query = url::ParseQuery(u->raw_query);
  query[d.PathQueryParam.empty() ? "path" : d.PathQueryParam] = {requested};
  // The token travels either in the header or in the query, not both. A header name that is blank
  // after trimming selects the query.
  bool in_header = !str::TrimSpace(d.TokenHeaderName).empty();
  if (!in_header) query[d.TokenQueryParam.empty() ? "token" : d.TokenQueryParam] = {token};
  u->raw_query = url::EncodeQuery(query);
  u->force_query = false;

  http::Request req = RequestFor("GET", url::String(*u));
  if (in_header) req.headers.emplace_back(d.TokenHeaderName, FormatRecoveryTokenHeader(d.TokenHeaderFormat, token));
  return req;
}

RecoveryDownloadProvider::RecoveryDownloadProvider(std::string server, std::string tok,
                                                   std::optional<AuthenticatedDownloadDescriptor> d,
                                                   bool allow_insecure_http)
    : server_url_(std::move(server)),
      token_(std::move(tok)),
      allow_insecure_http_(allow_insecure_http),
      descriptor_(std::move(d)) {}

// Upload, List and Delete belong to the provider interface, but this provider only downloads, so
// they fail without contacting the server.
Error RecoveryDownloadProvider::Upload(const Context&, const std::string&, const std::string&) {
  return Error::New("bmr: upload is not supported for authenticated recovery downloads");
}
Result<std::vector<std::string>> RecoveryDownloadProvider::List(const Context&, const std::string&) {
  return Fail("bmr: list is not supported for authenticated recovery downloads");
}
Error RecoveryDownloadProvider::Delete(const Context&, const std::string&) {
  return Error::New("bmr: delete is not supported for authenticated recovery downloads");
}

// Returns a copy made under the shared lock, so a request can be built from it while another
// thread stores a fresh descriptor. A missing descriptor is reported here, at download time, not
// by the constructor.
Result<AuthenticatedDownloadDescriptor> RecoveryDownloadProvider::CurrentDescriptor() const {
  std::shared_lock lock(mu_);
  if (!descriptor_) return Fail("bmr: missing download descriptor");
  if (descriptor_->URL.empty()) return Fail("bmr: download descriptor url is required");
  if (descriptor_->PathPrefix.empty()) return Fail("bmr: download descriptor path prefix is required");
  return *descriptor_;
}

// The status is filled in only when the server answered with a refusal or error. Local and
// connection failures carry just the error.
RecoveryDownloadProvider::Attempt RecoveryDownloadProvider::DownloadOnce(const Context& ctx, const std::string& remote,
                                                                         const std::string& local) {
  auto d = CurrentDescriptor();
  if (!d) return {d.error()};
  auto built = BuildDownloadRequest(*d, server_url_, token_, remote, allow_insecure_http_);
  if (!built) return {built.error()};
  if (Error e = http::CheckRequest(*built); !e.ok()) return {Error::Wrap("bmr: create download request", e)};
  // The exchange lets the warning through once per provider, even with several downloads running
  // at the same time.
  if (SendsTokenInClear(d->URL) && !warned_insecure_.exchange(true))
    log::Warn("bmr: recovery token sent in clear over plain http", "url", ClearURLForLog(d->URL));

  // The body goes to a file beside the target, renamed over it once complete;
  // the temporary is removed on every other path. Each attempt starts the
  // file afresh: a transfer cut off part-way leaves nothing of itself behind.
  std::unique_ptr<storage::ReplacementFile> out;
  // Keeps a local file failure apart from a network one, as both end the request early.
  Error file_err;
  // The retry callback hands out copies of this request, but its callbacks refer to the same out
  // and file_err, so all tries share them.
  http::Request req = *built;
  req.max_collected = kMaxErrorBody;
  // Runs for each response, so a retry drops the earlier temporary before making a new one. For an
  // error answer no file is made, and the sink relies on that: it writes through out without
  // checking it.
  req.on_headers = [&](const http::Response& resp) -> Error {
    out.reset();
    if (!resp.ok()) return {};
    auto made = storage::ReplacementFile::Create(local);
    if (!made) return file_err = Error::Wrap("bmr: create local destination file", made.error());
    out = std::move(*made);
    return {};
  };
  req.sink = [&](const char* data, size_t n) -> Error {
    if (auto e = out->Write(data, n); !e.ok()) file_err = Error::Wrap("bmr: write downloaded file", e);
    return file_err;
  };
  auto cleanup = [&] { out.reset(); };

  // Dropped connections and busy answers are repeated as the storage
  // providers repeat them; refusals (401, 403) are not, and a failed local
  // write ends the download at once.
  auto [bounded, cancel] = WithTimeout(ctx, kDownloadTimeout);
  http::Client client;
  auto resp = http::DoWithRetry(client, bounded, http::RetryPolicy::Default(),
                                [&](int) -> Result<http::Request> { return req; });
  cancel();
  // Looked at before the response, so the caller is told of the full disk or missing folder, not
  // of the aborted transfer it caused.
  if (!file_err.ok()) {
    cleanup();
    return {file_err};
  }
  if (!resp) {
    cleanup();
    return {Error::Wrap("bmr: download request failed", resp.error())};
  }
  if (!resp->ok()) {
    std::string text = ServerErrorText(resp->body);
    std::string msg = "bmr: download failed with status " + std::to_string(resp->status);
    Error err = Error::New(text.empty() ? msg : msg + ": " + text);
    // A 404 is marked as a missing object so that callers can tell it from other failures. The
    // status goes back to Download, which decides from it whether to authenticate again.
    return {resp->status == 404 ? storage::ObjectNotFound(err) : err, resp->status};
  }
  if (!out) return {Error::New("bmr: create local destination file: the response came without headers")};
  // Closing comes before the commit so that a late write error is noticed while the existing
  // target is still in place.
  if (auto e = out->Close(); !e.ok()) {
    cleanup();
    return {Error::Wrap("bmr: close downloaded file", e)};
  }
  if (auto e = out->Commit(); !e.ok()) {
    cleanup();
    return {Error::Wrap("bmr: write downloaded file", e)};
  }
  return {};
}

Error RecoveryDownloadProvider::Download(const Context& ctx, const std::string& remote, const std::string& local) {
  if (str::TrimSpace(remote).empty()) return Error::New("bmr: remote path is required");
  if (str::TrimSpace(local).empty()) return Error::New("bmr: local destination path is required");
  std::error_code ec;
  std::filesystem::create_directories(fs::FsPath(path::Native::Dir(local)), ec);
  if (ec) return Error::New("bmr: create destination directory: " + ec.message());

  Attempt first = DownloadOnce(ctx, remote, local);
  // Only a status accepted by ShouldRefresh leads to a new session; other errors are returned as
  // they are.
  if (first.err.ok() || !ShouldRefresh(first.status)) return first.err;
  auto fresh = AuthenticateRecoverySessionContext(ctx, server_url_, token_);
  if (!fresh)
    return Error::WithCause(first.err.Message() + "; re-authenticate failed: " + fresh.error().Message(), first.err);
  if (!fresh->Download) return Error::New("bmr: refreshed bootstrap missing download descriptor");
  {
    // The block ends before the second try on purpose: DownloadOnce takes mu_ again to read the
    // descriptor, and would deadlock if this thread still held it.
    std::unique_lock lock(mu_);
    descriptor_ = fresh->Download;
  }
  // The second result is final, even if the server refuses again, so one call authenticates at
  // most once.
  return DownloadOnce(ctx, remote, local).err;
}

}  // namespace kb::bmr
