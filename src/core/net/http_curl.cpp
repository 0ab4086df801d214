// The HTTP client over libcurl's easy interface. Only portable libcurl calls
// are used, so the same code serves a curl built with OpenSSL or Schannel.
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/log.h"
#include "core/net/http.h"
#include "core/os/system.h"
#include "core/text/strings.h"

namespace kb::http {
namespace {

// Idle handles kept for reuse; each keeps its own open connections.
constexpr size_t kMaxIdleHandles = 16;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Everything one transfer's callbacks share.
struct Transfer {
  const Context& ctx;
  const Request& req;
  Response resp{};
  size_t body_offset = 0;  // into req.body
  BodySource source{};     // req.body_open's, opened at the first read
  int resends = 0;         // bodies sent anew on a fresh connection
  bool headers_done = false;
  bool to_sink = false;
  Error cb_err{};  // why a callback stopped the transfer
  Clock::time_point started = Clock::now();
  long total_timeout_ms = 0;
  long stall_ms = 0;
  curl_off_t moved = 0;  // bytes moved either way, at `last_moved`
  Clock::time_point last_moved = Clock::now();
};

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response block (after 100 Continue, say): start over.
    t->resp.headers.clear();
    t->resp.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->resp.status);
    }
    return len;
  }
  if (line.empty()) {
    if (t->resp.status >= 200 && !t->headers_done) {
      t->headers_done = true;
      t->to_sink = t->req.sink && t->resp.ok();
      if (t->req.on_headers) {
        if (auto e = t->req.on_headers(t->resp); !e.ok()) {
          t->cb_err = e;
          return 0;
        }
      }
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;  // folded or malformed: ignored
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
  };
  t->resp.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (t->to_sink) {
    if (auto e = t->req.sink(data, len); !e.ok()) {
      t->cb_err = e;
      return 0;
    }
    return len;
  }
  if (t->resp.body.size() + len > t->req.max_collected) {
    t->cb_err = Error::New("response body larger than " + std::to_string(t->req.max_collected) + " bytes");
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t want = size * n;
  if (auto e = t->ctx.Err(); !e.ok()) {
    t->cb_err = e;
    return CURL_READFUNC_ABORT;
  }
  if (t->req.body_open) {
    if (!t->source) t->source = t->req.body_open();
    if (!t->source) {
      t->cb_err = Error::New("the request body cannot be opened");
      return CURL_READFUNC_ABORT;
    }
    auto got = t->source(buf, want);
    if (!got) {
      t->cb_err = got.error();
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }
  size_t left = t->req.body.size() - t->body_offset;
  size_t k = std::min(left, want);
  std::memcpy(buf, t->req.body.data() + t->body_offset, k);
  t->body_offset += k;
  return k;
}

// The library found a kept-alive connection closed by the peer after it had
// sent part of the body and sends the request again on a fresh one: the body
// starts over (reopened at the next read). Without this the library gives up
// with "necessary data rewind wasn't possible".
int OnSeek(void* p, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(p);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  if (t->ctx.Done()) return CURL_SEEKFUNC_FAIL;
  t->body_offset = 0;
  t->source = nullptr;
  ++t->resends;
  return CURL_SEEKFUNC_OK;
}

// Called while data moves and at least once a second otherwise: the point
// where a cancelled context stops the transfer.
// Also where a stall (no byte moving either way) and the overall time-out,
// which grows with the body's size, end it.
int OnProgress(void* p, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(p);
  if (t->ctx.Done()) return 1;
  auto now = Clock::now();
  if (dlnow + ulnow != t->moved) {
    t->moved = dlnow + ulnow;
    t->last_moved = now;
  } else if (t->stall_ms > 0 && now - t->last_moved > std::chrono::milliseconds(t->stall_ms)) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", t->stall_ms / 1000.0);
    t->cb_err = Error::WithCause(std::string("no data moved for ") + secs + "s", ErrTransportFaultOf("stalled"));
    return 1;
  }
  if (t->total_timeout_ms > 0) {
    auto limit = std::chrono::milliseconds(t->total_timeout_ms) +
                 std::chrono::seconds(std::max(dltotal, ultotal) / kMinAverageBytesPerSecond);
    if (now - t->started > limit) {
      char secs[32];
      std::snprintf(secs, sizeof secs, "%g", std::chrono::duration<double>(limit).count());
      t->cb_err =
          Error::WithCause(std::string("request timed out after ") + secs + "s", ErrTransportFaultOf("timed out"));
      return 1;
    }
  }
  return 0;
}

// KAVRIN_HTTP_STALL_MS, a whole number from 1 to 3600000: the stall
// time-out of every client in place of its own (tests shorten it).
std::optional<long> StallSetting() {
  std::string v(str::TrimSpace(sys::GetEnv("KAVRIN_HTTP_STALL_MS")));
  long ms = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || ms < 1 || ms > 3600000) return std::nullopt;
  return ms;
}

std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

// Faults of the connection itself, as opposed to a refused URL, a TLS
// certificate that does not verify or either end's data: their kind, or
// empty.
std::string_view TransportFault(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return "refused";
    case CURLE_HTTP2:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
      return "reset";
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_FAIL_REWIND:  // a re-send on a fresh connection that could not start over
      return "closed unanswered";
    case CURLE_PARTIAL_FILE:
      return "cut short";
    case CURLE_OPERATION_TIMEDOUT:
      return "stalled";
    case CURLE_SSL_CONNECT_ERROR:
      return "tls";
    default:
      return {};
  }
}

}  // namespace

struct Client::Impl {
  ClientOptions opts;
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);  // keeps the handle's open connections
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

Client::Client(ClientOptions opts) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  if (opts.stall_ms > 0) {
    if (auto ms = StallSetting()) opts.stall_ms = *ms;
  }
  impl_->opts = opts;
}

Client::~Client() {
  for (CURL* h : impl_->idle) curl_easy_cleanup(h);
}

Result<Response> Client::Do(const Context& ctx, const Request& req) {
  const std::string where = req.method + " " + WithoutQuery(req.url);
  if (auto e = ctx.Err(); !e.ok()) return Fail(Error::Wrap(where, e));
  if (auto e = CheckRequest(req); !e.ok()) return Fail(Error::Wrap(where, e));
  CURL* h = impl_->Take();
  if (!h) return Fail(where + ": cannot create a transfer handle");

  Transfer t{ctx, req};
  t.total_timeout_ms = impl_->opts.total_timeout_ms;
  t.stall_ms = impl_->opts.stall_ms;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Never file:// or another scheme a configured or served URL might name, and
  // no redirects: a credential in the headers must not follow one elsewhere.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads must not get SIGALRM
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  const ClientOptions& o = impl_->opts;
  if (o.connect_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, o.connect_timeout_ms);

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  bool has_body = !req.body.empty() || req.body_open || req.method == "PUT" || req.method == "POST";
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    int64_t size = req.body_open ? req.body_size : static_cast<int64_t>(req.body.size());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  for (int i = 0; i < t.resends; ++i) {
    CountFault("kept-alive connection closed");
    log::Info("request sent again on a fresh connection", "request", where, "reason",
              "the peer had closed the kept-alive connection");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  if (rc != CURLE_OK) {
    // curl's own text says only "Couldn't connect"; the system's reason tells refused from unreachable.
    long os_errno = 0;
    if (rc == CURLE_COULDNT_CONNECT) curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    // A failed transfer may leave the connection in any state: drop the handle.
    curl_easy_cleanup(h);
    if (!t.cb_err.ok()) return Fail(Error::Wrap(where, t.cb_err));
    if (auto e = ctx.Err(); !e.ok()) return Fail(Error::Wrap(where, e));
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (os_errno != 0) reason += " (" + std::system_category().message(static_cast<int>(os_errno)) + ")";
    if (auto kind = TransportFault(rc); !kind.empty())
      return Fail(Error::WithCause(where + ": " + reason, ErrTransportFaultOf(kind)));
    return Fail(where + ": " + reason);
  }
  impl_->Give(h);
  return std::move(t.resp);
}

}  // namespace kb::http
