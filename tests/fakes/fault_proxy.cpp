#include "fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "core/strings.h"

namespace kb::fakes {
namespace {

using Clock = std::chrono::steady_clock;

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Closes with a TCP reset instead of an orderly end.
void ResetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Reads until `buf` holds `want` bytes in all; false when the peer ends first.
bool ReadUpTo(int fd, std::string& buf, size_t want) {
  char tmp[65536];
  while (buf.size() < want) {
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
    if (buf.size() > (1 << 20)) return false;
    ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
    if (k <= 0) return false;
    buf.append(tmp, static_cast<size_t>(k));
  }
  h.text = buf.substr(0, end + 4);
  rest = buf.substr(end + 4);
  auto lines = str::Split(h.text.substr(0, end), '\n');
  auto first = str::Split(std::string(str::TrimSpace(lines[0])), ' ');
  if (first.size() < 2) return false;
  h.method = first[0];
  h.target = first[1];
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
  std::string out;
  for (const auto& raw : str::Split(head.substr(0, head.size() - 4), '\n')) {
    std::string line(raw);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (str::ToLower(line).starts_with("connection:")) continue;
    out += line + "\r\n";
  }
  return out + "Connection: close\r\n\r\n";
}

}  // namespace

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
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("fault proxy: cannot listen on loopback");
  url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultProxy::~FaultProxy() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

void FaultProxy::Arm(Fault fault, int n, std::string match, std::string except) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  n_ = n;
  match_ = std::move(match);
  except_ = std::move(except);
  seen_.clear();
  stats_ = Stats{};
}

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

FaultProxy::Stats FaultProxy::stats() {
  std::lock_guard lock(mu_);
  return stats_;
}

void FaultProxy::AcceptLoop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 || stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FaultProxy::Serve(int fd) {
  Head h;
  std::string body;
  if (!ReadHead(fd, h, body)) return (void)::close(fd);

  // Count the request and decide its fate.
  Fault fault{};
  bool faulted = false;
  Answer busy;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    ++stats_.requests;
    auto& s = seen_[h.key];
    if (s.faulted) {
      stats_.backoff += std::chrono::duration_cast<std::chrono::milliseconds>(now - s.fault_end);
      s.faulted = false;
    }
    ++s.count;
    if (s.count <= n_ && (match_.empty() || h.key.find(match_) != std::string::npos) &&
        (except_.empty() || h.key.find(except_) == std::string::npos)) {
      faulted = true;
      fault = fault_;
      busy = busy_;
      ++stats_.faults;
    }
  }
  auto fault_done = [&] {
    std::lock_guard lock(mu_);
    auto& s = seen_[h.key];
    s.faulted = true;
    s.fault_end = Clock::now();
  };

  if (faulted && fault == Fault::Reset) {
    fault_done();
    return ResetClose(fd);
  }
  bool whole = ReadUpTo(fd, body, h.content_length);
  if (faulted && fault == Fault::Busy) {
    std::string resp = "HTTP/1.1 " + std::to_string(busy.status) +
                       " Busy\r\nContent-Length: " + std::to_string(busy.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : busy.headers) resp += k + ": " + v + "\r\n";
    resp += "\r\n" + busy.body;
    SendAll(fd, resp.data(), resp.size());
    fault_done();
    return (void)::close(fd);
  }
  if (faulted && fault == Fault::Stall) {
    auto until = Clock::now() + std::chrono::milliseconds(stall_ms_.load());
    while (Clock::now() < until && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fault_done();
    return ResetClose(fd);
  }
  if (!whole) return ResetClose(fd);

  int up = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
  ::inet_pton(AF_INET, upstream_host_ == "localhost" ? "127.0.0.1" : upstream_host_.c_str(), &a.sin_addr);
  if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(up);
    return ResetClose(fd);
  }
  std::string head = CloseAfter(h.text);
  bool sent = SendAll(up, head.data(), head.size()) && SendAll(up, body.data(), body.size());
  // The answer's head says "Connection: close" too, so the client never
  // sends a second request on this connection.
  std::string answer;
  bool head_sent = false;
  char tmp[65536];
  for (ssize_t k; sent && (k = ::recv(up, tmp, sizeof tmp, 0)) > 0;) {
    answer.append(tmp, static_cast<size_t>(k));
    if (faulted) continue;  // read all, pass nothing on
    if (!head_sent) {
      auto end = answer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::string out = CloseAfter(answer.substr(0, end + 4)) + answer.substr(end + 4);
      head_sent = true;
      answer.clear();
      if (!SendAll(fd, out.data(), out.size())) break;
    } else {
      if (!SendAll(fd, answer.data(), answer.size())) break;
      answer.clear();
    }
  }
  ::close(up);
  if (faulted && fault == Fault::CutBody) {
    // The head and half of the body, then the connection breaks.
    auto end = answer.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string out = CloseAfter(answer.substr(0, end + 4)) + answer.substr(end + 4, (answer.size() - end - 4) / 2);
      SendAll(fd, out.data(), out.size());
    }
  }
  if (faulted) {
    fault_done();
    return ResetClose(fd);
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read to the end before the socket goes.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 1000);
  ::close(fd);
}

}  // namespace kb::fakes
