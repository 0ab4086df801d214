#include "storage/s3_sign.h"

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/text/strings.h"

namespace kb::storage::s3 {
namespace {

// The signing examples published with the S3 SigV4 documentation:
// examplebucket, 2013-05-24T00:00:00Z, us-east-1, the documented example key pair.
TEST(S3Sign, PublishedExamples) {
  const Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  const Time when = Time::FromUnix(1369353600);
  const std::string empty_hash = crypto::HexEncode(crypto::Sha256Of(""));
  struct Case {
    std::string name;
    std::string url;
    http::Headers headers;
    std::string signed_headers;
    std::string signature;
  } cases[] = {
      {"get object with range",
       "https://examplebucket.s3.amazonaws.com/test.txt",
       {{"Range", "bytes=0-9"}},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"bucket sub-resource",
       "https://examplebucket.s3.amazonaws.com/?lifecycle",
       {},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list with sorted query",
       "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
       {},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    http::Request req{.url = c.url, .headers = c.headers};
    SignV4(req, creds, "us-east-1", "s3", when, empty_hash);
    std::string want =
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
        "SignedHeaders=" +
        c.signed_headers + ", Signature=" + c.signature;
    EXPECT_EQ(http::HeaderValue(req.headers, "Authorization"), want) << c.name;
    EXPECT_EQ(http::HeaderValue(req.headers, "x-amz-date"), "20130524T000000Z") << c.name;
  }
}

TEST(S3Sign, CanonicalFormAndSessionToken) {
  const Credentials creds{"AKID", "secret", "the-token"};
  http::Request req{.method = "PUT",
                    .url = "http://127.0.0.1:4568/bucket/dir/a%20b.txt?uploadId=x%2By&partNumber=2",
                    .headers = {{"X-Amz-Meta-Note", "  two   spaces "}}};
  SignV4(req, creds, "eu-west-1", "s3", Time::FromUnix(1700000000), kUnsignedPayload);
  // Re-signing replaces the earlier signature instead of adding a second one.
  SignV4(req, creds, "eu-west-1", "s3", Time::FromUnix(1700000000), kUnsignedPayload);
  int auth_headers = 0;
  for (const auto& [k, v] : req.headers) auth_headers += str::EqualFold(k, "authorization");
  EXPECT_EQ(auth_headers, 1);
  EXPECT_EQ(http::HeaderValue(req.headers, "x-amz-security-token"), "the-token");
  std::string auth = http::HeaderValue(req.headers, "Authorization");
  EXPECT_TRUE(
      str::Contains(auth, "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-meta-note;x-amz-security-token,"))
      << auth;
  EXPECT_FALSE(str::Contains(auth, "secret"));

  std::string canonical = CanonicalRequest(
      req, "host;x-amz-content-sha256;x-amz-date;x-amz-meta-note;x-amz-security-token", kUnsignedPayload);
  EXPECT_EQ(canonical,
            "PUT\n/bucket/dir/a%20b.txt\npartNumber=2&uploadId=x%2By\n"
            "host:127.0.0.1:4568\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:20231114T221320Z\n"
            "x-amz-meta-note:two spaces\nx-amz-security-token:the-token\n\n"
            "host;x-amz-content-sha256;x-amz-date;x-amz-meta-note;x-amz-security-token\nUNSIGNED-PAYLOAD");
}

}  // namespace
}  // namespace kb::storage::s3
