// Azure Storage Shared Key authorisation: each request is signed with
// HMAC-SHA256 under the account key over a canonical form of the request.
#pragma once

#include <string>

#include "core/error.h"
#include "core/net/http.h"

namespace kb::storage::azure {

// The service version every request asks for.
inline constexpr std::string_view kApiVersion = "2021-12-02";

class SharedKeyCredential {
 public:
  // `account_key` is the base64 text the portal shows; a key that is not
  // base64 fails without quoting it.
  static Result<SharedKeyCredential> Make(std::string account_name, std::string_view account_key);

  // Adds x-ms-date, x-ms-version and Authorization to `req`. `content_length`
  // is the body's length (the client sends it as Content-Length).
  Error Sign(http::Request& req, int64_t content_length) const;

  const std::string& Account() const { return account_; }

 private:
  SharedKeyCredential(std::string account, std::string key) : account_(std::move(account)), key_(std::move(key)) {}
  std::string account_;
  std::string key_;  // decoded key bytes
};

// The text that is signed: the verb, the standard headers, the x-ms-*
// headers and the resource with its query parameters.
Result<std::string> StringToSign(const std::string& account, const http::Request& req, int64_t content_length);

}  // namespace kb::storage::azure
