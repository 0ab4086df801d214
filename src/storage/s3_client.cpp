/*
 * Turns each object-store operation into an HTTP request, signs it and reads the answer. The
 * public calls build their address from ObjectURL or BucketURL and hand the request to Send, which
 * fetches credentials, signs and retries, and turns a non-2xx answer into an error. Replies are
 * read by picking XML elements or headers by name. A multipart upload runs from
 * CreateMultipartUpload through UploadPart to CompleteMultipartUpload or AbortMultipartUpload. The
 * client remembers nothing about it, so the caller carries the upload id and the part ETags from
 * call to call.
 */
#include "storage/s3_client.h"

#include "core/crypto/crypto.h"
#include "core/net/url.h"
#include "core/text/strings.h"
#include "core/text/xml.h"
#include "storage/provider.h"

namespace kb::storage::s3 {
namespace {

// A stalled connection fails after this long without a byte moving.
constexpr long kStallMs = 120 * 1000;

// Bucket names that can stand in a host name under TLS (no dots, DNS letters only).
bool VirtualHostable(const std::string& bucket) {
  // The length check also guarantees that front() and back() below have a character to read.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    // "my-bucket" passes; "my.bucket" and "MyBucket" do not, and BucketURL then puts them in the
    // path.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  // A DNS label may neither begin nor end with a hyphen.
  return bucket.front() != '-' && bucket.back() != '-';
}

// Without a '?' find gives npos and the whole URL is kept. Cutting the query keeps upload ids and
// continuation tokens out of error texts.
std::string WithoutQuery(const std::string& u) { return u.substr(0, u.find('?')); }

// Any other algorithm adds no header, so the request asks for no particular encryption. The key id
// is sent only with "aws:kms"; with "AES256" it is ignored.
void AddEncryption(http::Headers& h, const Encryption& enc) {
  if (enc.algorithm == "AES256") {
    h.emplace_back("x-amz-server-side-encryption", "AES256");
  } else if (enc.algorithm == "aws:kms") {
    h.emplace_back("x-amz-server-side-encryption", "aws:kms");
    if (!enc.kms_key_id.empty()) h.emplace_back("x-amz-server-side-encryption-aws-kms-key-id", enc.kms_key_id);
  }
}

}  // namespace

// The code and message are optional: an answer to HEAD has no body, so its error stops at the
// status. CompleteMultipartUpload also calls this for a 200 answer that carries an error, hence
// the explicit test for 404 before marking the object as missing.
Error ErrorFromResponse(const http::Request& req, const http::Response& resp) {
  std::string text = req.method + " " + WithoutQuery(req.url) + ": status " + std::to_string(resp.status);
  auto code = xml::FirstText(resp.body, "Code");
  auto message = xml::FirstText(resp.body, "Message");
  if (code && !code->empty()) text += ": " + *code;
  if (message && !message->empty()) text += ": " + *message;
  return resp.status == 404 ? ObjectNotFound(Error::New(text)) : Error::New(text);
}

std::string TransientAnswer(const http::Response& resp) {
  static constexpr std::string_view kCodes[] = {"SlowDown",           "RequestTimeout",      "InternalError",
                                                "ServiceUnavailable", "Throttling",          "ThrottlingException",
                                                "RequestThrottled",   "RequestLimitExceeded"};
  // The body is searched for a code only when the answer failed or reports an error inside a 2xx,
  // so ordinary answers skip the XML look-up.
  if (!resp.ok() || str::Contains(resp.body, "<Error>")) {
    std::string code = xml::FirstText(resp.body, "Code").value_or("");
    for (auto c : kCodes) {
      if (code == c) return code;
    }
  }
  // No listed code matched, so the HTTP status alone decides. A "RequestTimeout" that arrives with
  // status 400 has already been returned above as worth repeating, whatever its status.
  return http::TransientStatus(resp);
}

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)), http_(http::ClientOptions{.stall_ms = kStallMs}) {}

// The region shapes the host only when no endpoint is configured. With an endpoint, path_style_
// keeps its default of true and the region still goes into the signature.
Result<std::unique_ptr<Client>> Client::New(ClientConfig cfg) {
  // The constructor is private, so std::make_unique cannot reach it. The configuration moves in
  // first, which is why the checks below read c->cfg_ and not cfg.
  std::unique_ptr<Client> c(new Client(std::move(cfg)));
  if (c->cfg_.endpoint.empty()) {
    c->base_ = "https://s3." + c->cfg_.region + ".amazonaws.com";
    c->path_style_ = false;
  } else {
    // Parsing serves only to validate; base_ is taken from the configured text, so a port or path
    // in the endpoint is kept.
    auto u = url::Parse(c->cfg_.endpoint);
    if (!u) return Fail(Error::Wrap("invalid s3 endpoint", u.error()));
    if ((u->scheme != "http" && u->scheme != "https") || u->host.empty())
      return Fail("invalid s3 endpoint " + str::Quote(c->cfg_.endpoint) + ": not an http or https URL");
    // Trailing slashes go because BucketURL adds its own "/" before the bucket.
    c->base_ = c->cfg_.endpoint;
    while (!c->base_.empty() && c->base_.back() == '/') c->base_.pop_back();
  }
  // Send dereferences the source without a check, so a client must never exist without one.
  if (!c->cfg_.credentials) return Fail("no credential source");
  return c;
}

// Even on Amazon S3 a bucket that cannot stand in a host name is addressed by path. In the same
// region "backups" becomes the first label of the host, while "my.backups" follows base_ as a path
// segment.
std::string Client::BucketURL(const std::string& bucket) const {
  if (!path_style_ && VirtualHostable(bucket)) return "https://" + bucket + ".s3." + cfg_.region + ".amazonaws.com";
  return base_ + "/" + http::Escape(bucket);
}

std::string Client::ObjectURL(const std::string& bucket, const std::string& key) const {
  return BucketURL(bucket) + "/" + http::Escape(key, true);
}

// `req` stays unsigned and serves as the template for each attempt and for the error text.
// `payload_hash` must describe the body that is sent, or be kUnsignedPayload.
Result<http::Response> Client::Send(const Context& ctx, const http::Request& req, std::string_view payload_hash,
                                    const http::BodyOpener& body) {
  auto build = [&](int) -> Result<http::Request> {
    // Asking the source on each attempt lets a retry pick up credentials that were renewed in the
    // meantime.
    auto creds = cfg_.credentials->Retrieve(ctx);
    if (!creds) return Fail(creds.error());
    // Signing works on a copy, so headers from an earlier attempt do not pile up on the next one.
    http::Request signed_req = req;
    signed_req.body_open = body;
    // The signature covers the time of signing, and S3 refuses one that is too old; a retry after
    // a long wait therefore needs a new one.
    SignV4(signed_req, *creds, cfg_.region, "s3", Time::Now(), payload_hash);
    return signed_req;
  };
  // TransientAnswer judges each answer before the status check below, so a 200 whose body reports
  // "SlowDown" can be repeated too.
  auto resp = http::DoWithRetry(http_, ctx, http::RetryPolicy::Default(), build, TransientAnswer);
  if (!resp) return resp;
  if (!resp->ok()) return Fail(http::AfterAttempts(ErrorFromResponse(req, *resp), resp->attempts));
  return resp;
}

// `body` must yield exactly `size` bytes each time it is opened, since size is announced as the
// body length.
Error Client::PutObject(const Context& ctx, const std::string& bucket, const std::string& key, http::BodyOpener body,
                        int64_t size, const Encryption& enc) {
  http::Request req{.method = "PUT", .url = ObjectURL(bucket, key)};
  AddEncryption(req.headers, enc);
  req.body_size = size;
  // Signing the real hash would mean reading the whole stream once before sending it, so the
  // payload is declared unsigned.
  auto resp = Send(ctx, req, kUnsignedPayload, body);
  return resp ? Error() : resp.error();
}

// `req` is taken by value and its method and URL are overwritten. The caller gets only success or
// failure back; the object's bytes reach it through the sink it put into `req`.
Error Client::GetObject(const Context& ctx, const std::string& bucket, const std::string& key, http::Request req) {
  req.method = "GET";
  req.url = ObjectURL(bucket, key);
  auto resp = Send(ctx, req, crypto::HexEncode(crypto::Sha256Of("")));
  return resp ? Error() : resp.error();
}

// Fetches a single page. To read a whole listing, call again with next_token as `continuation`
// until it comes back empty; a max_keys of 0 leaves the page size to the service.
Result<ListPage> Client::ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                       const std::string& continuation, int max_keys, const std::string& delimiter) {
  std::string query = "list-type=2&prefix=" + http::Escape(prefix);
  if (!continuation.empty()) query += "&continuation-token=" + http::Escape(continuation);
  if (max_keys > 0) query += "&max-keys=" + std::to_string(max_keys);
  if (!delimiter.empty()) query += "&delimiter=" + http::Escape(delimiter);
  auto resp =
      Send(ctx, http::Request{.url = BucketURL(bucket) + "/?" + query}, crypto::HexEncode(crypto::Sha256Of("")));
  if (!resp) return Fail(resp.error());
  ListPage page;
  // Every <Key> of a listing belongs to one object; a common prefix's only
  // text is its <Prefix>.
  for (auto& e : xml::FindAll(resp->body, "Key")) page.keys.push_back(std::move(e.text));
  for (auto& e : xml::FindAll(resp->body, "CommonPrefixes")) page.prefixes.push_back(std::move(e.text));
  // An answer without IsTruncated counts as the last page.
  if (xml::FirstText(resp->body, "IsTruncated").value_or("") == "true") {
    page.next_token = xml::FirstText(resp->body, "NextContinuationToken").value_or("");
    // An empty token means "last page" to the caller, so passing this on would make a partial
    // listing look complete.
    if (page.next_token.empty()) return Fail("list answer is truncated but names no continuation token");
  }
  return page;
}

Error Client::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& key) {
  auto resp = Send(ctx, http::Request{.method = "DELETE", .url = ObjectURL(bucket, key)},
                   crypto::HexEncode(crypto::Sha256Of("")));
  return resp ? Error() : resp.error();
}

// Unlike UploadPart, this does not treat a missing ETag header as an error.
Result<std::string> Client::HeadETag(const Context& ctx, const std::string& bucket, const std::string& key) {
  auto resp = Send(ctx, http::Request{.method = "HEAD", .url = ObjectURL(bucket, key)},
                   crypto::HexEncode(crypto::Sha256Of("")));
  if (!resp) return Fail(resp.error());
  return resp->Header("ETag");
}

// The ETags must be in part order, because the digest runs over their concatenation. Two parts
// give 2 x 16 = 32 bytes to hash and a result ending in "-2". An empty result means the value
// cannot be predicted, not that the object differs.
std::string MultipartETag(const std::vector<std::string>& part_etags) {
  std::string md5s;
  for (const auto& e : part_etags) {
    std::string_view hex = e;
    if (hex.size() >= 2 && hex.front() == '"' && hex.back() == '"') hex = hex.substr(1, hex.size() - 2);
    auto bin = crypto::HexDecode(hex);
    if (!bin || bin->size() != 16) return {};  // not an MD5 (an encrypted object): no way to tell
    md5s += *bin;
  }
  auto d = crypto::Md5Of(md5s);
  return "\"" + crypto::HexEncode(d.data(), d.size()) + "-" + std::to_string(part_etags.size()) + "\"";
}

// Encryption is chosen here for the whole object; UploadPart sends no encryption headers.
Result<std::string> Client::CreateMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                                  const Encryption& enc) {
  http::Request req{.method = "POST", .url = ObjectURL(bucket, key) + "?uploads"};
  AddEncryption(req.headers, enc);
  auto resp = Send(ctx, req, crypto::HexEncode(crypto::Sha256Of("")));
  if (!resp) return Fail(resp.error());
  auto id = xml::FirstText(resp->body, "UploadId");
  // Without an id no part could be sent, and the upload could be neither completed nor aborted.
  if (!id || id->empty()) return Fail("create multipart upload: the answer names no upload id");
  return *id;
}

// Part numbers start at 1. The returned ETag belongs at index part_number - 1 of the list given to
// CompleteMultipartUpload.
Result<std::string> Client::UploadPart(const Context& ctx, const std::string& bucket, const std::string& key,
                                       const std::string& upload_id, int part_number, http::BodyOpener body,
                                       int64_t size) {
  http::Request req{.method = "PUT",
                    .url = ObjectURL(bucket, key) + "?partNumber=" + std::to_string(part_number) +
                           "&uploadId=" + http::Escape(upload_id)};
  req.body_size = size;
  auto resp = Send(ctx, req, kUnsignedPayload, body);
  if (!resp) return Fail(resp.error());
  std::string etag = resp->Header("ETag");
  // Completing the upload needs the ETag of each part, so its absence is reported here, where the
  // part is still known.
  if (etag.empty()) return Fail("upload part " + std::to_string(part_number) + ": the answer has no ETag");
  return etag;
}

// The position in `etags` gives the part number, so the list must be without gaps and in part
// order, whatever order the parts finished in.
Error Client::CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                      const std::string& upload_id, const std::vector<std::string>& etags) {
  std::string body = "<CompleteMultipartUpload>";
  for (size_t i = 0; i < etags.size(); ++i) {
    // Index 1 becomes PartNumber 2. The ETag goes in as UploadPart returned it, quotes included.
    body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  // The hash must be taken before `body` is moved into the request below.
  std::string hash = crypto::HexEncode(crypto::Sha256Of(body));
  http::Request req{.method = "POST",
                    .url = ObjectURL(bucket, key) + "?uploadId=" + http::Escape(upload_id),
                    .headers = {{"Content-Type", "application/xml"}},
                    .body = std::move(body)};
  auto resp = Send(ctx, req, hash);
  if (!resp) return resp.error();
  // S3 may answer 200 and still report a failure in the body.
  if (str::Contains(resp->body, "<Error>")) return http::AfterAttempts(ErrorFromResponse(req, *resp), resp->attempts);
  return Error();
}

// S3 keeps the parts already sent until an upload is completed or aborted, so an upload that is
// given up should end here.
Error Client::AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                   const std::string& upload_id) {
  auto resp = Send(
      ctx, http::Request{.method = "DELETE", .url = ObjectURL(bucket, key) + "?uploadId=" + http::Escape(upload_id)},
      crypto::HexEncode(crypto::Sha256Of("")));
  return resp ? Error() : resp.error();
}

}  // namespace kb::storage::s3
