/*
 * Tests whether a TCP address can be reached: the host is resolved, each result is tried in turn
 * until one connects, and the connection is closed at once. No socket is handed to the caller.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/net/net.h"
#include "core/net/udp.h"  // SplitHostPort

namespace kb::net {
namespace {

Error ConnectOne(const addrinfo* ai, int timeout_ms) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Error::New(std::strerror(errno));
  // Non-blocking mode makes connect return at once with EINPROGRESS, so that poll can enforce the
  // timeout. A writable socket only means the attempt has ended; SO_ERROR tells whether it
  // succeeded.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  Error err;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      err = Error::New(std::strerror(errno));
    } else {
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1, timeout_ms);
      int so = 0;
      socklen_t len = sizeof so;
      if (n == 0)
        err = Error::New("i/o timeout");
      else if (n < 0)
        err = Error::New(std::strerror(errno));
      else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0 || so != 0)
        err = Error::New(std::strerror(so ? so : errno));
    }
  }
  close(fd);
  return err;
}

}  // namespace

Error DialTCP(const std::string& address, std::chrono::milliseconds timeout) {
  std::string host, port;
  const std::string where = "dial tcp " + address + ": ";
  if (!SplitHostPort(address, host, port)) return Error::New(where + "missing port in address");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Error::New(where + gai_strerror(rc));
  Error err = Error::New("no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // The timeout applies to each address separately: 5 seconds and two silent addresses can take
    // 10. When all fail, the last error is reported.
    err = ConnectOne(ai, static_cast<int>(timeout.count()));
    if (err.ok()) break;
  }
  freeaddrinfo(res);
  return !err.ok() ? Error::New(where + err.Message()) : Error();
}

}  // namespace kb::net
