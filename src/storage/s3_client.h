// The S3 REST calls the provider makes, signed with SigV4 over the HTTP client
// of core. Custom endpoints are addressed path-style (bucket in the path).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/net/http.h"
#include "core/net/http_retry.h"
#include "storage/s3_credentials.h"

namespace kb::storage::s3 {

struct ClientConfig {
  std::string region;
  std::string endpoint;  // empty: Amazon S3 in `region`
  std::unique_ptr<CredentialSource> credentials;
};

// Server-side encryption headers for object writes.
struct Encryption {
  std::string algorithm;  // "AES256", "aws:kms" or empty
  std::string kms_key_id;
};

struct ListPage {
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;  // with a delimiter: the common prefixes, delimiter included
  std::string next_token;             // empty on the last page
};

class Client {
 public:
  // Fails when the endpoint is not an http(s) URL.
  static Result<std::unique_ptr<Client>> New(ClientConfig cfg);

  // The URL of `key` in `bucket` (no query).
  std::string ObjectURL(const std::string& bucket, const std::string& key) const;

  // Streams `size` bytes from `body` (opened again for each attempt) into the object.
  Error PutObject(const Context& ctx, const std::string& bucket, const std::string& key, http::BodyOpener body,
                  int64_t size, const Encryption& enc);
  // GET of the object with the headers (a range, a condition), header
  // callback and sink of `req`; its method and URL are set here.
  Error GetObject(const Context& ctx, const std::string& bucket, const std::string& key, http::Request req);
  Result<ListPage> ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                 const std::string& continuation, int max_keys = 0, const std::string& delimiter = "");
  Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& key);
  // The object's ETag as the service reports it (quotes kept).
  Result<std::string> HeadETag(const Context& ctx, const std::string& bucket, const std::string& key);

  Result<std::string> CreateMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                            const Encryption& enc);
  // Streams `size` bytes of one part; the answer is the part's ETag. A
  // transient fault sends this part again, alone.
  Result<std::string> UploadPart(const Context& ctx, const std::string& bucket, const std::string& key,
                                 const std::string& upload_id, int part_number, http::BodyOpener body, int64_t size);
  Error CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                const std::string& upload_id, const std::vector<std::string>& etags);
  Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                             const std::string& upload_id);

 private:
  explicit Client(ClientConfig cfg);
  std::string BucketURL(const std::string& bucket) const;
  // Signs and sends, again while the fault is transient (RetryPolicy::Default,
  // signed afresh each time, `body` reopened); a non-2xx answer becomes an
  // error naming the service's code and message.
  Result<http::Response> Send(const Context& ctx, const http::Request& req, std::string_view payload_hash,
                              const http::BodyOpener& body = {});

  ClientConfig cfg_;
  std::string base_;  // endpoint without a trailing "/"
  bool path_style_ = true;
  http::Client http_;
};

// The ETag S3 gives an object completed from parts with these ETags: the MD5
// of the parts' binary MD5s, a dash and the number of parts, quoted.
std::string MultipartETag(const std::vector<std::string>& part_etags);

// "<METHOD> <url without query>: status N: <Code>: <Message>" from an S3 error
// answer; a 404 is marked ErrObjectNotFound.
Error ErrorFromResponse(const http::Request& req, const http::Response& resp);
// Why an S3 answer may be repeated: the transient statuses and the
// throttling and time-out codes ("SlowDown", "RequestTimeout", ...), also
// inside a 200 answer that reports an error; empty otherwise.
std::string TransientAnswer(const http::Response& resp);

}  // namespace kb::storage::s3
