/*
 * Gets OAuth bearer tokens for storage requests and keeps each until shortly before it expires.
 * DefaultTokenSource or ServiceAccountTokenSource picks the kind of source; after that, callers
 * use only Token. Token answers from its cache or, with the mutex held, asks the subclass for a
 * request, sends it with retries and has ReadAnswer turn the reply into a token and an expiry. A
 * key document is parsed when its source is made, but its private key is first used when a token
 * is fetched, so a malformed one shows up only then.
 */
#include "storage/gcs_auth.h"

#include "core/crypto/crypto.h"
#include "core/net/http_retry.h"
#include "core/os/fs.h"
#include "core/os/system.h"
#include "core/text/base64.h"
#include "core/text/strings.h"

namespace kb::storage::gcs {
namespace {

// Tokens are renewed this long before they expire.
constexpr int64_t kRenewEarlySeconds = 60;

struct TokenAnswer {
  std::string access_token;
  int64_t expires_in = 0;
  std::string error;
  std::string error_description;
  static constexpr auto Fields() {
    using T = TokenAnswer;
    return std::make_tuple(json::F("access_token", &T::access_token), json::F("expires_in", &T::expires_in),
                           json::F("error", &T::error), json::F("error_description", &T::error_description));
  }
};

// The token of one answer of a token endpoint, with its expiry.
Result<std::pair<std::string, Time>> ReadAnswer(const http::Response& resp) {
  TokenAnswer a;
  // The decode error is held back until the status is known, because a refusal may carry a body
  // that is not JSON and the status is then the useful part. A 400 with error "invalid_grant" and
  // description "Bad key" reads "400 invalid_grant: Bad key".
  auto err = json::Decode(resp.body, a);
  if (!resp.ok()) {
    std::string detail = std::to_string(resp.status);
    if (err.ok() && !a.error.empty()) detail += " " + a.error;
    if (err.ok() && !a.error_description.empty()) detail += ": " + a.error_description;
    return Fail("oauth2: cannot fetch token: " + detail);
  }
  if (!err.ok()) return Fail(Error::Wrap("oauth2: cannot read token answer", err));
  if (a.access_token.empty()) return Fail("oauth2: server response missing access_token");
  // A missing, zero or negative lifetime counts as an hour. A lifetime of 60 seconds or less is
  // accepted too, but Token then finds it already due and fetches again on its next call.
  return std::make_pair(a.access_token, Time::Now() + std::chrono::seconds(a.expires_in > 0 ? a.expires_in : 3600));
}

struct JwtHeader {
  std::string alg, typ, kid;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("alg", &JwtHeader::alg), json::F("typ", &JwtHeader::typ),
                           json::F("kid", &JwtHeader::kid, json::kOmitEmpty));
  }
};

// MakeAssertion fills this by position, so reordering the three strings would still compile and
// put values under the wrong claims. Both times are Unix seconds.
struct JwtClaims {
  std::string iss, scope, aud;
  int64_t iat = 0, exp = 0;
  static constexpr auto Fields() {
    using C = JwtClaims;
    return std::make_tuple(json::F("iss", &C::iss), json::F("scope", &C::scope), json::F("aud", &C::aud),
                           json::F("iat", &C::iat), json::F("exp", &C::exp));
  }
};

class CachingSource : public TokenSource {
 public:
  explicit CachingSource(http::Client& client) : client_(client) {}
  Result<std::string> Token(const Context& ctx) override {
    // Held through the whole fetch: callers that arrive during a renewal wait and then find the
    // new token, rather than each requesting one.
    std::lock_guard lock(mu_);
    if (!token_.empty() && Time::Now() + std::chrono::seconds(kRenewEarlySeconds) < expiry_) return token_;
    // Built once, so each retry sends a copy with the same assertion. A key that cannot sign fails
    // here, before anything is sent.
    auto req = Request();
    if (!req) return Fail(req.error());
    // Retried like any request; a refusal (a wrong key) is not.
    auto resp = http::DoWithRetry(client_, ctx, http::RetryPolicy::Default(), [&](int) { return *req; });
    if (!resp) return Fail(Error::Wrap("oauth2: cannot fetch token", resp.error()));
    auto got = ReadAnswer(*resp);
    if (!got) return Fail(http::AfterAttempts(got.error(), resp->attempts));
    // Stored only after a complete success; a failed fetch leaves the old pair in place and the
    // next call tries again.
    token_ = got->first;
    expiry_ = got->second;
    return token_;
  }

 protected:
  // Runs with mu_ held, so an override must not call Token: the mutex is not recursive.
  virtual Result<http::Request> Request() = 0;

 private:
  // Not owned; the client must outlive the source.
  http::Client& client_;
  std::mutex mu_;
  std::string token_;
  Time expiry_;
};

class ServiceAccountSource : public CachingSource {
 public:
  ServiceAccountSource(http::Client& client, ServiceAccountKey key) : CachingSource(client), key_(std::move(key)) {}

 protected:
  Result<http::Request> Request() override {
    auto assertion = MakeAssertion(key_, Time::Now());
    if (!assertion) return Fail(assertion.error());
    http::Request req{.method = "POST", .url = key_.token_uri};
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // The grant type is escaped for its colons. The assertion is base64url text joined by dots,
    // which a form body carries as it is.
    req.body = "grant_type=" + http::Escape("urn:ietf:params:oauth:grant-type:jwt-bearer") + "&assertion=" + *assertion;
    return req;
  }

 private:
  ServiceAccountKey key_;
};

// The instance's own service account, from the metadata server (GCE_METADATA_HOST overrides its address).
class MetadataSource : public CachingSource {
 public:
  using CachingSource::CachingSource;

 protected:
  Result<http::Request> Request() override {
    std::string host = sys::GetEnv("GCE_METADATA_HOST");
    if (host.empty()) host = "169.254.169.254";
    http::Request req{.method = "GET",
                      .url = "http://" + host + "/computeMetadata/v1/instance/service-accounts/default/token"};
    // The metadata server refuses requests that lack this header.
    req.headers.emplace_back("Metadata-Flavor", "Google");
    return req;
  }
};

}  // namespace

Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json_text) {
  ServiceAccountKey key;
  if (auto e = json::Decode(json_text, key); !e.ok()) return Fail(Error::Wrap("google: invalid credentials JSON", e));
  if (key.type != "service_account") {
    return Fail("google: unsupported credentials type " + str::Quote(key.type) + " (want \"service_account\")");
  }
  // Only presence is checked here; whether private_key is usable shows when MakeAssertion signs
  // with it.
  if (key.client_email.empty() || key.private_key.empty()) {
    return Fail("google: service account credentials lack client_email or private_key");
  }
  // Must be filled in before signing, since the URI is both the address posted to and the audience
  // claim inside the assertion.
  if (key.token_uri.empty()) key.token_uri = kDefaultTokenURI;
  return key;
}

Result<std::string> MakeAssertion(const ServiceAccountKey& key, const Time& now) {
  // The signature covers exactly these bytes, so the same string is reused in the result instead
  // of being encoded again. With `now` at 1000, iat is 1000 and exp is 4600.
  std::string signing_input =
      base64::EncodeURL(json::Encode(JwtHeader{"RS256", "JWT", key.private_key_id})) + "." +
      base64::EncodeURL(json::Encode(
          JwtClaims{key.client_email, std::string(kScope), key.token_uri, now.unix_sec, now.unix_sec + 3600}));
  auto sig = crypto::SignRsaSha256(key.private_key, signing_input);
  if (!sig) return Fail(Error::Wrap("google: cannot sign the token request", sig.error()));
  return signing_input + "." + base64::EncodeURL(*sig);
}

Result<std::unique_ptr<TokenSource>> ServiceAccountTokenSource(http::Client& client, std::string_view key_json) {
  auto key = ParseServiceAccountKey(key_json);
  if (!key) return Fail(key.error());
  return std::make_unique<ServiceAccountSource>(client, *std::move(key));
}

Result<std::unique_ptr<TokenSource>> DefaultTokenSource(http::Client& client, bool emulator) {
  std::string file = sys::GetEnv("GOOGLE_APPLICATION_CREDENTIALS");
  // A named file wins even with an emulator, and one that cannot be read is an error rather than a
  // reason to try the next source.
  if (!file.empty()) {
    auto text = fs::ReadFile(file);
    if (!text) return Fail(Error::Wrap("google: cannot read GOOGLE_APPLICATION_CREDENTIALS", text.error()));
    return ServiceAccountTokenSource(client, *text);
  }
  // A success that holds a null pointer: callers must test the pointer as well as the result.
  if (emulator) return std::unique_ptr<TokenSource>();  // emulators take anonymous requests
  if (str::EqualFold(sys::GetEnv("NO_GCE_CHECK"), "true")) {
    return Fail(
        "google: could not find default credentials: set GOOGLE_APPLICATION_CREDENTIALS or give a service account "
        "key (the metadata server is not asked because NO_GCE_CHECK is true)");
  }
  // Nothing is contacted yet; an unreachable metadata server shows at the first Token call.
  return std::unique_ptr<TokenSource>(std::make_unique<MetadataSource>(client));
}

}  // namespace kb::storage::gcs
