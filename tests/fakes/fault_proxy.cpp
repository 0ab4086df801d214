/*
 * Stands between a client and an HTTP service, forwards requests and spoils chosen exchanges on
 * purpose. AcceptLoop gives each client connection a thread running Serve, which calls ServeOne
 * for one request after another. ServeOne reads the request, decides its fate under the lock, then
 * breaks the exchange or passes it through Forward. Faults are dealt per object key, up to the
 * number given to Arm, while requests under the control path steer the proxy itself. mu_ guards
 * the counters, the fault settings and the connection lists, and is not held while waiting for the
 * network.
 */
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/net/url.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"
#include "fault_control.h"

namespace kb::fakes {
namespace {

using Clock = std::chrono::steady_clock;

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
    // into an error return; otherwise SIGPIPE would end the process.
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Makes the coming close of `fd` a TCP reset instead of an orderly end (the
// caller closes it: a close here would free the number for another
// connection while the caller still holds it).
void ResetOnClose(int fd) {
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Reads until `buf` holds `want` bytes in all; false when the peer ends first.
bool ReadUpTo(int fd, std::string& buf, size_t want) {
  char tmp[65536];
  while (buf.size() < want) {
    // Asks for no more than is missing, so bytes of a following request stay in the socket.
    ssize_t k = ::recv(fd, tmp, std::min(sizeof tmp, want - buf.size()), 0);
    if (k <= 0) return false;
    buf.append(tmp, static_cast<size_t>(k));
  }
  return true;
}

struct Head {
  std::string method, target, text;
  size_t content_length = 0;
  std::string key;  // the object
};

// Reads the request head; what followed it stays in `rest`.
bool ReadHead(int fd, Head& h, std::string& rest) {
  std::string buf;
  char tmp[8192];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Ends the connection of a peer that sends over 1 MiB without finishing its head.
    if (buf.size() > (1 << 20)) return false;
    ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
    if (k <= 0) return false;
    buf.append(tmp, static_cast<size_t>(k));
  }
  // The closing blank line stays in the text; CloseAfter and KeepAlive rely on it when they cut
  // the last four characters.
  h.text = buf.substr(0, end + 4);
  rest = buf.substr(end + 4);
  auto lines = str::Split(h.text.substr(0, end), '\n');
  auto first = str::Split(std::string(str::TrimSpace(lines[0])), ' ');
  if (first.size() < 2) return false;
  h.method = first[0];
  h.target = first[1];
  // The key must be the same for a retry and differ between parts of one file. Method and target
  // are not enough where the part number or byte range travels in a header, so those values are
  // added below: two ranges of one file become "GET /b/f bytes=0-9" and "GET /b/f bytes=10-19".
  h.key = h.method + " " + h.target;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string line(str::TrimSpace(lines[i]));
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = str::ToLower(line.substr(0, colon));
    std::string value(str::TrimSpace(line.substr(colon + 1)));
    if (name == "content-length") h.content_length = std::stoull(value);
    if (name == "x-bz-file-name" || name == "x-bz-part-number" || name == "range" || name == "x-ms-range")
      h.key += " " + value;
  }
  return true;
}

// The head with "Connection: close" in place of whatever it said.
std::string CloseAfter(const std::string& head) {
  // Forward takes the end of the connection as the end of the answer, so a service that kept the
  // connection open would leave it waiting.
  std::string out;
  for (const auto& raw : str::Split(head.substr(0, head.size() - 4), '\n')) {
    std::string line(raw);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (str::ToLower(line).starts_with("connection:")) continue;
    out += line + "\r\n";
  }
  return out + "Connection: close\r\n\r\n";
}

// An answer's head for a kept-alive client connection: no "Connection" line,
// and a Content-Length where the upstream ended its body by closing.
std::string KeepAlive(const std::string& head, const std::string& method, size_t body_size) {
  std::string out;
  bool framed = false;
  int status = 0;
  for (const auto& raw : str::Split(head.substr(0, head.size() - 4), '\n')) {
    std::string line(raw);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string lower = str::ToLower(line);
    // In "HTTP/1.1 200 OK" the status starts at index 9.
    if (lower.starts_with("http/") && line.size() > 12) status = std::atoi(line.c_str() + 9);
    if (lower.starts_with("connection:") || lower.starts_with("keep-alive:")) continue;
    // A chunked body is passed on with its chunk marks, so its header must stay and no length may
    // be added.
    if (lower.starts_with("content-length:") || lower.starts_with("transfer-encoding:")) framed = true;
    out += line + "\r\n";
  }
  // These answers carry no body. A length of 0 added to a HEAD answer would misstate the object's
  // size.
  bool bodiless = method == "HEAD" || status == 204 || status == 304 || status < 200;
  if (!framed && !bodiless) out += "Content-Length: " + std::to_string(body_size) + "\r\n";
  return out + "\r\n";
}

// A whole answer with a body of `type`.
std::string Reply(int status, const std::string& type, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Internal Server Error";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// These are the names that "arm" requests and the rows of kFaultCases use; a name without an entry
// here is refused by Control.
constexpr std::pair<std::string_view, FaultProxy::Fault> kFaultNames[] = {
    {"busy", FaultProxy::Fault::Busy},
    {"reset", FaultProxy::Fault::Reset},
    {"stall", FaultProxy::Fault::Stall},
    {"lost-answer", FaultProxy::Fault::LostAnswer},
    {"cut-body", FaultProxy::Fault::CutBody},
    {"kept-alive-close", FaultProxy::Fault::KeptAliveClose},
    {"close-after-body", FaultProxy::Fault::CloseAfterBody},
    {"reset-mid-upload", FaultProxy::Fault::ResetMidUpload},
    {"short-reply", FaultProxy::Fault::ShortReply},
};

}  // namespace

std::optional<FaultProxy::Fault> FaultProxy::FaultNamed(std::string_view name) {
  for (const auto& [n, f] : kFaultNames) {
    if (n == name) return f;
  }
  return std::nullopt;
}

FaultProxy::FaultProxy(const std::string& upstream) {
  auto hostport = upstream.substr(upstream.find("://") + 3);
  while (!hostport.empty() && hostport.back() == '/') hostport.pop_back();
  hostport = hostport.substr(0, hostport.find('/'));
  auto colon = hostport.rfind(':');
  upstream_host_ = hostport.substr(0, colon);
  upstream_port_ = std::stoi(hostport.substr(colon + 1));

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left at 0, so bind picks a free one and getsockname reads it back for url_.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("fault proxy: cannot listen on loopback");
  url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultProxy::~FaultProxy() {
  // Set before anything is woken, so each thread that wakes sees it and stops.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, no connection can be added to conns_ behind the swap below.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
    // A thread that has not yet entered open_ is missed here, but it finds stopping_ set before it
    // reads anything.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // idle kept-alive connections wake up
  }
  // Joined without the lock, because Serve takes mu_ on its way out and would otherwise never
  // finish.
  for (auto& t : conns) t.join();
}

// Starts a new round: keys, counts and statistics begin at zero, while the stall time and the busy
// answer stay as set.
void FaultProxy::Arm(Fault fault, int n, std::string match, std::string except) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  n_ = n;
  match_ = std::move(match);
  except_ = std::move(except);
  seen_.clear();
  stats_ = Stats{};
}

// Counts requests since the last Arm whose key contains `match`, faulted or not; an empty `match`
// counts them all.
int FaultProxy::Requests(const std::string& match) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [key, s] : seen_) {
    if (key.find(match) != std::string::npos) n += s.count;
  }
  return n;
}

void FaultProxy::SetBusyAnswer(Answer a) {
  std::lock_guard lock(mu_);
  busy_ = std::move(a);
}

FaultProxy::Stats FaultProxy::CurrentStats() {
  std::lock_guard lock(mu_);
  return stats_;
}

void FaultProxy::OnControl(const std::string& name, std::function<Result<std::string>()> fn) {
  std::lock_guard lock(mu_);
  controls_[name] = std::move(fn);
}

std::string FaultProxy::Control(const std::string& method, const std::string& target) {
  auto q = target.find('?');
  // The name is what stands between the control path and the query: after the path,
  // "arm?fault=busy&n=2" gives the name "arm" and two parameters.
  std::string name = target.substr(kControlPath.size(), q == std::string::npos ? q : q - kControlPath.size());
  auto params = url::ParseQuery(q == std::string::npos ? "" : target.substr(q + 1));
  auto param = [&](const char* key) {
    auto it = params.find(key);
    return it == params.end() || it->second.empty() ? std::string() : it->second.front();
  };
  // Accepts a number only if the whole text is one: "2" passes, while an empty text, "2x" and "-1"
  // do not.
  auto number = [&](const char* key, long long& v) {
    std::string text = param(key);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && v >= 0;
  };
  auto refuse = [](const std::string& why) { return Reply(400, "text/plain", why); };

  if (name == "stats") {
    if (method != "GET") return refuse("stats: GET only");
    auto s = CurrentStats();
    return Reply(200, "application/json",
                 json::Encode(FaultStats{.requests = s.requests,
                                         .faults = s.faults,
                                         .backoffMs = s.backoff.count(),
                                         .stallsGivenUp = s.stalls_given_up}));
  }
  if (method != "POST") return refuse(name + ": POST only");
  if (name == "arm") {
    auto fault = FaultNamed(param("fault"));
    long long n = 0, stall = 0;
    if (!fault) return refuse("arm: unknown fault " + str::Quote(param("fault")));
    if (!number("n", n) || n > 1000) return refuse("arm: n must be a count up to 1000");
    if (!param("stall_ms").empty()) {
      if (!number("stall_ms", stall)) return refuse("arm: stall_ms must be a whole number of milliseconds");
      // Set before Arm, so the first stall dealt already has the new length. Without the parameter
      // the earlier length stays.
      SetStall(std::chrono::milliseconds(stall));
    }
    Arm(*fault, static_cast<int>(n), param("match"), param("except"));
    return Reply(200, "application/json", "{}");
  }
  if (name == "disarm") {
    Disarm();
    return Reply(200, "application/json", "{}");
  }
  // The function is copied out and called without the lock, so it may take its time or call
  // methods of this proxy that lock mu_.
  std::function<Result<std::string>()> fn;
  {
    std::lock_guard lock(mu_);
    if (auto it = controls_.find(name); it != controls_.end()) fn = it->second;
  }
  if (!fn) return refuse("unknown control request " + str::Quote(name));
  auto answer = fn();
  if (!answer) return Reply(500, "text/plain", answer.error().Message());
  return Reply(200, "application/json", *answer);
}

void FaultProxy::AcceptLoop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stopping_ regularly even when no client connects.
    if (::poll(&p, 1, 100) < 0 || stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    // A finished thread stays in conns_ until the destructor joins it.
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FaultProxy::Serve(int fd) {
  {
    std::lock_guard lock(mu_);
    open_.insert(fd);
  }
  // on_conn is the number of requests this connection has already served; ServeOne returns false
  // once the connection must end.
  for (int on_conn = 0; !stopping_ && ServeOne(fd, on_conn); ++on_conn) {
  }
  // Removal and close share one lock, so the destructor cannot shut down a descriptor number that
  // has already gone to another connection.
  std::lock_guard lock(mu_);
  open_.erase(fd);
  ::close(fd);
}

// Handles one request and returns true if the connection can carry another. After a false return
// Serve closes the socket, which becomes a reset where ResetOnClose was called before.
bool FaultProxy::ServeOne(int fd, int on_conn) {
  Head h;
  std::string body;
  if (!ReadHead(fd, h, body)) return false;
  if (h.target.starts_with(kControlPath)) {
    // The control interface: never counted, never faulted.
    if (!ReadUpTo(fd, body, h.content_length)) return false;
    std::string answer = Control(h.method, h.target);
    return SendAll(fd, answer.data(), answer.size());
  }

  // Count the request and decide its fate.
  Fault fault{};
  bool faulted = false;
  Answer busy;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    ++stats_.requests;
    auto& s = seen_[h.key];
    // The wait is measured once per fault: one that ended at 100 ms and whose object is next asked
    // for at 350 ms adds 250 ms.
    if (s.faulted) {
      stats_.backoff += std::chrono::duration_cast<std::chrono::milliseconds>(now - s.fault_end);
      s.faulted = false;
    }
    ++s.count;
    // Only a connection that served a request before can be found closed.
    bool can = fault_ != Fault::KeptAliveClose || on_conn > 0;
    // An empty `match` selects every key and an empty `except` spares none. With n = 2 an object's
    // first two eligible requests are spoiled and the third goes through. A request passed over
    // because its connection is new uses up none of them.
    if (can && s.dealt < n_ && (match_.empty() || h.key.find(match_) != std::string::npos) &&
        (except_.empty() || h.key.find(except_) == std::string::npos)) {
      faulted = true;
      fault = fault_;
      busy = busy_;
      ++s.dealt;
      ++stats_.faults;
    }
  }
  // Where a fault breaks the connection this runs before the break; otherwise the client's retry
  // could arrive before the end time is noted and its wait would be lost.
  auto fault_done = [&] {
    std::lock_guard lock(mu_);
    auto& s = seen_[h.key];
    s.faulted = true;
    s.fault_end = Clock::now();
  };

  // Only the head was read and nothing is forwarded, so the service never sees this request.
  if (faulted && fault == Fault::Reset) {
    fault_done();
    ResetOnClose(fd);
    return false;
  }
  if (faulted && fault == Fault::ResetMidUpload) {
    // Half of the body arrives, then the connection breaks.
    ReadUpTo(fd, body, h.content_length / 2);
    fault_done();
    ResetOnClose(fd);
    return false;
  }
  // The faults below strike after the complete request has arrived; a client that breaks off by
  // itself ends here.
  bool whole = ReadUpTo(fd, body, h.content_length);
  if (!whole) {
    ResetOnClose(fd);
    return false;
  }
  // Both leave the service untouched and differ only in the choice above: KeptAliveClose needs a
  // connection that has already served a request.
  if (faulted && (fault == Fault::KeptAliveClose || fault == Fault::CloseAfterBody)) {
    // The whole request arrived; the connection ends in order, unanswered.
    fault_done();
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }
  // The proxy gives this answer itself, without asking the service.
  if (faulted && fault == Fault::Busy) {
    std::string resp = "HTTP/1.1 " + std::to_string(busy.status) +
                       " Busy\r\nContent-Length: " + std::to_string(busy.body.size()) + "\r\n";
    for (const auto& [k, v] : busy.headers) resp += k + ": " + v + "\r\n";
    resp += "\r\n" + busy.body;
    bool sent = SendAll(fd, resp.data(), resp.size());
    fault_done();
    return sent;  // the connection stays open, as a service's would
  }
  if (faulted && fault == Fault::Stall) {
    // Not a byte until the client gives up or the stall ends.
    auto until = Clock::now() + std::chrono::milliseconds(stall_ms_.load());
    bool gave_up = false;
    while (Clock::now() < until && !stopping_ && !gave_up) {
      pollfd p{fd, POLLIN, 0};
      char c;
      // Readable with nothing to read means the client closed or reset the connection. MSG_PEEK
      // leaves bytes in place, and further bytes from the client do not count as giving up.
      gave_up = ::poll(&p, 1, 10) > 0 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }
    fault_done();
    if (gave_up) {
      std::lock_guard lock(mu_);
      ++stats_.stalls_given_up;
    }
    ResetOnClose(fd);
    return false;
  }

  std::string answer;
  // An unreachable or silent service looks like a reset to the client, but is not counted as a
  // dealt fault.
  if (!Forward(h.text, body, answer)) {
    ResetOnClose(fd);
    return false;
  }
  auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) {
    ResetOnClose(fd);
    return false;
  }
  // Forward read up to the close, so everything after the head is the body and its size is known.
  std::string head = KeepAlive(answer.substr(0, end + 4), h.method, answer.size() - end - 4);
  std::string rest = answer.substr(end + 4);
  if (faulted && fault == Fault::LostAnswer) {
    fault_done();  // the service did the work; the client hears nothing of it
    ResetOnClose(fd);
    return false;
  }
  if (faulted && (fault == Fault::CutBody || fault == Fault::ShortReply)) {
    // The head and half of the body, then a reset or an orderly end.
    std::string out = head + rest.substr(0, rest.size() / 2);
    SendAll(fd, out.data(), out.size());
    fault_done();
    if (fault == Fault::CutBody) {
      ResetOnClose(fd);
    } else {
      ::shutdown(fd, SHUT_RDWR);
    }
    return false;
  }
  std::string out = head + rest;
  return SendAll(fd, out.data(), out.size());
}

bool FaultProxy::Forward(const std::string& request_head, const std::string& body, std::string& answer) {
  int up = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
  ::inet_pton(AF_INET, upstream_host_ == "localhost" ? "127.0.0.1" : upstream_host_.c_str(), &a.sin_addr);
  if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(up);
    return false;
  }
  // One request per upstream connection: its answer ends where the connection does.
  std::string head = CloseAfter(request_head);
  bool sent = SendAll(up, head.data(), head.size()) && SendAll(up, body.data(), body.size());
  char tmp[65536];
  for (ssize_t k; sent && (k = ::recv(up, tmp, sizeof tmp, 0)) > 0;) answer.append(tmp, static_cast<size_t>(k));
  ::close(up);
  // A connection that closes without a byte counts as a failure, even if the request went out
  // whole.
  return sent && !answer.empty();
}

}  // namespace kb::fakes
