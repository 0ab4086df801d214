// Helpers of the HTTP client that do not depend on the transport.
#include "core/net/http.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

#include "core/text/strings.h"

namespace kb::http {

std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    // The first match wins, and a missing header looks the same to the caller as one with an empty
    // value.
    if (str::EqualFold(k, name)) return v;
  }
  return {};
}

const Error& ErrTransportFault() {
  static const Error e = Error::New("connection fault");
  return e;
}

namespace {

// "other" must stay last, because ErrTransportFaultOf returns the last error for an unknown kind.
constexpr std::string_view kFaultKinds[] = {
    "refused", "reset", "closed unanswered", "cut short", "stalled", "timed out", "tls", "other"};

// Holds one error per entry of kFaultKinds at the same index, which both lookups below rely on.
// Each has ErrTransportFault as its cause, so an error built on one matches its kind and the
// general identity.
const std::vector<Error>& FaultKindErrors() {
  static const std::vector<Error> errs = [] {
    std::vector<Error> v;
    for (auto k : kFaultKinds) v.push_back(Error::WithCause(std::string(k), ErrTransportFault()));
    return v;
  }();
  return errs;
}

struct TallyState {
  std::mutex mu;
  FaultTally tally;
};
TallyState& Tally() {
  static TallyState t;
  return t;
}

}  // namespace

const Error& ErrTransportFaultOf(std::string_view kind) {
  const auto& errs = FaultKindErrors();
  for (size_t i = 0; i < std::size(kFaultKinds); ++i) {
    if (kFaultKinds[i] == kind) return errs[i];
  }
  return errs.back();
}

std::string TransportFaultKind(const Error& err) {
  if (!Is(err, ErrTransportFault())) return {};
  const auto& errs = FaultKindErrors();
  for (size_t i = 0; i < std::size(kFaultKinds); ++i) {
    if (Is(err, errs[i])) return std::string(kFaultKinds[i]);
  }
  // Reached when the chain holds ErrTransportFault itself without one of the kind errors.
  return "other";
}

// Kinds without an increase are left out, and one missing from the earlier tally counts from 0:
// {reset 2} followed by {reset 5, tls 1} gives {reset 3, tls 1}.
FaultTally FaultTally::Since(const FaultTally& before) const {
  FaultTally d{.retries = retries - before.retries, .faults = {}};
  for (const auto& [k, n] : faults) {
    auto it = before.faults.find(k);
    int64_t was = it == before.faults.end() ? 0 : it->second;
    if (n > was) d.faults[k] = n - was;
  }
  return d;
}

std::string FaultTally::FaultsText() const {
  std::string out;
  // The map iterates in key order, so equal tallies give equal text, such as "reset=3, tls=1".
  for (const auto& [k, n] : faults) out += (out.empty() ? "" : ", ") + k + "=" + std::to_string(n);
  return out.empty() ? "none" : out;
}

FaultTally CurrentTally() {
  std::lock_guard lock(Tally().mu);
  // The copy is made while the lock is held, so retries and faults belong to the same moment.
  return Tally().tally;
}

void CountFault(std::string_view kind) {
  std::lock_guard lock(Tally().mu);
  ++Tally().tally.faults[std::string(kind)];
}

void CountRetry() {
  std::lock_guard lock(Tally().mu);
  ++Tally().tally.retries;
}

Error CheckRequest(const Request& req) {
  auto colon = req.url.find("://");
  std::string scheme = str::ToLower(req.url.substr(0, colon == std::string::npos ? 0 : colon));
  if (scheme != "http" && scheme != "https") return Error::New("unsupported URL scheme " + str::Quote(scheme));
  // RFC 9110 token characters.
  auto is_tchar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  for (const auto& [name, value] : req.headers) {
    // The empty check is needed because all_of returns true for an empty range.
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar))
      return Error::New("invalid header name " + str::Quote(name));
    // The explicit length 3 keeps the NUL in the set, where a plain C string would end before it.
    // A CR or LF in a value could otherwise begin a further header line.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Error::New("invalid value of header " + str::Quote(name) + ": holds CR, LF or NUL");
  }
  return Error();
}

std::string Escape(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Taking bytes as unsigned keeps both hex indexes within 0 to 15 for values above 0x7F. UTF-8 is
  // escaped byte by byte, so C3 A9 becomes "%C3%A9".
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
