// Writing URLs and queries back out, with the escaping rules of RFC 3986.
#include "core/net/url.h"
#include "core/text/strings.h"

namespace kb::url {
namespace {

enum class Part { kPath, kUserPassword, kQueryComponent, kFragment };

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

bool ShouldEscape(unsigned char c, Part part) {
  if (IsUnreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        case Part::kPath:
          return c == '?';
        case Part::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::kQueryComponent:
          return true;
        case Part::kFragment:
          return false;
      }
  }
  if (part == Part::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string EscapePart(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && part == Part::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string EscapedPath(const URL& u) {
  if (!u.raw_path.empty()) {
    auto decoded = PathUnescape(u.raw_path);
    if (decoded && *decoded == u.path) return u.raw_path;
  }
  if (u.path == "*") return "*";
  return EscapePart(u.path, Part::kPath);
}

std::string Write(const URL& u, bool with_user) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    bool user = with_user && u.user.present;
    if ((!u.scheme.empty() || !u.host.empty() || user) && !(u.omit_host && u.host.empty() && !user)) {
      if (!u.host.empty() || !u.path.empty() || user) out += "//";
      if (user) {
        out += EscapePart(u.user.username, Part::kUserPassword);
        if (u.user.has_password) out += ":" + EscapePart(u.user.password, Part::kUserPassword);
        out += "@";
      }
      out += u.host;
    }
    std::string path = EscapedPath(u);
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += "/";
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += path;
  }
  if (u.force_query || !u.raw_query.empty()) out += "?" + u.raw_query;
  if (!u.fragment.empty()) out += "#" + EscapePart(u.fragment, Part::kFragment);
  return out;
}

}  // namespace

std::string String(const URL& u) { return Write(u, true); }
std::string Redacted(const URL& u) { return Write(u, false); }

Values ParseQuery(std::string_view raw) {
  Values out;
  for (const std::string& pair : str::Split(raw, '&')) {
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(std::string_view(pair).substr(0, eq));
    auto value = QueryUnescape(eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1));
    if (!key || !value) continue;
    out[*key].push_back(std::move(*value));
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return EscapePart(s, Part::kQueryComponent); }

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {  // std::map: names in sorted order
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(name) + "=" + QueryEscape(v);
    }
  }
  return out;
}

}  // namespace kb::url
