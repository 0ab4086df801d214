#include "core/net/url.h"

#include "core/text/strings.h"

namespace kb::url {
namespace {

// What an escape is decoded for; hosts and zones allow fewer characters.
enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool In(std::string_view set, unsigned char c) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// True when `c` may not appear unescaped in a host name or an IPv6 zone:
// besides letters and digits, hosts take the unreserved marks, the
// sub-delimiters, the port colon, IPv6 brackets, and a few characters some
// resolvers accept in names.
bool NotAllowedInHost(unsigned char c) { return !IsAlnum(c) && !In("-_.~!$&'()*+,;=:[]<>\"", c); }

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + str::Quote(s)); }

Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return Fail(EscapeError(s.substr(i, 3)));
      std::string_view esc = s.substr(i, 3);
      unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // In a host only bytes outside ASCII may be escaped, except "%25" that
      // introduces an IPv6 zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") return Fail(EscapeError(esc));
      if (mode == Mode::kZone && esc != "%25" && v != ' ' && NotAllowedInHost(v)) return Fail(EscapeError(esc));
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && NotAllowedInHost(c))
      return Fail("invalid character " + str::Quote(s.substr(i, 1)) + " in host name");
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

struct SchemeSplit {
  std::string_view scheme, rest;
};

// A scheme is a letter followed by letters, digits, "+", "-" or ".", ended by ":".
// Anything else before the first ":" means there is no scheme.
Result<SchemeSplit> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Fail("invalid port " + str::Quote(colon_port) + " after host");
    // An IPv6 zone ("%25eth0") allows more characters than the address.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(close), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return Fail("invalid port " + str::Quote(colon_port) + " after host");
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s)
    if (!IsAlnum(c) && !In("-._:~!$&'()*+,;=%@", c)) return false;
  return true;
}

Error ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return Error::New("net/url: invalid userinfo");
  u.user.present = true;
  size_t colon = info.find(':');
  auto name = Unescape(info.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.error();
  u.user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(info.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return pass.error();
    u.user.password = std::move(*pass);
    u.user.has_password = true;
  }
  return {};
}

Error ParseWithoutFragment(std::string_view raw, URL& u) {
  if (HasControlByte(raw)) return Error::New("net/url: invalid control character in URL");
  if (raw == "*") {
    u.path = u.raw_path = "*";
    return {};
  }
  auto split = SplitScheme(raw);
  if (!split) return split.error();
  u.scheme = str::ToLower(split->scheme);
  std::string_view rest = split->rest;

  size_t q = rest.find('?');
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // "mailto:someone", "urn:x:y": a rootless path after a scheme is opaque.
      u.opaque = std::string(rest);
      return {};
    }
    // "cache_object:foo/bar" is a malformed scheme, not a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return Error::New("first path segment in URL cannot contain colon");
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, u); !err.ok()) return err;
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  u.raw_path = std::string(rest);
  return {};
}

Error ParseError(std::string_view raw, const Error& cause) {
  return Error::WithCause("parse " + str::Quote(raw) + ": " + cause.Message(), cause);
}

// Splits "host:port" at the last colon when what follows is a port.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view h) {
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return {h, {}};
  return {h.substr(0, colon), h.substr(colon + 1)};
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = SplitHostPort(host).first;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const { return std::string(SplitHostPort(host).second); }

Result<URL> Parse(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view without = raw.substr(0, hash);
  URL u;
  if (Error err = ParseWithoutFragment(without, u); !err.ok()) return Fail(ParseError(without, err));
  if (hash == std::string_view::npos) return u;
  auto frag = Unescape(raw.substr(hash + 1), Mode::kFragment);
  if (!frag) return Fail(ParseError(raw, frag.error()));
  u.fragment = std::move(*frag);
  return u;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPath); }

}  // namespace kb::url
