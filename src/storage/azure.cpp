/*
 * Uploads, downloads, lists and deletes the blobs of one container through signed HTTP requests.
 * The operations take the shared client from ReadyClient, build a URL from its base, the container
 * and the key, and send it through Client::Do, which signs and retries. Answered then compares the
 * status with the expected one and uses Refused to word a refusal. Upload chooses between one PUT
 * and UploadBlocks by file size, while the three download methods differ only in where Stream
 * delivers the bytes.
 */
#include "storage/azure.h"

#include <algorithm>
#include <cstdio>

#include "core/log.h"
#include "core/net/http.h"
#include "core/net/http_retry.h"
#include "core/net/url.h"
#include "core/path.h"
#include "core/text/base64.h"
#include "core/text/strings.h"
#include "core/text/xml.h"
#include "storage/azure_auth.h"
#include "storage/object_http.h"
#include "storage/ranged_download.h"

namespace kb::storage {

// Holds what requests share once the settings have been checked: the credential, the base URL and
// the HTTP client. Callers keep it by shared_ptr, so they use it after ReadyClient has released
// its lock.
struct AzureProvider::Client {
  Client(azure::SharedKeyCredential c, std::string b) : cred(std::move(c)), base(std::move(b)) {}
  azure::SharedKeyCredential cred;
  std::string base;  // service URL without a trailing "/"
  http::Client http;

  // Signs and sends `req`, again while the fault is transient (signed afresh,
  // the body reopened by `body` when set).
  Result<http::Response> Do(const Context& ctx, const http::Request& req, int64_t content_length,
                            const http::BodyOpener& body = {}) {
    return http::DoWithRetry(
        http, ctx, http::RetryPolicy::Default(),
        [&](int) -> Result<http::Request> {
          // Signing appends headers, so each attempt starts from a copy of the unsigned request.
          // Signing `req` itself would pile up a second date and Authorization header on a retry.
          http::Request signed_req = req;
          // An empty opener leaves the content to `req.body`, as the block list needs.
          signed_req.body_open = body;
          if (auto e = cred.Sign(signed_req, content_length); !e.ok()) return Fail(e);
          return signed_req;
        },
        TransientAnswer);
  }

  // The transient statuses, and the service's "ServerBusy" and "OperationTimedOut" whatever their status.
  static std::string TransientAnswer(const http::Response& resp) {
    // The header is looked at first. The body is searched only when the answer is a failure, so
    // the content of a successful answer is never read as an error document.
    std::string code = resp.Header("x-ms-error-code");
    if (code.empty() && !resp.ok()) code = xml::FirstText(resp.body, "Code").value_or("");
    if (code == "ServerBusy" || code == "OperationTimedOut") return code;
    return http::TransientStatus(resp);
  }
};

namespace {

// "<Code>: <first line of Message>" from an error body; the detail element
// that echoes the string signed is never taken.
std::string ErrorDetail(const http::Response& resp) {
  // The code in the body wins, and the header fills in when the body has no Code element.
  std::string code = xml::FirstText(resp.body, "Code").value_or(resp.Header("x-ms-error-code"));
  std::string msg = xml::FirstText(resp.body, "Message").value_or("");
  msg = msg.substr(0, msg.find('\n'));
  if (code.empty()) return msg;
  return msg.empty() ? code : code + ": " + msg;
}

Error Refused(const http::Request& req, const http::Response& resp) {
  return StatusError(req, resp.status, ErrorDetail(resp));
}

}  // namespace

AzureProvider::AzureProvider(std::string container_name, std::string account_name, std::string account_key,
                             std::string service_url)
    : container_name(std::move(container_name)),
      account_name(std::move(account_name)),
      account_key(std::move(account_key)),
      service_url(std::move(service_url)) {}

AzureProvider::~AzureProvider() = default;

// Makes the client on first use and returns the same one afterwards. A failure stores nothing, so
// the next call tries again. Once it has succeeded, later changes to the account name, key or
// service URL have no effect, whereas container_name is read anew for each request.
Result<std::shared_ptr<AzureProvider::Client>> AzureProvider::ReadyClient() {
  std::lock_guard lock(client_mu_);
  if (client_) return client_;
  auto cred = azure::SharedKeyCredential::Make(account_name, account_key);
  if (!cred) return Fail(Error::Wrap("failed to create azure shared key credential", cred.error()));
  std::string base = service_url.empty() ? "https://" + account_name + ".blob.core.windows.net" : service_url;
  auto u = url::Parse(base);
  if (!u) return Fail(Error::Wrap("failed to create azure blob client", u.error()));
  // A URL can parse and still be unusable here, such as one with an ftp scheme or no host.
  // Refusing it now gives a clear message before any request is made.
  if ((u->scheme != "https" && u->scheme != "http") || u->host.empty()) {
    return Fail(Error::Wrap("failed to create azure blob client",
                            Error::New("service URL " + str::Quote(base) + " is not an http or https URL")));
  }
  while (base.ends_with('/')) base.pop_back();
  // Request URLs add their own "/" after the base, which is why trailing ones were removed first.
  client_ = std::make_shared<Client>(*std::move(cred), std::move(base));
  return client_;
}

Error AzureProvider::Upload(const Context& ctx, const std::string& local_path, const std::string& key) {
  if (local_path.empty()) return Error::New("local source path is required");
  if (key.empty()) return Error::New("remote path is required");
  log::Info("uploading file to azure blob storage", "container", container_name, "blob", key);
  auto c = ReadyClient();
  if (!c) return c.error();
  // Opened before anything is sent, so an unreadable file fails early; its size also decides the
  // upload path.
  auto src = OpenUploadSource(local_path);
  if (!src) return src.error();
  std::string blob_url = (*c)->base + "/" + http::Escape(container_name) + "/" + http::Escape(key, true);
  Error err;
  // The limit itself still goes in one request. With a limit of 1000, a file of 1000 bytes is one
  // PUT and one of 1001 bytes goes up in blocks. An empty file also takes this branch and needs no
  // block list.
  if (src->size <= single_upload_limit) {
    http::Request req{.method = "PUT", .url = blob_url};
    req.headers.emplace_back("x-ms-blob-type", "BlockBlob");
    req.body_size = src->size;
    // Each call opens the file section from byte 0 again, so a retry resends the whole body. The
    // path is captured by reference, which holds because Do returns before `local_path` goes away.
    auto body = [&local_path, n = src->size] { return FileSectionBody(local_path, 0, n); };
    err = Answered((*c)->Do(ctx, req, src->size, body), req, 201, Refused);
  } else {
    err = UploadBlocks(ctx, **c, blob_url, local_path, src->size);
  }
  if (!err.ok()) return Error::Wrap("failed to upload file to azure", err);
  return Error();
}

// Blocks are staged one after another (each retried alone) and committed by
// one block list; a failure before the commit leaves no blob (staged blocks
// expire unused).
Error AzureProvider::UploadBlocks(const Context& ctx, Client& c, const std::string& blob_url,
                                  const std::string& local_path, int64_t size) {
  std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  int64_t left = size;
  // `left` counts down and the offset follows from it. For 1001 bytes in blocks of 300 the offsets
  // are 0, 300, 600 and 900, and the last block has 101 bytes.
  for (int i = 0; left > 0; ++i) {
    int64_t n = std::min(left, block_size);
    int64_t off = size - left;
    char id[32];
    // Nine digits keep the length constant up to index 999,999,999: 15 characters, which become 20
    // in base64 without padding.
    std::snprintf(id, sizeof id, "block-%09d", i);  // ids of one blob must have equal lengths
    std::string block_id = base64::Encode(id);
    // The id is escaped for the query only. The block list below carries the plain base64 text,
    // and both must name the same block.
    http::Request req{.method = "PUT", .url = blob_url + "?comp=block&blockid=" + http::Escape(block_id)};
    req.body_size = n;
    auto body = [&local_path, off, n] { return FileSectionBody(local_path, off, n); };
    if (auto e = Answered(c.Do(ctx, req, n, body), req, 201, Refused); !e.ok()) return e;
    // The order of the entries is the order of the bytes in the blob. Ids repeat between uploads
    // of one key, and "Latest" prefers the block just staged over a committed one with the same
    // id.
    list += "<Latest>" + block_id + "</Latest>";
    left -= n;
  }
  list += "</BlockList>";
  http::Request req{.method = "PUT", .url = blob_url + "?comp=blocklist"};
  req.body = std::move(list);
  // The length is read after the list has moved into the request, so it matches the body that is
  // sent and signed.
  return Answered(c.Do(ctx, req, static_cast<int64_t>(req.body.size())), req, 201, Refused);
}

Error AzureProvider::Stream(const Context& ctx, const std::string& key, const std::function<Error()>& on_found,
                            const ContentSink& sink, const FileRanges* file) {
  auto c = ReadyClient();
  if (!c) return c.error();
  const std::string blob_url = (*c)->base + "/" + http::Escape(container_name) + "/" + http::Escape(key, true);
  auto get = [&](const Context& get_ctx, const ObjectRange& range, const http::Request& hooks) {
    // The copy keeps whatever the caller set in `hooks`; only the method, URL and range headers
    // are added.
    http::Request req = hooks;
    req.method = "GET";
    req.url = blob_url;
    // A negative count means the whole blob, so no range header is sent.
    if (range.n >= 0) req.headers.emplace_back("x-ms-range", RangeSpec(range.offset, range.n));
    // Ties the range to one state of the blob: if it has been overwritten meanwhile, the service
    // refuses instead of returning bytes of another version.
    if (!range.if_match.empty()) req.headers.emplace_back("If-Match", range.if_match);
    // No single status is named, since a whole blob is answered with 200 and a range with 206.
    return Answered((*c)->Do(get_ctx, req, 0), req, 0, Refused);
  };
  // The budget belongs to the provider, so downloads running at the same time draw on the same
  // one.
  StreamOptions opts{.part = downloadPartSize, .concurrency = downloadConcurrency, .budget = &range_budget_};
  return StreamObject(ctx, opts, get, on_found, sink, file);
}

Error AzureProvider::DownloadTo(const Context& ctx, const std::string& key, const ContentSink& sink) {
  if (key.empty()) return Error::New("remote path is required");
  // No file is passed and nothing has to be prepared when the blob is found, so the sink is the
  // only destination.
  if (auto e = Stream(ctx, key, nullptr, sink); !e.ok()) return Error::Wrap("failed to download file from azure", e);
  return Error();
}

Error AzureProvider::DownloadInto(const Context& ctx, const std::string& key, ReplacementFile& out,
                                  const ContentSink& check) {
  if (key.empty()) return Error::New("remote path is required");
  return StreamInto(out, check, "failed to download file from azure",
                    [&](const auto& on_found, const auto& sink, const FileRanges* file) {
                      return Stream(ctx, key, on_found, sink, file);
                    });
}

Error AzureProvider::Download(const Context& ctx, const std::string& key, const std::string& local_path) {
  if (key.empty()) return Error::New("remote path is required");
  if (local_path.empty()) return Error::New("local destination path is required");
  log::Info("downloading file from azure blob storage", "container", container_name, "blob", key);
  return StreamToFile(local_path, "failed to download file from azure",
                      [&](const auto& on_found, const auto& sink, const FileRanges* file) {
                        return Stream(ctx, key, on_found, sink, file);
                      });
}

Result<std::vector<std::string>> AzureProvider::List(const Context& ctx, const std::string& prefix) {
  auto c = ReadyClient();
  if (!c) return Fail(c.error());
  std::vector<std::string> names;
  std::string marker;
  // The first request carries no marker; each later one repeats the page's NextMarker. Only an
  // empty marker ends the loop, because a page may hold no names and still have a successor.
  do {
    std::string u = (*c)->base + "/" + http::Escape(container_name) + "?restype=container&comp=list";
    if (!prefix.empty()) u += "&prefix=" + http::Escape(prefix);
    if (!marker.empty()) u += "&marker=" + http::Escape(marker);
    if (list_page_size > 0) u += "&maxresults=" + std::to_string(list_page_size);
    http::Request req{.method = "GET", .url = u};
    auto resp = (*c)->Do(ctx, req, 0);
    Error err = Answered(resp, req, 200, Refused);
    // A failure on a later page drops the names gathered so far, so a caller never takes a partial
    // list for a complete one.
    if (!err.ok()) return Fail(Error::Wrap("failed to list azure blobs", err));
    for (auto& e : xml::FindAll(resp->body, "Name")) {
      if (e.Attr("Encoded") == "true") {  // names with characters XML cannot carry come percent-encoded
        auto dec = url::PathUnescape(e.text);
        if (!dec) return Fail(Error::Wrap("failed to list azure blobs", dec.error()));
        e.text = std::move(*dec);
      }
      names.push_back(std::move(e.text));
    }
    marker = xml::FirstText(resp->body, "NextMarker").value_or("");
  } while (!marker.empty());
  return names;
}

Error AzureProvider::Delete(const Context& ctx, const std::string& key) {
  if (key.empty()) return Error::New("remote path is required");
  log::Info("deleting blob from azure blob storage", "container", container_name, "blob", key);
  auto c = ReadyClient();
  if (!c) return c.error();
  http::Request req{.method = "DELETE",
                    .url = (*c)->base + "/" + http::Escape(container_name) + "/" + http::Escape(key, true)};
  auto resp = (*c)->Do(ctx, req, 0);
  // Not found on a repeated request: the first one deleted it and its answer was lost.
  if (resp && resp->status == 404 && resp->attempts > 1) return Error();
  // A 404 to the first attempt arrives here and is reported as an error.
  Error err = Answered(resp, req, 202, Refused);
  if (!err.ok()) return Error::Wrap("failed to delete azure blob", err);
  return Error();
}

}  // namespace kb::storage
