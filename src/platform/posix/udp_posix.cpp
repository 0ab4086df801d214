// POSIX implementation of core/udp.h.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/net/udp.h"

namespace kb::net {
namespace {

using Clock = std::chrono::steady_clock;

Error Errno(const std::string& op) { return Error::New(op + ": " + std::strerror(errno)); }

// Owns a connected UDP socket, so send needs no address and recv takes datagrams from that peer
// only. One absolute deadline covers reads and writes and stays in force across calls until
// SetDeadline replaces it; before the first SetDeadline, waits are unbounded.
class PosixUdpConn : public UdpConn {
 public:
  PosixUdpConn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  ~PosixUdpConn() override { ::close(fd_); }

  Error SetDeadline(std::chrono::milliseconds timeout) override {
    deadline_ = Clock::now() + timeout;
    has_deadline_ = true;
    return Error();
  }

  Error Write(std::string_view datagram) override {
    if (auto e = Wait(POLLOUT); !e.ok()) return Error::Wrap("write " + remote_, e);
    for (;;) {
      ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
      if (n >= 0) return Error();
      if (errno != EINTR) return Errno("write " + remote_);
    }
  }

  // One call returns one datagram, cut down to the bytes received; an empty datagram is a success
  // with an empty string.
  Result<std::string> Read(size_t max_size) override {
    std::string buf(max_size, '\0');
    for (;;) {
      if (auto e = Wait(POLLIN); !e.ok()) return Fail(Error::Wrap("read " + remote_, e));
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n >= 0) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      // poll can report a datagram that is gone by the time recv runs. MSG_DONTWAIT turns that
      // into EAGAIN, and the next Wait still honours the same deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(Errno("read " + remote_));
    }
  }

 private:
  Error Wait(short events) {
    for (;;) {
      int timeout_ms = -1;
      if (has_deadline_) {
        // Recomputed on each pass, so interrupted polls do not extend the total wait. The cast
        // drops fractions: 0.7 ms left becomes 0 and counts as a time-out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return ErrTimeout();
        timeout_ms = static_cast<int>(left);
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, timeout_ms);
      if (r > 0) return Error();
      if (r == 0) return ErrTimeout();
      if (errno != EINTR) return Errno("poll");
    }
  }

  int fd_;
  std::string remote_;
  bool has_deadline_ = false;
  Clock::time_point deadline_;
};

}  // namespace

Result<std::unique_ptr<UdpConn>> DialUdp(const std::string& addr, std::chrono::milliseconds /*timeout*/) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return Fail("invalid address " + addr);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail("lookup " + host + ": " + gai_strerror(rc));
  // Holds the latest failure, so the caller sees why the last address was rejected.
  Error last = Error::New("lookup " + host + ": no addresses");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Errno("socket");
      continue;
    }
    // For UDP, connect only fixes the peer and sends nothing; success does not show that anyone is
    // listening.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return std::unique_ptr<UdpConn>(new PosixUdpConn(fd, addr));
    }
    last = Errno("dial udp " + addr);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Fail(last);
}

}  // namespace kb::net
