// URL parsing for settings that hold an address (server URL, storage endpoints).
//
//   auto u = url::Parse("https://user@backup.example:8443/path?q=1#top");
//   u->Scheme == "https"; u->Hostname() == "backup.example"; u->Port() == "8443"
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kb::url {

struct UserInfo {
  bool present = false;  // an "@" introduced user information
  std::string username;
  std::string password;
  bool has_password = false;
};

struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // "scheme:rest" where rest does not begin with "/"
  UserInfo user;
  std::string host;          // host or host:port, unescaped; IPv6 literals keep their brackets
  std::string path;          // unescaped
  std::string raw_path;      // the path as written (escapes kept)
  std::string raw_query;     // without "?", not unescaped
  std::string fragment;      // without "#", unescaped
  bool force_query = false;  // a "?" with nothing after it
  bool omit_host = false;    // "scheme:/path": no authority at all

  // Host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // The digits after the host's last ":" (outside brackets); empty when none.
  std::string Port() const;
};

// Parses an absolute URL or a relative reference. Errors read like
// `parse "http://[::1": missing ']' in host`.
Result<URL> Parse(std::string_view raw);

// Decodes %XX escapes in a query component, turning "+" into a space.
Result<std::string> QueryUnescape(std::string_view s);
// Decodes %XX escapes in a path segment.
Result<std::string> PathUnescape(std::string_view s);

}  // namespace kb::url
