// Base64, the small XML reader, and RSA-SHA256 signing.
#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/text/base64.h"
#include "core/text/xml.h"

namespace kb {
namespace {

TEST(Base64, RoundTripsAndAlphabets) {
  const struct {
    std::string in, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::Encode(c.in), c.std);
    EXPECT_EQ(base64::EncodeURL(c.in), c.url);
    auto back = base64::Decode(c.std);
    ASSERT_TRUE(back.has_value()) << c.std;
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Base64, RejectsBadInputWithoutQuotingIt) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Zg=", "illegal base64 data at input byte 0"},      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg=a", "illegal base64 data at input byte 3"},     {"Zm9v!mFy", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"}, {"-_-_", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = base64::Decode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

TEST(Xml, FindsElementsAttributesAndEntities) {
  const std::string doc =
      "<?xml version=\"1.0\"?><EnumerationResults ServiceEndpoint=\"x\"><Blobs>"
      "<Blob><Name>a &amp; b&#x2F;c&#233;</Name><Properties><Content-Length>3</Content-Length></Properties></Blob>"
      "<Blob><Name Encoded=\"true\">%E2%82%AC</Name></Blob><BlobPrefix><Name>p/</Name></BlobPrefix>"
      "</Blobs><NameX>no</NameX><NextMarker/></EnumerationResults>";
  auto names = xml::FindAll(doc, "Name");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].text, "a & b/c\xc3\xa9");
  EXPECT_EQ(names[1].Attr("Encoded"), "true");
  EXPECT_EQ(names[1].text, "%E2%82%AC");
  EXPECT_EQ(names[2].text, "p/");
  EXPECT_EQ(xml::FirstText(doc, "NextMarker"), "");
  EXPECT_EQ(xml::FirstText(doc, "Content-Length"), "3");
  EXPECT_EQ(xml::FirstText(doc, "Missing"), std::nullopt);
  EXPECT_EQ(xml::FirstText("<Code>x", "Code"), std::nullopt);  // cut off: not found, no crash
  EXPECT_EQ(xml::Unescape("&bogus; & &#xZZ; &lt;&gt;&quot;&apos;"), "&bogus; & &#xZZ; <>\"'");
}

// A 1024-bit test key and the signature `openssl dgst -sha256 -sign` made over "header.payload".
constexpr std::string_view kPkcs8Key = R"(-----BEGIN PRIVATE KEY-----
MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBALYxTQMPIGn/RDO3
eSZVWtPhAIzV70K5uIEGkWaOGRlY9etWJ2lL711IDrS8+sABxV4CHuTR6B5OGvHo
0B4l+7EEZXjkcEiEeEBecXituATR5WiYGg3jJ70oAzUiTG0wcJwfa0Et6KcrU9ys
Zo7ts5wsmGRqnMy9/dGDGf9f919rAgMBAAECgYA6Pxi32aYrPQi43/dDYhZflpdu
bxbG5kkuNsNVXih4ChDU4/5Fk5k64UaSUbh4mhhXLaZi0Ri8V4wVurCOcuY77xKI
4feAUSITyvKzyijpV8EONp58w75C7jzKpcKpOedtp0Tc0FdfZfkNJmYBC9PrhdSI
ZoJQkHduZ9R7B8eUgQJBAOf5fYLTgoBvMIaxVd9zIZgBQcq1L0Bmfq2gA9YdXTMW
4ZIVW6vNbrlzQhvFw2x6ZAGgrUQ81TrfErGdqWYiA+MCQQDJD+eU08b8SLue+k+c
wGW15zThxAi80P9gSte63djN72KYcq6bw0BMCy7ztIvyWqgqL1rv5YA6AVZV5d4u
+dzZAkBzHHns1ppWs1ZIMG2lcVNFQ7JrLZeiBHpuHA5rTKz38i3DOPgBe/Kq8gfn
Ei7UgLNpn1r7lphVG2cCXnM2LEDzAkEArBORll0diyNQeAIwiq5bHjBvoN0ewUJ5
ndbQBR0DBVTgZCqaZ7LWX36ew3J854FRNTFsOa6IbJxiYIen/TpZGQJBAJl2ctDR
VYI6fHnPQN2tRTtsXhWn3DE222ch0vmICpS+cc/i5YrVqNRzhUFx+y4ufP/JmDrJ
Wf/KveQpsRK9qrA=
-----END PRIVATE KEY-----
)";
constexpr std::string_view kPkcs1Key = R"(-----BEGIN RSA PRIVATE KEY-----
MIICXQIBAAKBgQC2MU0DDyBp/0Qzt3kmVVrT4QCM1e9CubiBBpFmjhkZWPXrVidp
S+9dSA60vPrAAcVeAh7k0egeThrx6NAeJfuxBGV45HBIhHhAXnF4rbgE0eVomBoN
4ye9KAM1IkxtMHCcH2tBLeinK1PcrGaO7bOcLJhkapzMvf3Rgxn/X/dfawIDAQAB
AoGAOj8Yt9mmKz0IuN/3Q2IWX5aXbm8WxuZJLjbDVV4oeAoQ1OP+RZOZOuFGklG4
eJoYVy2mYtEYvFeMFbqwjnLmO+8SiOH3gFEiE8rys8oo6VfBDjaefMO+Qu48yqXC
qTnnbadE3NBXX2X5DSZmAQvT64XUiGaCUJB3bmfUewfHlIECQQDn+X2C04KAbzCG
sVXfcyGYAUHKtS9AZn6toAPWHV0zFuGSFVurzW65c0IbxcNsemQBoK1EPNU63xKx
nalmIgPjAkEAyQ/nlNPG/Ei7nvpPnMBltec04cQIvND/YErXut3Yze9imHKum8NA
TAsu87SL8lqoKi9a7+WAOgFWVeXeLvnc2QJAcxx57NaaVrNWSDBtpXFTRUOyay2X
ogR6bhwOa0ys9/Itwzj4AXvyqvIH5xIu1ICzaZ9a+5aYVRtnAl5zNixA8wJBAKwT
kZZdHYsjUHgCMIquWx4wb6DdHsFCeZ3W0AUdAwVU4GQqmmey1l9+nsNyfOeBUTUx
bDmuiGycYmCHp/06WRkCQQCZdnLQ0VWCOnx5z0DdrUU7bF4Vp9wxNttnIdL5iAqU
vnHP4uWK1ajUc4VBcfsuLnz/yZg6yVn/yr3kKbESvaqw
-----END RSA PRIVATE KEY-----
)";
constexpr std::string_view kWantSig =
    "2dbb341cee1089253f06f744aa38528f5cce90ee321460ca7bd18e4990a87c91c0f0fe7fe84809cbcc10d91d3b0166f0f612a85bee7bde"
    "899cc81c1d001f72b348238293e91ed9978e6f9801904741791dce54263305ab3d28e0dc991f8ba02d7e02261fbadaa853a1af0bd0fa51"
    "120666b2cef4e546019314282d3c0d294935";
constexpr std::string_view kEcKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg9tyHZ3djiee/QcEI
Fr+/YldCf7F5ohSCroIGISR3mQShRANCAAQikijtP2yfMGgnLjGVwLD0UOSg1dj5
KjUxuBZies3sS2etp+HGS6EG2WffewqHcX79gNRlisjlUqbWsd3pxPYG
-----END PRIVATE KEY-----
)";

TEST(Crypto, Sha1KnownAnswers) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    crypto::Sha1 h;
    for (size_t i = 0; i < c.in.size(); i += 4097) h.Update(std::string_view(c.in).substr(i, 4097));
    auto d = h.Final();
    EXPECT_EQ(crypto::HexEncode(d.data(), d.size()), c.want);
  }
}

TEST(Crypto, SignRsaSha256) {
  for (auto key : {kPkcs8Key, kPkcs1Key}) {
    auto sig = crypto::SignRsaSha256(key, "header.payload");
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    EXPECT_EQ(crypto::HexEncode(*sig), kWantSig);
  }
  const struct {
    std::string_view key, want;
  } bad[] = {
      {"", "crypto: the private key is not a PEM-encoded private key"},
      {"-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n",
       "crypto: the private key is not a PEM-encoded private key"},
      {kEcKey, "crypto: the private key is not an RSA key"},
  };
  for (const auto& c : bad) {
    auto sig = crypto::SignRsaSha256(c.key, "x");
    ASSERT_FALSE(sig.has_value());
    EXPECT_EQ(sig.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace kb
