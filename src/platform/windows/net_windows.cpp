/*
 * Checks whether a TCP address can be reached: the connection is closed again and just the outcome
 * is returned. DialTCP starts Winsock once per process, resolves the host and tries its addresses
 * in turn until one connects, otherwise reporting the last failure. ConnectOne uses a non-blocking
 * socket so that select can bound the wait. The time-out applies to each address anew, so two
 * silent addresses can take twice as long.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "core/net/net.h"
#include "core/net/udp.h"  // SplitHostPort

namespace kb::net {
namespace {

std::string WsaText(int code) { return "winsock error " + std::to_string(code); }

Error ConnectOne(const addrinfo* ai, long timeout_ms) {
  SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s == INVALID_SOCKET) return Error::New(WsaText(WSAGetLastError()));
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  Error err;
  if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK) {
      err = Error::New(WsaText(code));
    } else {
      fd_set wr, ex;
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      FD_SET(s, &wr);
      // Winsock reports a failed connect in the exception set and a successful one in the write
      // set, so both are watched.
      FD_SET(s, &ex);
      // 2500 ms becomes 2 s and 500000 µs.
      timeval tv{static_cast<long>(timeout_ms / 1000), static_cast<long>((timeout_ms % 1000) * 1000)};
      int n = select(0, nullptr, &wr, &ex, &tv);
      if (n == 0) {
        err = Error::New("i/o timeout");
      } else if (n < 0 || FD_ISSET(s, &ex)) {
        int so = 0;
        int len = sizeof so;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so), &len);
        err = Error::New(WsaText(so ? so : WSAGetLastError()));
      }
    }
  }
  closesocket(s);
  return err;
}

}  // namespace

Error DialTCP(const std::string& address, std::chrono::milliseconds timeout) {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  std::string host, port;
  const std::string where = "dial tcp " + address + ": ";
  if (!SplitHostPort(address, host, port)) return Error::New(where + "missing port in address");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) return Error::New(where + WsaText(rc));
  Error err = Error::New("no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    err = ConnectOne(ai, static_cast<long>(timeout.count()));
    if (err.ok()) break;
  }
  freeaddrinfo(res);
  return !err.ok() ? Error::New(where + err.Message()) : Error();
}

}  // namespace kb::net
