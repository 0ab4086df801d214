// The one HTTP client of the process (object stores, the management server).
// Bodies can come from memory or be streamed from a source; response bodies
// are collected or streamed to a sink. Transfers stop when the context ends.
//
//   http::Client client;
//   http::Request req{.method = "GET", .url = "http://127.0.0.1:4568/bucket?list-type=2"};
//   auto resp = client.Do(ctx, req);
//   if (resp && resp->status == 200) Parse(resp->body);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kb::http {

// Header lines in the order given or received; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` in `h`, or empty.
std::string HeaderValue(const Headers& h, std::string_view name);

// Gives up to `n` bytes of the request body into `buf`; 0 at the end.
using BodySource = std::function<Result<size_t>(char* buf, size_t n)>;
// Takes the next piece of a successful response's body.
using BodySink = std::function<Error(const char* data, size_t n)>;

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers{};
  // The body: `body` unless `body_source` is set; the source's length is
  // `body_size` (-1: unknown, sent chunked).
  std::string body{};
  BodySource body_source{};
  int64_t body_size = -1;
  // With a sink, the body of a 2xx response is streamed to it; any other
  // response's body is still collected into Response::body for its error text.
  BodySink sink{};
  // Called once the status and headers of the final response are known,
  // before any body byte; an error stops the transfer.
  std::function<Error(const Response&)> on_headers{};
  // Largest body collected into Response::body; more fails the request.
  size_t max_collected = size_t{64} << 20;
};

struct Response {
  int status = 0;
  Headers headers{};
  std::string body{};  // collected body (see Request::sink)
  int attempts = 1;    // requests sent for this answer (DoWithRetry)

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  bool ok() const { return status >= 200 && status < 300; }
};

struct ClientOptions {
  // 0 keeps the library's defaults.
  long connect_timeout_ms = 0;
  // A transfer slower than `low_speed_bytes` per second for `low_speed_seconds` fails (0: never).
  long low_speed_bytes = 1;
  long low_speed_seconds = 120;
  // Every request ends within this time plus one second per
  // kMinAverageBytesPerSecond bytes of its body, so a peer that trickles
  // bytes cannot hold a request forever while large objects still have time
  // (0: no overall limit).
  long total_timeout_ms = 15 * 60 * 1000;
};
inline constexpr long kMinAverageBytesPerSecond = 64 * 1024;

// Safe for concurrent use: each request takes a connection handle from a small
// pool, so connections to the same host are reused.
class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` and returns the response whatever its status. Errors (no
  // response, a connection closed mid-body, a source or sink failure, the
  // context ending) read "<METHOD> <url without query>: <reason>"; a context
  // that ended is still found by Is(err, ErrCanceled()) / ErrDeadlineExceeded().
  // Only http and https are spoken and redirects are never followed (URLs and
  // headers may come from configuration or a server); refused before anything
  // is sent: "unsupported URL scheme %q", "invalid header name %q", "invalid
  // value of header %q: holds CR, LF or NUL". Past the overall time-out:
  // "request timed out after %gs". Connection faults carry ErrTransportFault().
  Result<Response> Do(const Context& ctx, const Request& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The identity in the chain of every Client::Do error that comes from the
// connection rather than from either end's data: refused, reset or dropped
// connections, names that do not resolve, time-outs, an answer cut short.
const Error& ErrTransportFault();

// The request's scheme and header lines checked as Client::Do checks them
// (texts there); no error when it may be sent.
Error CheckRequest(const Request& req);

// RFC 3986 percent-encoding of everything but unreserved characters; with
// `keep_slash`, "/" stays as it is (object keys in paths).
std::string Escape(std::string_view s, bool keep_slash = false);

}  // namespace kb::http
