#include "core/net/udp.h"

#include <charconv>

namespace kb::net {

bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  size_t colon;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) return false;  // a bare IPv6 literal needs brackets
  }
  port = addr.substr(colon + 1);
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  return !host.empty() && !port.empty() && ec == std::errc() && end == port.data() + port.size() && n > 0 && n <= 65535;
}

}  // namespace kb::net
