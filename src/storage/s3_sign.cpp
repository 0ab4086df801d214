#include "storage/s3_sign.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/net/url.h"
#include "core/text/strings.h"

namespace kb::storage::s3 {
namespace {

std::string Hex(const crypto::Digest& d) { return crypto::HexEncode(d); }

std::string Raw(const crypto::Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// The Host header curl sends: the port only when it is not the scheme's default.
std::string CanonicalHost(const url::URL& u) {
  std::string port = u.Port();
  if ((u.scheme == "http" && port == "80") || (u.scheme == "https" && port == "443")) return u.Hostname();
  return str::ToLower(u.host);
}

// Query parameters decoded, escaped the strict way, sorted by name then value.
std::string CanonicalQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& part : str::Split(raw, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string k = part.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
    auto dk = url::QueryUnescape(k);
    auto dv = url::QueryUnescape(v);
    params.emplace_back(http::Escape(dk ? *dk : k), http::Escape(dv ? *dv : v));
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Lower-case names; values trimmed with inner runs of spaces folded; repeated names joined by ",".
std::map<std::string, std::string> CanonicalHeaders(const http::Request& req, const url::URL& u) {
  std::map<std::string, std::string> out;
  out["host"] = CanonicalHost(u);
  for (const auto& [k, v] : req.headers) {
    std::string name = str::ToLower(k);
    if (name == "authorization") continue;
    std::string value;
    for (char c : str::TrimSpace(v)) {
      if (c == ' ' && !value.empty() && value.back() == ' ') continue;
      value.push_back(c);
    }
    auto [it, fresh] = out.emplace(name, value);
    if (!fresh) it->second += "," + value;
  }
  return out;
}

}  // namespace

std::string CanonicalRequest(const http::Request& req, std::string_view signed_headers, std::string_view payload_hash) {
  auto u = url::Parse(req.url);
  url::URL parsed = u ? *u : url::URL{};
  auto headers = CanonicalHeaders(req, parsed);
  std::string path = parsed.raw_path.empty() ? parsed.path : parsed.raw_path;
  if (path.empty()) path = "/";
  std::string out = req.method + "\n" + path + "\n" + CanonicalQuery(parsed.raw_query) + "\n";
  for (const auto& [k, v] : headers) out += k + ":" + v + "\n";
  out += "\n";
  out += signed_headers;
  out += "\n";
  out += payload_hash;
  return out;
}

void SignV4(http::Request& req, const Credentials& creds, std::string_view region, std::string_view service,
            const Time& now, std::string_view payload_hash) {
  std::string amz_date = FormatUTC(now, "%Y%m%dT%H%M%SZ");
  std::string day = amz_date.substr(0, 8);
  std::erase_if(req.headers, [](const auto& h) {
    std::string n = str::ToLower(h.first);
    return n == "authorization" || n == "x-amz-date" || n == "x-amz-content-sha256" || n == "x-amz-security-token";
  });
  req.headers.emplace_back("x-amz-date", amz_date);
  req.headers.emplace_back("x-amz-content-sha256", std::string(payload_hash));
  if (!creds.session_token.empty()) req.headers.emplace_back("x-amz-security-token", creds.session_token);

  auto u = url::Parse(req.url);
  std::string signed_headers;
  for (const auto& [k, v] : CanonicalHeaders(req, u ? *u : url::URL{})) {
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += k;
  }
  std::string scope = day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" +
                        Hex(crypto::Sha256Of(CanonicalRequest(req, signed_headers, payload_hash)));

  std::string key = Raw(crypto::HmacSha256Of("AWS4" + creds.secret_access_key, day));
  key = Raw(crypto::HmacSha256Of(key, region));
  key = Raw(crypto::HmacSha256Of(key, service));
  key = Raw(crypto::HmacSha256Of(key, "aws4_request"));
  std::string signature = Hex(crypto::HmacSha256Of(key, to_sign));

  req.headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope +
                                                ", SignedHeaders=" + signed_headers + ", Signature=" + signature);
}

}  // namespace kb::storage::s3
