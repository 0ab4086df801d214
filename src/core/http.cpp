// Helpers of the HTTP client that do not depend on the transport.
#include "core/http.h"

#include "core/strings.h"

namespace kb::http {

// An absent header and one with an empty value look the same to the caller.
std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (str::EqualFold(k, name)) return v;
  }
  return {};
}

// Works byte by byte, so a UTF-8 character becomes several escapes. "a b/c" gives "a%20b%2Fc", or
// "a%20b/c" with `keep_slash`. An existing "%" is escaped too, so escaping twice changes the text.
std::string Escape(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace kb::http
