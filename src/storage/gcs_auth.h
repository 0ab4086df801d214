// Access tokens for Google Cloud Storage: a service-account key signs a JWT
// (RS256) that its `token_uri` exchanges for a bearer token; without a key the
// default credentials are looked up (GOOGLE_APPLICATION_CREDENTIALS, then the
// instance metadata server unless NO_GCE_CHECK is true).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/net/http.h"
#include "core/text/json_record.h"
#include "core/time.h"

namespace kb::storage::gcs {

inline constexpr std::string_view kScope = "https://www.googleapis.com/auth/devstorage.read_write";
inline constexpr std::string_view kDefaultTokenURI = "https://oauth2.googleapis.com/token";

struct ServiceAccountKey {
  std::string type;
  std::string client_email;
  std::string private_key;
  std::string private_key_id;
  std::string token_uri;

  static constexpr auto Fields() {
    using K = ServiceAccountKey;
    return std::make_tuple(json::F("type", &K::type), json::F("client_email", &K::client_email),
                           json::F("private_key", &K::private_key), json::F("private_key_id", &K::private_key_id),
                           json::F("token_uri", &K::token_uri));
  }
};

// A "service_account" key document; errors never quote the key.
Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json_text);

// The signed assertion "header.claims.signature" for `key`, valid for an hour from `now`.
Result<std::string> MakeAssertion(const ServiceAccountKey& key, const Time& now);

// Hands out bearer tokens, fetching a new one shortly before the last expires.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> Token(const Context& ctx) = 0;
};

// No token source and no error: anonymous requests (only against an emulator).
// Errors: "google: could not find default credentials" and parse failures.
Result<std::unique_ptr<TokenSource>> DefaultTokenSource(http::Client& client, bool emulator);
Result<std::unique_ptr<TokenSource>> ServiceAccountTokenSource(http::Client& client, std::string_view key_json);

}  // namespace kb::storage::gcs
