// A loopback stand-in for the SQL Server Browser service: answers each probe
// datagram with the next reply of a table (the last one repeats), or stays
// silent when the table is empty. Header-only so any test can use it.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kb::testing {

// The constructor binds a socket and starts a thread that runs Serve(), which logs a probe, counts
// it and then answers; the destructor stops and joins that thread before closing the socket. The
// test's thread reads the count through an atomic and the log under mu_.
class BrowserFake {
 public:
  explicit BrowserFake(std::vector<std::string> replies) : replies_(std::move(replies)) {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Port zero in the bind lets the system pick a free port, so the real one has to be read back
    // before Addr() can name it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because Serve() uses the socket and the reply table at once.
    thread_ = std::thread([this] { Serve(); });
  }
  ~BrowserFake() {
    // Serve() rereads this flag after a poll of at most 50 ms, so the join is short even when no
    // probe arrives.
    stop_ = true;
    thread_.join();
#ifdef _WIN32
    closesocket(fd_);
#else
    ::close(fd_);
#endif
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Probes() const { return probes_; }
  std::vector<std::string> ProbeBytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  // A well-formed reply: 0x05, the little-endian length, the text.
  static std::string Reply(const std::string& text) {
    std::string r(3, '\0');
    r[0] = 0x05;
    // A 300-byte text gives 0x2c and then 0x01; two bytes hold lengths up to 65535.
    r[1] = static_cast<char>(text.size() & 0xff);
    r[2] = static_cast<char>(text.size() >> 8);
    return r + text;
  }

 private:
  void Serve() {
    // Larger than any UDP payload, so no probe is cut short.
    std::string buf(70000, '\0');
    while (!stop_) {
#ifdef _WIN32
      WSAPOLLFD p{};
      p.fd = fd_;
      p.events = POLLRDNORM;
      if (WSAPoll(&p, 1, 50) <= 0) continue;
#else
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
#endif
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int n = static_cast<int>(
          ::recvfrom(fd_, buf.data(), static_cast<int>(buf.size()), 0, reinterpret_cast<sockaddr*>(&from), &len));
      if (n < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.emplace_back(buf.data(), static_cast<size_t>(n));
      }
      // Counted after logging, so a test that sees Probes() reach n finds at least n entries in
      // ProbeBytes(). With two replies, probes 0, 1 and 2 get entries 0, 1 and 1.
      size_t i = static_cast<size_t>(probes_++);
      if (replies_.empty()) continue;
      const std::string& r = replies_[std::min(i, replies_.size() - 1)];
      ::sendto(fd_, r.data(), static_cast<int>(r.size()), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

#ifdef _WIN32
  SOCKET fd_;
#else
  int fd_;
#endif
  int port_ = 0;
  std::vector<std::string> replies_;
  std::atomic<bool> stop_{false};
  std::atomic<int> probes_{0};
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

}  // namespace kb::testing
