/*
 * Turns bytes into lowercase hex and back, and wraps the SHA-256, HMAC and random-byte primitives
 * in one-call helpers. Encoding has no failure path, while decoding returns either the whole
 * result or an error for the leftmost problem, built by a file-local helper that quotes the
 * offending byte. Random bytes pass through the same encoder to become text.
 */
#include <cstdio>

#include "core/crypto/crypto.h"

namespace kb::crypto {

std::string HexEncode(const void* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

namespace {

// "encoding/hex: invalid byte: U+0067 'g'"; the character is shown only when printable.
Error InvalidByte(unsigned char c) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", c);
  std::string msg = buf;
  if ((c >= 0x20 && c < 0x7F) || (c > 0xA0 && c != 0xAD)) {
    msg += " '";
    if (c < 0x80) {
      msg += static_cast<char>(c);
    } else {  // the byte read as a code point, in UTF-8
      // 0xE9 becomes the two bytes 0xC3 0xA9. Two are enough because a single byte never exceeds
      // U+00FF.
      msg += static_cast<char>(0xC0 | (c >> 6));
      msg += static_cast<char>(0x80 | (c & 0x3F));
    }
    msg += '\'';
  }
  return Error::New(msg);
}

}  // namespace

Result<std::string> HexDecode(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  // Written as i + 1 < size so that empty input does not underflow; an unpaired last digit is left
  // for the check below. "4a" gives 4 << 4 | 10 = 0x4A.
  for (; i + 1 < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0) return Fail(InvalidByte(static_cast<unsigned char>(hex[i])));
    if (lo < 0) return Fail(InvalidByte(static_cast<unsigned char>(hex[i + 1])));
    out += static_cast<char>(hi << 4 | lo);
  }
  if (i < hex.size()) {
    // A bad last character is the earlier problem than the odd length.
    if (val(hex[i]) < 0) return Fail(InvalidByte(static_cast<unsigned char>(hex[i])));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every byte is visited even after a mismatch, so the running time does not tell where the
  // strings differ; only unequal lengths return early.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The text has 2 * nbytes digits. If the generator fails the result is empty, so a partly filled
// buffer is never encoded.
std::string RandomHex(size_t nbytes) {
  std::string buf(nbytes, '\0');
  if (auto e = RandomBytes(buf.data(), nbytes); !e.ok()) return std::string();
  return HexEncode(buf);
}

Digest Sha256Of(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Final();
}

Digest HmacSha256Of(std::string_view key, std::string_view data) {
  HmacSha256 h(key);
  h.Update(data);
  return h.Final();
}

}  // namespace kb::crypto
