/*
 * Splits an address at its last colon: "[::1]:80" gives "::1" and "80", while an empty host or
 * port returns false.
 */
#include "core/net.h"

namespace kb::net {

bool SplitHostPort(const std::string& a, std::string& host, std::string& port) {
  size_t colon = a.rfind(':');
  if (colon == std::string::npos || colon + 1 == a.size()) return false;
  host = a.substr(0, colon);
  port = a.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty();
}

}  // namespace kb::net
