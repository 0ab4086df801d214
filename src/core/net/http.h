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
#include <map>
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
// Opens a request body from its first byte (a file section from its start).
using BodyOpener = std::function<BodySource()>;
// Takes the next piece of a successful response's body.
using BodySink = std::function<Error(const char* data, size_t n)>;

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers{};
  // The body: `body` unless `body_open` is set; the opened source's length
  // is `body_size` (-1: unknown, sent chunked). The body is opened before its
  // first byte is sent and again whenever it must be sent anew on another
  // connection (a kept-alive connection the peer had closed), so every body
  // can be rewound.
  std::string body{};
  BodyOpener body_open{};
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
  // A transfer during which no byte moves either way for this long fails as
  // "stalled" (0: never). KAVRIN_HTTP_STALL_MS, when set to a whole number
  // of milliseconds, replaces a non-zero value (tests shorten it).
  long stall_ms = 120 * 1000;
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
  // "request timed out after %gs". Connection faults carry ErrTransportFault(),
  // a body that could not be sent anew on a fresh connection among them.
  Result<Response> Do(const Context& ctx, const Request& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The identity in the chain of every Client::Do error that comes from the
// connection rather than from either end's data: refused, reset or dropped
// connections, names that do not resolve, time-outs, an answer cut short.
const Error& ErrTransportFault();
// What a connection fault was: "refused", "reset", "closed unanswered", "cut
// short", "stalled", "timed out", "tls" or "other"; empty for other errors.
std::string TransportFaultKind(const Error& err);
// The identity of connection faults of `kind` (one of the above), itself
// carrying ErrTransportFault().
const Error& ErrTransportFaultOf(std::string_view kind);

// The retries and faults met by every request of the process, for a job's
// summary. Faults count by kind: the connection's (above), a transient
// answer's reason ("status 503", "SlowDown") and "kept-alive connection
// closed" for a request the client sent again on a fresh connection by
// itself. Safe for concurrent use.
struct FaultTally {
  int64_t retries = 0;
  std::map<std::string, int64_t> faults;
  // What was counted after `before` was taken.
  FaultTally Since(const FaultTally& before) const;
  // "kind=N" pairs of `faults`, joined by ", " ("none" when empty).
  std::string FaultsText() const;
};
FaultTally CurrentTally();
void CountFault(std::string_view kind);
void CountRetry();

// The request's scheme and header lines checked as Client::Do checks them
// (texts there); no error when it may be sent.
Error CheckRequest(const Request& req);

// RFC 3986 percent-encoding of everything but unreserved characters; with
// `keep_slash`, "/" stays as it is (object keys in paths).
std::string Escape(std::string_view s, bool keep_slash = false);

}  // namespace kb::http
