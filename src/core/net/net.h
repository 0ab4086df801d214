// Plain TCP reachability: whether a connection to an address can be opened.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"

namespace kb::net {

// Opens a TCP connection to "host:port" ("[v6]:port" for IPv6 literals)
// within `timeout` and closes it at once. Errors read "dial tcp <addr>: <reason>".
Error DialTCP(const std::string& address, std::chrono::milliseconds timeout);

}  // namespace kb::net
