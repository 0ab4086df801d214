/*
 * Checks the hashes, MACs, hex coding, comparison and random bytes through the public interface
 * alone, so the same expectations hold for whichever platform library does the work. Digests are
 * compared as lower-case hex with fixed known answers. SHA-256 and HMAC are computed both in one
 * call and by streaming, and the two ways must agree.
 */
#include "core/crypto/crypto.h"

#include <gtest/gtest.h>

namespace kb::crypto {
namespace {

TEST(Crypto, Sha256KnownAnswers) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(Sha256Of(c.in)), c.want);
    Sha256 h;  // the same digest fed in uneven pieces
    // 4097 is one more than a multiple of SHA-256's 64-byte block, so each piece shifts where the
    // next one starts within a block. The million-byte input takes 245 updates, the last of 332
    // bytes; the empty input takes none, so Final runs on a fresh hash.
    for (size_t i = 0; i < c.in.size(); i += 4097) h.Update(std::string_view(c.in).substr(i, 4097));
    EXPECT_EQ(HexEncode(h.Final()), c.want);
  }
}

// MD5 recomputes the S3 multipart ETag; RFC 1321 vectors (CNG on Windows).
TEST(Crypto, Md5KnownAnswers) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) {
    auto d = Md5Of(c.in);
    // The 16-byte result does not fit the Digest overload, hence pointer and size. The failure
    // text is cut to 20 characters to keep the million-byte input out of the log.
    EXPECT_EQ(HexEncode(d.data(), d.size()), c.want) << c.in.substr(0, 20);
  }
}

TEST(Crypto, HmacSha256KnownAnswers) {
  // The 131-byte key is longer than the 64-byte block, so HMAC hashes it first; the last case has
  // both key and data empty.
  const struct {
    std::string key, data, want;
  } cases[] = {
      // RFC 4231 cases 1, 2, 3 and 6.
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(HmacSha256Of(c.key, c.data)), c.want) << c.data;
    HmacSha256 h(c.key);
    for (char ch : c.data) h.Update(&ch, 1);
    EXPECT_EQ(HexEncode(h.Final()), c.want) << c.data;
  }
}

TEST(Crypto, Hex) {
  // The explicit length keeps the leading zero byte, which would otherwise end the literal and
  // leave an empty string.
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(*HexDecode("DEADbeef00"), std::string("\xde\xad\xbe\xef\x00", 5));
  EXPECT_EQ(*HexDecode(""), "");

  // An invalid byte is reported ahead of an odd length: "abg" has three characters yet names 'g',
  // while "abc" has only valid digits and gets the length error. A byte above ASCII is named by
  // its value as a code point, and a control character appears without the quoted form.
  const struct {
    std::string in, want;
  } bad[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},
      {"ab cd", "encoding/hex: invalid byte: U+0020 ' '"},
      {"\x01"
       "0",
       "encoding/hex: invalid byte: U+0001"},
      {"0\xff", "encoding/hex: invalid byte: U+00FF '\xC3\xBF'"},
  };
  for (const auto& c : bad) {
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  // The texts differ only after a zero byte, so a comparison that stopped there would wrongly call
  // them equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Crypto, Random) {
  std::string a(32, '\0'), b(32, '\0');
  ASSERT_TRUE(RandomBytes(a.data(), a.size()).ok());
  ASSERT_TRUE(RandomBytes(b.data(), b.size()).ok());
  // Two 32-byte draws match by chance once in 2^256, so equal buffers would mean the source
  // repeats or left them unfilled.
  EXPECT_NE(a, b);
  // A request for zero bytes succeeds even with a null pointer.
  EXPECT_TRUE(RandomBytes(nullptr, 0).ok());
  std::string h = RandomHex(16);
  // Two hex digits for each of the 16 bytes.
  EXPECT_EQ(h.size(), 32u);
  EXPECT_TRUE(HexDecode(h));
}

}  // namespace
}  // namespace kb::crypto
