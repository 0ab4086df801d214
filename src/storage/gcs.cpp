/*
 * Stores, fetches, lists and deletes objects over the JSON interface of Google Cloud Storage. Each
 * operation gets the shared Client from ReadyClient, which builds it on first use, and sends its
 * requests through it; the Client adds the token and its Do retries transient faults. Upload picks
 * one multipart request for a file of up to chunk_size bytes and a resumable session beyond that.
 * Refused puts the service's own message into an error, and the operations wrap it with their own
 * text.
 */
#include "storage/gcs.h"

#include <cstdio>

#include "core/crypto/crypto.h"
#include "core/log.h"
#include "core/net/http.h"
#include "core/net/http_retry.h"
#include "core/os/system.h"
#include "core/path.h"
#include "core/text/json_record.h"
#include "storage/gcs_auth.h"
#include "storage/object_http.h"

namespace kb::storage {

struct GCSProvider::Client {
  std::string base;  // scheme and host, no trailing "/"
  http::Client http;
  std::unique_ptr<gcs::TokenSource> tokens;  // none: anonymous (emulator)

  // Sends `req` with a bearer token, again while the fault is transient (the
  // body reopened by `body` when set).
  Result<http::Response> Do(const Context& ctx, const http::Request& req, const http::BodyOpener& body = {}) {
    // Authorized is passed as a builder, so another attempt can ask the token source again instead
    // of repeating a token that may have expired meanwhile.
    return http::DoWithRetry(http, ctx, http::RetryPolicy::Default(), [&](int) { return Authorized(ctx, req, body); });
  }
  // One attempt of `req`, unretried.
  Result<http::Response> DoOnce(const Context& ctx, const http::Request& req, const http::BodyOpener& body = {}) {
    auto r = Authorized(ctx, req, body);
    if (!r) return Fail(r.error());
    return http.Do(ctx, *r);
  }
  // Works on a copy, so repeated attempts do not pile up Authorization headers on `req`. The
  // copy's body_open is replaced even by an empty `body`: callers have to pass the opener here
  // rather than set it in the request.
  Result<http::Request> Authorized(const Context& ctx, const http::Request& req, const http::BodyOpener& body) {
    http::Request out = req;
    out.body_open = body;
    if (tokens) {
      auto tok = tokens->Token(ctx);
      if (!tok) return Fail(tok.error());
      out.headers.emplace_back("Authorization", "Bearer " + *tok);
    }
    return out;
  }
  std::string Object(const std::string& bucket, const std::string& name) const {
    return base + "/storage/v1/b/" + http::Escape(bucket) + "/o/" + http::Escape(name);
  }
};

namespace {

struct ErrorBody {
  struct Inner {
    int code = 0;
    std::string message;
    static constexpr auto Fields() {
      return std::make_tuple(json::F("code", &Inner::code), json::F("message", &Inner::message));
    }
  } error;
  static constexpr auto Fields() { return std::make_tuple(json::F("error", &ErrorBody::error)); }
};

// A body that is not the expected JSON, say a proxy's HTML page, leaves the detail empty, and the
// status alone has to tell the cause.
Error Refused(const http::Request& req, const http::Response& resp) {
  ErrorBody b;
  std::string detail;
  if (json::Decode(resp.body, b).ok()) detail = b.error.message;
  return StatusError(req, resp.status, detail);
}

struct ObjectName {
  std::string name;
  static constexpr auto Fields() { return std::make_tuple(json::F("name", &ObjectName::name)); }
};

struct ObjectPage {
  std::vector<ObjectName> items;
  std::string nextPageToken;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("items", &ObjectPage::items), json::F("nextPageToken", &ObjectPage::nextPageToken));
  }
};

std::string ServiceBase() {
  std::string host = sys::GetEnv("STORAGE_EMULATOR_HOST");
  if (host.empty()) return "https://storage.googleapis.com";
  if (host.find("://") == std::string::npos) host = "http://" + host;
  while (host.ends_with('/')) host.pop_back();
  return host;
}

// The bytes a resumable session holds, from the "Range: bytes=0-N" of its 308 answer (none: 0).
int64_t PersistedBytes(const http::Response& resp) {
  // N is the last byte held, not a count: "bytes=0-524287" means 524288 bytes. Without the header
  // the scan matches nothing and the answer is 0.
  std::string range = resp.Header("Range");
  long long last = -1;
  if (std::sscanf(range.c_str(), "bytes=0-%lld", &last) != 1) return 0;
  return last + 1;
}

// The object's metadata as the first part of a multipart upload.
std::string MetadataJSON(const std::string& name) { return json::Encode(ObjectName{name}); }

}  // namespace

GCSProvider::GCSProvider(std::string bucket_name, std::string credentials_json)
    : bucket_name(std::move(bucket_name)), credentials_json(std::move(credentials_json)) {}

GCSProvider::~GCSProvider() = default;

// The lock is held while the client is built, so concurrent first calls wait and share one. A
// failure stores nothing, and the next call tries again.
Result<std::shared_ptr<GCSProvider::Client>> GCSProvider::ReadyClient() {
  std::lock_guard lock(client_mu_);
  if (client_) return client_;
  auto c = std::make_shared<Client>();
  c->base = ServiceBase();
  auto tokens = credentials_json.empty()
                    ? gcs::DefaultTokenSource(c->http, !sys::GetEnv("STORAGE_EMULATOR_HOST").empty())
                    : gcs::ServiceAccountTokenSource(c->http, credentials_json);
  if (!tokens) return Fail(Error::Wrap("failed to create gcs client", tokens.error()));
  c->tokens = *std::move(tokens);
  client_ = std::move(c);
  return client_;
}

Error GCSProvider::Upload(const Context& ctx, const std::string& local_path, const std::string& key) {
  if (local_path.empty()) return Error::New("local source path is required");
  if (key.empty()) return Error::New("remote path is required");
  log::Info("uploading file to gcs", "bucket", bucket_name, "object", key);
  auto c = ReadyClient();
  if (!c) return c.error();
  auto src = OpenUploadSource(local_path);
  if (!src) return src.error();
  const std::string upload_base = (*c)->base + "/upload/storage/v1/b/" + http::Escape(bucket_name) + "/o";

  // An empty file comes this way as well, and it has to: with size 0 the loop of UploadResumable
  // would send no chunk and so commit no object.
  if (src->size <= chunk_size) {
    // One multipart request: the metadata part, then the content streamed from the file.
    std::string boundary = "kb-" + crypto::RandomHex(12);
    std::string head = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                       MetadataJSON(key) + "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string tail = "\r\n--" + boundary + "--\r\n";
    http::Request req{.method = "POST", .url = upload_base + "?uploadType=multipart"};
    req.headers.emplace_back("Content-Type", "multipart/related; boundary=" + boundary);
    // Opens the body anew for an attempt, with its own file source and its own count, so a retry
    // starts again at the first byte of head. head and tail are held by reference, so they have to
    // outlive the call of Do below.
    auto body = [&head, &tail, &local_path, n = src->size]() -> http::BodySource {
      auto file_body = FileSectionBody(local_path, 0, n);
      auto sent = std::make_shared<size_t>(0);  // bytes of head and tail given out
      // Gives out head, file and tail in turn, at most one of them per read: with a head of 200
      // bytes and a buffer of 150 the reads give 150, then 50, and the next one starts on the
      // file.
      return [&head, &tail, file_body, sent](char* buf, size_t n) -> Result<size_t> {
        if (*sent < head.size()) {
          size_t k = std::min(n, head.size() - *sent);
          std::copy_n(head.data() + *sent, k, buf);
          *sent += k;
          return k;
        }
        auto got = file_body(buf, n);
        if (!got || *got > 0) return got;
        // `sent` stands still during the file, so what exceeds the head is the progress within the
        // tail. At its end k is 0, which closes the body.
        size_t off = *sent - head.size();
        size_t k = std::min(n, tail.size() - off);
        std::copy_n(tail.data() + off, k, buf);
        *sent += k;
        return k;
      };
    };
    req.body_size = static_cast<int64_t>(head.size() + tail.size()) + src->size;
    if (auto e = Answered((*c)->Do(ctx, req, body), req, 0, Refused); !e.ok())
      return Error::Wrap("failed to finalize gcs upload", e);
    return Error();
  }
  return UploadResumable(ctx, **c, upload_base, local_path, key, src->size);
}

// A resumable session: chunks in order, the last one commits the object. A
// chunk that fails in a transient way is not simply sent again: the service is
// asked how much it holds, and the upload goes on from there.
Error GCSProvider::UploadResumable(const Context& ctx, Client& c, const std::string& upload_base,
                                   const std::string& local_path, const std::string& key, int64_t size) {
  http::Request start{.method = "POST", .url = upload_base + "?uploadType=resumable"};
  start.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
  start.headers.emplace_back("X-Upload-Content-Length", std::to_string(size));
  start.body = MetadataJSON(key);
  auto resp = c.Do(ctx, start);
  if (auto e = Answered(resp, start, 0, Refused); !e.ok()) return Error::Wrap("failed to upload file to gcs", e);
  std::string session = resp->Header("Location");
  if (session.empty()) return Error::New("failed to upload file to gcs: the service gave no upload session");
  // Whatever stops the upload early ends the session, so nothing half-written remains.
  auto abandon = [&](Error e, bool last) {
    // The answer is dropped, so the caller sees the error that stopped the upload and not one from
    // this clean-up.
    http::Request del{.method = "DELETE", .url = session};
    // Not the upload's context: the session must end even when that was cancelled.
    (void)c.DoOnce(Context::Background(), del);
    return Error::Wrap(last ? "failed to finalize gcs upload" : "failed to upload file to gcs", e);
  };
  const auto policy = http::RetryPolicy::Default();
  int failures = 0;  // of the chunk at `off`
  for (int64_t off = 0; off < size;) {
    // The range names its last byte: 20 bytes in chunks of 8 go as 0-7/20, 8-15/20 and 16-19/20.
    // `last` only picks the error text; the service commits by itself once it holds the total.
    int64_t n = std::min(chunk_size, size - off);
    bool last = off + n == size;
    http::Request put{.method = "PUT", .url = session};
    put.headers.emplace_back("Content-Range", "bytes " + std::to_string(off) + "-" + std::to_string(off + n - 1) + "/" +
                                                  std::to_string(size));
    put.body_size = n;
    auto sent = c.DoOnce(ctx, put, [&local_path, off, n] { return FileSectionBody(local_path, off, n); });
    std::string reason;
    if (sent && (sent->ok() || sent->status == 308)) {
      if (sent->ok()) return Error();  // the object is committed
      // Every chunk but the last is answered "308 Resume Incomplete" with what the service holds.
      auto held = PersistedBytes(*sent);
      // The service may keep part of a chunk: with 8 bytes sent from offset 8 and 12 held in all,
      // the next chunk starts at 12. No progress ends the upload, or the loop could send the same
      // range for ever.
      if (held <= off)
        return abandon(Error::New("the service kept nothing of the chunk at " + std::to_string(off)), last);
      off = held;
      failures = 0;
      continue;
    }
    // An empty reason means no further attempt. A stopped context leaves it empty even for a
    // transient transport error.
    if (!sent) {
      if (http::IsTransientError(sent.error()) && !ctx.Done()) reason = sent.error().Message();
    } else {
      reason = http::TransientStatus(*sent);
    }
    Error err = sent ? Refused(put, *sent) : sent.error();
    if (!reason.empty()) http::CountFault(sent ? reason : http::TransportFaultKind(sent.error()));
    ++failures;
    // With a max_attempts of 3, the third failure gives up. Only a 308 answer to a chunk that
    // moves `off` forward clears the count; the status query below does not.
    if (reason.empty() || failures >= policy.max_attempts) return abandon(http::AfterAttempts(err, failures), last);
    // failures + 1 numbers the attempt to come: 2 after the first failure. The session's query
    // part is cut from the text because it carries the id of the upload.
    if (auto e = http::WaitToRetry(ctx, policy, "PUT " + session.substr(0, session.find('?')), failures + 1, reason,
                                   sent ? http::RetryAfter(*sent) : std::chrono::milliseconds(-1));
        !e.ok())
      return abandon(e, last);
    // Where to go on from: the service's own count of the bytes it holds.
    http::Request query{
        .method = "PUT", .url = session, .headers = {{"Content-Range", "bytes */" + std::to_string(size)}}};
    // Goes through Do with its retries, unlike a chunk: it has no body and changes nothing, so the
    // same request stays right when repeated.
    auto status = c.Do(ctx, query);
    if (status && status->ok()) return Error();  // the failed answer was lost, the object is there
    if (!status || status->status != 308) return abandon(Answered(status, query, 308, Refused), last);
    off = PersistedBytes(*status);
  }
  return Error();
}

Error GCSProvider::Download(const Context& ctx, const std::string& key, const std::string& local_path) {
  if (key.empty()) return Error::New("remote path is required");
  if (local_path.empty()) return Error::New("local destination path is required");
  log::Info("downloading file from gcs", "bucket", bucket_name, "object", key);
  auto c = ReadyClient();
  if (!c) return c.error();
  if (auto e = MkdirAll(path::Native::Dir(local_path)); !e.ok())
    return Error::Wrap("failed to create destination directory", e);
  DeferredDownload dl(local_path);
  http::Request req{.method = "GET", .url = (*c)->Object(bucket_name, key) + "?alt=media"};
  dl.Attach(req);
  auto resp = (*c)->Do(ctx, req);
  // The order of the checks picks the cause: a local file that could not be made, then an answer
  // that brought no content, then a transfer broken off midway. Commit runs only past all three,
  // so a partial download is not put in place.
  if (!dl.CreateError().ok()) return dl.CreateError();
  if (!dl.Started()) {  // no object to read
    return Error::Wrap("failed to create gcs reader", resp ? Refused(req, *resp) : resp.error());
  }
  if (!resp) return Error::Wrap("failed to download file from gcs", resp.error());
  return dl.Commit();
}

Result<std::vector<std::string>> GCSProvider::List(const Context& ctx, const std::string& prefix) {
  auto c = ReadyClient();
  if (!c) return Fail(c.error());
  std::vector<std::string> names;
  std::string token;
  do {
    std::string u = (*c)->base + "/storage/v1/b/" + http::Escape(bucket_name) + "/o?prefix=" + http::Escape(prefix);
    if (!token.empty()) u += "&pageToken=" + http::Escape(token);
    if (list_page_size > 0) u += "&maxResults=" + std::to_string(list_page_size);
    http::Request req{.method = "GET", .url = u};
    auto resp = (*c)->Do(ctx, req);
    ObjectPage page;
    Error err = Answered(resp, req, 0, Refused);
    if (err.ok()) err = json::Decode(resp->body, page);
    // A fault on a later page discards the names gathered so far: callers get the full list or an
    // error, not a part that looks complete.
    if (!err.ok()) return Fail(Error::Wrap("failed to list gcs objects", err));
    for (auto& o : page.items) names.push_back(std::move(o.name));
    token = std::move(page.nextPageToken);
  } while (!token.empty());
  return names;
}

Error GCSProvider::Delete(const Context& ctx, const std::string& key) {
  if (key.empty()) return Error::New("remote path is required");
  log::Info("deleting object from gcs", "bucket", bucket_name, "object", key);
  auto c = ReadyClient();
  if (!c) return c.error();
  http::Request req{.method = "DELETE", .url = (*c)->Object(bucket_name, key)};
  auto resp = (*c)->Do(ctx, req);
  // Not found on a repeated request: the first one deleted it and its answer was lost.
  if (resp && resp->status == 404 && resp->attempts > 1) return Error();
  // A 404 to the first attempt ends up here, so a key that was not there is reported as an error.
  Error err = Answered(resp, req, 0, Refused);
  if (!err.ok()) return Error::Wrap("failed to delete gcs object", err);
  return Error();
}

}  // namespace kb::storage
