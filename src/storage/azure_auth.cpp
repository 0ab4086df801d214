/*
 * Signs storage requests with the account key. Sign adds the date and version headers, has
 * StringToSign lay out the request as text, and puts the HMAC of that text in the Authorization
 * header. The service rebuilds the same text from what it receives, so headers and URL must be
 * final before signing.
 */
#include "storage/azure_auth.h"

#include <algorithm>
#include <map>

#include "core/crypto/crypto.h"
#include "core/net/url.h"
#include "core/text/base64.h"
#include "core/text/strings.h"
#include "core/time.h"

namespace kb::storage::azure {

Result<SharedKeyCredential> SharedKeyCredential::Make(std::string account_name, std::string_view account_key) {
  auto key = base64::Decode(account_key);
  if (!key) return Fail(Error::Wrap("decode account key", key.error()));
  return SharedKeyCredential(std::move(account_name), std::move(*key));
}

Result<std::string> StringToSign(const std::string& account, const http::Request& req, int64_t content_length) {
  auto u = url::Parse(req.url);
  if (!u) return Fail(u.error());
  auto h = [&](std::string_view name) { return http::HeaderValue(req.headers, name); };
  std::string s = req.method + "\n";
  // An absent header still contributes its empty line, because the service tells these fields
  // apart by position.
  for (auto name : {"Content-Encoding", "Content-Language"}) s += h(name) + "\n";
  // Since version 2015-02-21 a zero length is signed as empty.
  s += (content_length > 0 ? std::to_string(content_length) : "") + "\n";
  for (auto name : {"Content-MD5", "Content-Type", "Date", "If-Modified-Since", "If-Match", "If-None-Match",
                    "If-Unmodified-Since", "Range"}) {
    s += h(name) + "\n";
  }
  // The map gives the required order by lower-case name. Values are trimmed, so " BlockBlob " is
  // signed as "x-ms-blob-type:BlockBlob".
  std::map<std::string, std::string> ms;
  for (const auto& [k, v] : req.headers) {
    std::string lk = str::ToLower(k);
    if (lk.starts_with("x-ms-")) ms[lk] = std::string(str::TrimSpace(v));
  }
  for (const auto& [k, v] : ms) s += k + ":" + v + "\n";
  // The path is signed as escaped in the URL. With a path-style URL the account appears twice, as
  // in "/acct/acct/c%20x/a".
  s += "/" + account + (u->raw_path.empty() ? "/" : u->raw_path);
  // Query parameters: lower-case names in order, values unescaped, joined by ",".
  std::map<std::string, std::vector<std::string>> q;
  if (!u->raw_query.empty()) {
    for (const auto& part : str::Split(u->raw_query, '&')) {
      auto eq = part.find('=');
      // Without "=" the whole part is the name and the value is empty.
      auto name = url::QueryUnescape(part.substr(0, eq));
      auto value = url::QueryUnescape(eq == std::string::npos ? "" : part.substr(eq + 1));
      if (!name || !value) return Fail("invalid query in request URL");
      q[str::ToLower(*name)].push_back(*value);
    }
  }
  // For "comp=block&blockid=QQ%3D%3D" this adds "\nblockid:QQ==" and then "\ncomp:block".
  for (auto& [k, vs] : q) {
    std::sort(vs.begin(), vs.end());
    s += "\n" + k + ":" + str::Join(vs, ",");
  }
  return s;
}

Error SharedKeyCredential::Sign(http::Request& req, int64_t content_length) const {
  // Both headers go in before StringToSign runs, since they are part of the signed text. Headers
  // are appended, so `req` must not have been signed before.
  req.headers.emplace_back("x-ms-date", FormatUTC(Time::Now(), "%a, %d %b %Y %H:%M:%S GMT"));
  req.headers.emplace_back("x-ms-version", std::string(kApiVersion));
  auto sts = StringToSign(account_, req, content_length);
  if (!sts) return sts.error();
  auto mac = crypto::HmacSha256Of(key_, *sts);
  std::string sig = base64::Encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  req.headers.emplace_back("Authorization", "SharedKey " + account_ + ":" + sig);
  return Error();
}

}  // namespace kb::storage::azure
