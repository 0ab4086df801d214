// Retries of object-store requests that failed in a way that is safe to
// repeat, shared by every storage provider: a bounded number of attempts,
// exponential back-off with jitter, and the service's Retry-After honoured.
//
// Repeated: transport faults (refused or reset connections, time-outs, a
// connection closed mid-answer) and the answers 408, 429, 500, 502, 503 and
// 504, plus what a service's classifier adds (throttling codes). Never
// repeated: other answers (a wrong key, a missing bucket), local faults (a
// source file that cannot be read, a destination that cannot be written) and
// a context that ended; a context that ends during a back-off ends it at once.
//
//   auto resp = http::DoWithRetry(client, ctx, http::RetryPolicy::Default(),
//       [&](int attempt) -> Result<http::Request> { return SignedRequest(); });
//
// Each call builds its request afresh for every attempt (a new signature, a
// body re-read from its file), so nothing of a failed attempt is reused.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/net/http.h"

namespace kb::http {

struct RetryPolicy {
  // Attempts in all, the first one included.
  int max_attempts = 3;
  // The n-th back-off lies between half and all of base_delay * 2^(n-1),
  // capped at max_delay; a longer Retry-After wins, up to max_retry_after.
  std::chrono::milliseconds base_delay{1000};
  std::chrono::milliseconds max_delay{20000};
  std::chrono::milliseconds max_retry_after{60000};

  // The standard policy. KAVRIN_HTTP_RETRY_BASE_MS, when set to a whole
  // number, replaces the base delay and scales the caps with it (tests shrink
  // the back-off with it; 0 retries without waiting).
  static RetryPolicy Default();
  // The back-off before attempt `next` (2 for the first retry), before jitter
  // is applied when `jitter` is false; the Retry-After of the failed answer
  // (negative: none) raises it.
  std::chrono::milliseconds Delay(int next, std::chrono::milliseconds retry_after, bool jitter = true) const;
};

// A reason to repeat an answer (such as "status 503" or "SlowDown"), or
// empty when it must not be repeated.
using TransientAnswer = std::function<std::string(const Response&)>;
// 408, 429, 500, 502, 503 and 504: "status N".
std::string TransientStatus(const Response& resp);

// Builds the request of attempt `attempt` (1-based). An error ends the call
// without further attempts (it already is the final answer).
using RequestBuilder = std::function<Result<Request>(int attempt)>;

// Sends the request of `build` until it is answered with anything that
// `transient` finds no reason to repeat, a fault that is not transient
// occurs, or the policy's attempts are spent. Returns the last answer (whose
// status the caller judges; Response::attempts says how many were made) or
// the last error, which says "after N attempts" when N > 1. Each retry is
// logged at INFO with the attempt number, the reason and the delay, and each
// fault is counted (CurrentTally).
Result<Response> DoWithRetry(Client& client, const Context& ctx, const RetryPolicy& policy, const RequestBuilder& build,
                             const TransientAnswer& transient = TransientStatus);

// True when `err` (from Client::Do) is a transport fault worth repeating
// (Is(err, ErrTransportFault())).
bool IsTransientError(const Error& err);

// The Retry-After of an answer in milliseconds: delay-seconds or an HTTP date
// (RFC 9110); negative when absent or unreadable.
std::chrono::milliseconds RetryAfter(const Response& resp);

// Logs and counts a retry and waits the back-off before attempt `next` (2 for
// the first retry) of `what`; for steps that DoWithRetry cannot wrap as one
// request (resuming an upload). Returns the context's error, wrapped with
// `what`, when the context ends meanwhile; no error otherwise.
Error WaitToRetry(const Context& ctx, const RetryPolicy& policy, std::string_view what, int next,
                  std::string_view reason, std::chrono::milliseconds retry_after = std::chrono::milliseconds(-1));

// "<err> (after N attempts)", keeping `err` in the chain.
Error AfterAttempts(const Error& err, int attempts);

}  // namespace kb::http
