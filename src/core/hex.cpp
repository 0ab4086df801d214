/*
 * Converts between bytes and hex text and gives one-call forms of hashing, keyed hashing and
 * random text. Decoding works pair by pair and stops at the first bad character, so no partial
 * output reaches the caller. The hash helpers each create a fresh state, feed it once and finish
 * it, so nothing is shared between calls.
 */
#include <cstdio>

#include "core/crypto.h"

namespace kb::crypto {

std::string HexEncode(const void* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0x4A gives "4" and then "a".
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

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
  for (; i + 1 < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    // The first digit of the pair takes precedence, so the error names the leftmost bad character.
    // The value means nothing when both digits are valid.
    char bad = hi < 0 ? hex[i] : hex[i + 1];
    if (hi < 0 || lo < 0) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", static_cast<unsigned char>(bad));
      std::string msg = buf;
      // Only printable ASCII is quoted; a control or non-ASCII byte would garble the message and
      // is shown by number alone.
      if (static_cast<unsigned char>(bad) >= 0x20 && static_cast<unsigned char>(bad) < 0x7F)
        msg += std::string(" '") + bad + "'";
      return Fail(msg);
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  if (i < hex.size()) {
    // With "abz" the bad "z" is reported rather than the odd length; "abc" reaches the length
    // error.
    if (val(hex[i]) < 0) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", static_cast<unsigned char>(hex[i]));
      return Fail(buf);
    }
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered rather than returned at once, so timing does not depend on the
  // position of a mismatch.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string RandomHex(size_t nbytes) {
  std::string buf(nbytes, '\0');
  if (auto e = RandomBytes(buf.data(), nbytes)) return std::string();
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
