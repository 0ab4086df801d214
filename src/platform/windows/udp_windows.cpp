// Windows implementation of core/udp.h (Winsock).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "core/net/udp.h"
#include "platform/windows/win_util.h"

namespace kb::net {
namespace {

using Clock = std::chrono::steady_clock;

// The default argument is evaluated at each call, so it picks up the thread's latest Winsock
// error. WSAStartup and getaddrinfo return their code instead, so it is passed in.
Error WsaError(const std::string& op, int code = WSAGetLastError()) {
  return Error::New(op + ": " + win::ErrorText(static_cast<DWORD>(code)));
}

// Winsock is started once per process; later calls get the stored result, so a failed start stays
// failed.
Error StartWinsock() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA data;
    rc = WSAStartup(MAKEWORD(2, 2), &data);
  });
  return rc == 0 ? Error() : WsaError("WSAStartup", rc);
}

class WinUdpConn : public UdpConn {
 public:
  WinUdpConn(SOCKET s, std::string remote) : s_(s), remote_(std::move(remote)) {}
  ~WinUdpConn() override { closesocket(s_); }

  Error SetDeadline(std::chrono::milliseconds timeout) override {
    // Kept as a point in time that later calls share: after a 500 ms timeout, a Write that takes
    // 200 ms leaves 300 ms for the Read.
    deadline_ = Clock::now() + timeout;
    has_deadline_ = true;
    return Error();
  }

  Error Write(std::string_view datagram) override {
    if (auto e = Wait(POLLWRNORM); !e.ok()) return Error::Wrap("write " + remote_, e);
    if (::send(s_, datagram.data(), static_cast<int>(datagram.size()), 0) == SOCKET_ERROR)
      return WsaError("write " + remote_);
    return Error();
  }

  Result<std::string> Read(size_t max_size) override {
    std::string buf(max_size, '\0');
    // The wait applies the deadline, since recv itself knows nothing of it.
    if (auto e = Wait(POLLRDNORM); !e.ok()) return Fail(Error::Wrap("read " + remote_, e));
    int n = ::recv(s_, buf.data(), static_cast<int>(buf.size()), 0);
    if (n == SOCKET_ERROR) {
      int code = WSAGetLastError();
      // The datagram was longer than the buffer, which is now full: with max_size 512, a 1500-byte
      // datagram yields its first 512 bytes and the rest is lost.
      if (code != WSAEMSGSIZE) return Fail(WsaError("read " + remote_, code));
      n = static_cast<int>(buf.size());  // truncated to what the caller asked for
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  Error Wait(short events) {
    int timeout_ms = -1;
    if (has_deadline_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      // Must return here, as a negative timeout would make WSAPoll wait forever. Less than a whole
      // millisecond rounds down to 0 and counts as expired.
      if (left <= 0) return ErrTimeout();
      timeout_ms = static_cast<int>(left);
    }
    WSAPOLLFD p{};
    p.fd = s_;
    p.events = events;
    int r = WSAPoll(&p, 1, timeout_ms);
    if (r == 0) return ErrTimeout();
    if (r == SOCKET_ERROR) return WsaError("poll");
    // Error conditions on the socket also end the poll; the send or recv that follows reports
    // them.
    return Error();
  }

  SOCKET s_;
  std::string remote_;
  bool has_deadline_ = false;
  Clock::time_point deadline_;
};

}  // namespace

Result<std::unique_ptr<UdpConn>> DialUdp(const std::string& addr, std::chrono::milliseconds /*timeout*/) {
  if (auto e = StartWinsock(); !e.ok()) return Fail(e);
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return Fail("invalid address " + addr);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail(WsaError("lookup " + host, rc));
  Error last = Error::New("lookup " + host + ": no addresses");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      last = WsaError("socket");
      continue;
    }
    // Connecting a UDP socket only fixes the peer and sends nothing, so success does not show that
    // anyone is listening.
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
      ::freeaddrinfo(res);
      return std::unique_ptr<UdpConn>(new WinUdpConn(s, addr));
    }
    // Read the error before closesocket, which may replace it.
    last = WsaError("dial udp " + addr);
    closesocket(s);
  }
  ::freeaddrinfo(res);
  return Fail(last);
}

}  // namespace kb::net
