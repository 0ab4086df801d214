// A connected UDP socket with time-outs, for request/answer probes of local
// services. Not shared between threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"

namespace kb::net {

class UdpConn {
 public:
  virtual ~UdpConn() = default;
  // Every later Write and Read fails with ErrTimeout() once `timeout` from now has passed.
  virtual Error SetDeadline(std::chrono::milliseconds timeout) = 0;
  virtual Error Write(std::string_view datagram) = 0;
  // Receives one datagram of at most `max_size` bytes (the rest of a longer one is lost).
  virtual Result<std::string> Read(size_t max_size) = 0;
};

// Connects a UDP socket to "host:port" (IPv4 or IPv6 literal or a name; "[v6]:port").
// A UDP connect sends nothing, so it does not wait for the peer; `timeout` is
// the most a name look-up may take. Errors: "invalid address <addr>", the system's.
Result<std::unique_ptr<UdpConn>> DialUdp(const std::string& addr, std::chrono::milliseconds timeout);

// Splits "host:port" / "[v6]:port"; false when the form or the port is wrong.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port);

}  // namespace kb::net
