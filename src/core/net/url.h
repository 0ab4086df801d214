// URL parsing for settings that hold an address (server URL, storage endpoints).
//
//   auto u = url::Parse("https://user@backup.example:8443/path?q=1#top");
//   u->Scheme == "https"; u->Hostname() == "backup.example"; u->Port() == "8443"
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// ---- writing (url_write.cpp) ----

// The URL written out again: the path from `raw_path` when that still
// matches `path`, else escaped anew; user information, host, query and
// fragment kept.
std::string String(const URL& u);
// The same without user information, for logs and error texts.
std::string Redacted(const URL& u);

// Query parameters: each name with its values in the order they came.
using Values = std::map<std::string, std::vector<std::string>>;
// The pairs of a query text; pairs that do not decode are dropped.
Values ParseQuery(std::string_view raw_query);
// Form encoding with the names in sorted order: "a=1&b=x+y".
std::string EncodeQuery(const Values& values);
// Form escaping of one query component (space as "+").
std::string QueryEscape(std::string_view s);

}  // namespace kb::url
