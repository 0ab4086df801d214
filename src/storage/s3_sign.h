// AWS Signature Version 4 for S3 requests: the request is signed in place by
// adding x-amz-date, x-amz-content-sha256, the session token and Authorization.
#pragma once

#include <string>
#include <string_view>

#include "core/net/http.h"
#include "core/time.h"

namespace kb::storage::s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // temporary credentials only
};

// The payload hash for bodies that are not hashed up front (streamed files).
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Signs `req` for `region` and `service` at time `now`. `payload_hash` is the
// hex SHA-256 of the body or kUnsignedPayload. Every header already on the
// request is signed, and "host" is taken from the URL.
void SignV4(http::Request& req, const Credentials& creds, std::string_view region, std::string_view service,
            const Time& now, std::string_view payload_hash);

// The canonical request of SigV4 for `req` as it stands (exposed for tests).
std::string CanonicalRequest(const http::Request& req, std::string_view signed_headers, std::string_view payload_hash);

}  // namespace kb::storage::s3
