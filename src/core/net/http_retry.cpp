/*
 * Sends a freshly built request, judges the answer or the error, and either returns it or waits
 * and goes round again. DoWithRetry drives the loop: a reason string, empty for a final outcome,
 * carries the verdict from the classifiers to the counters and the log. WaitToRetry takes the
 * delay from the policy and waits on the context, so a cancelled caller gets the context's error
 * instead of another attempt.
 */
#include "core/net/http_retry.h"

#include <algorithm>
#include <charconv>
#include <random>

#include "core/log.h"
#include "core/os/system.h"
#include "core/text/strings.h"
#include "core/time.h"

namespace kb::http {
namespace {

using std::chrono::milliseconds;

// A fraction in [0, 1) for the jitter; each thread has its own generator.
double Jitter() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// Drops the query, which may hold a signature, before the URL reaches logs and errors; without a
// '?' find gives npos and substr keeps the whole URL.
std::string Where(const Request& req) { return req.method + " " + req.url.substr(0, req.url.find('?')); }

// Waits `d` unless `ctx` ends first; true when it ended.
bool Backoff(const Context& ctx, milliseconds d) { return d.count() > 0 ? ctx.WaitFor(d) : ctx.Done(); }

}  // namespace

RetryPolicy RetryPolicy::Default() {
  RetryPolicy p;
  std::string base(str::TrimSpace(sys::GetEnv("KAVRIN_HTTP_RETRY_BASE_MS")));
  int64_t ms = 0;
  if (!base.empty()) {
    // The end pointer check refuses trailing text such as "20ms", and a refused value leaves the
    // defaults in place; 20 gives caps of 400 and 1200 ms.
    auto [ptr, ec] = std::from_chars(base.data(), base.data() + base.size(), ms);
    if (ec == std::errc() && ptr == base.data() + base.size() && ms >= 0 && ms <= 60000) {
      p.base_delay = milliseconds(ms);
      p.max_delay = milliseconds(ms * 20);
      p.max_retry_after = milliseconds(ms * 60);
    }
  }
  return p;
}

milliseconds RetryPolicy::Delay(int next, milliseconds retry_after, bool jitter) const {
  // Bounding the shift at 20 keeps a large `next` from overflowing: 60000 << 20 still fits in 64
  // bits.
  int shift = std::clamp(next - 2, 0, 20);
  auto full = std::min<int64_t>(base_delay.count() << shift, max_delay.count());
  // Half the back-off fixed, half random: retries of many clients spread out,
  // and none comes back at once.
  auto d = milliseconds(full / 2 + static_cast<int64_t>(jitter ? Jitter() * (full - full / 2) : full - full / 2));
  // The inner max keeps a cap smaller than the back-off from shortening the wait.
  if (retry_after > d) d = std::min(retry_after, std::max(max_retry_after, d));
  return d;
}

std::string TransientStatus(const Response& resp) {
  switch (resp.status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return "status " + std::to_string(resp.status);
    default:
      return {};
  }
}

bool IsTransientError(const Error& err) {
  return Is(err, ErrTransportFault()) && !Is(err, ErrCanceled()) && !Is(err, ErrDeadlineExceeded());
}

milliseconds RetryAfter(const Response& resp) {
  std::string v(str::TrimSpace(resp.Header("Retry-After")));
  if (v.empty()) return milliseconds(-1);
  int64_t secs = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (ec == std::errc() && ptr == v.data() + v.size() && secs >= 0)
    return milliseconds(std::min<int64_t>(secs, 86400) * 1000);
  // A date already past gives 0, not the -1 that stands for no usable header.
  if (auto t = ParseHTTPDate(v)) {
    int64_t left = t->unix_sec - Time::Now().unix_sec;
    return milliseconds(std::clamp<int64_t>(left, 0, 86400) * 1000);
  }
  return milliseconds(-1);
}

Error AfterAttempts(const Error& err, int attempts) {
  if (attempts <= 1 || err.ok()) return err;
  return Error::WithCause(err.Message() + " (after " + std::to_string(attempts) + " attempts)", err);
}

Result<Response> DoWithRetry(Client& client, const Context& ctx, const RetryPolicy& policy, const RequestBuilder& build,
                             const TransientAnswer& transient) {
  for (int attempt = 1;; ++attempt) {
    auto req = build(attempt);
    if (!req) return Fail(req.error());
    auto resp = client.Do(ctx, *req);
    std::string reason;
    milliseconds retry_after(-1);
    if (resp) {
      resp->attempts = attempt;
      // An empty std::function falls back to the standard statuses.
      reason = transient ? transient(*resp) : TransientStatus(*resp);
      if (!reason.empty()) retry_after = RetryAfter(*resp);
    } else if (IsTransientError(resp.error()) && !ctx.Done()) {
      reason = resp.error().Message();
    }
    // Success, a final answer, a lasting error and a transport error under an ended context leave
    // here.
    if (reason.empty()) return resp;
    // The last attempt's fault counts too: three 503 answers make three faults but two retries.
    CountFault(resp ? reason : TransportFaultKind(resp.error()));
    if (attempt >= policy.max_attempts) {
      if (!resp) return Fail(AfterAttempts(resp.error(), attempt));
      return resp;
    }
    if (auto e = WaitToRetry(ctx, policy, Where(*req), attempt + 1, reason, retry_after); !e.ok()) return Fail(e);
  }
}

Error WaitToRetry(const Context& ctx, const RetryPolicy& policy, std::string_view what, int next,
                  std::string_view reason, milliseconds retry_after) {
  auto delay = policy.Delay(next, retry_after);
  CountRetry();
  log::Info("retrying request", "request", what, "attempt", next, "of", policy.max_attempts, "reason", reason,
            "delay_ms", static_cast<int64_t>(delay.count()));
  // With a zero delay Backoff still asks the context, so cancellation ends the loop even when
  // nothing is waited.
  if (Backoff(ctx, delay)) return Error::Wrap(what, ctx.Err());
  return Error();
}

}  // namespace kb::http
