#include "core/text/base64.h"

#include <array>
#include <cstdint>

namespace kb::base64 {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string EncodeWith(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(rest == 1 ? 2 : 1, '=');
  return out;
}

Error IllegalAt(size_t pos) { return Error::New("illegal base64 data at input byte " + std::to_string(pos)); }

}  // namespace

std::string Encode(std::string_view data) { return EncodeWith(data, kStd, true); }
std::string EncodeURL(std::string_view data) { return EncodeWith(data, kURL, false); }

Result<std::string> Decode(std::string_view text) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < kStd.size(); ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return Fail(IllegalAt(text.size() / 4 * 4));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    uint32_t v = 0;
    int pads = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding only in the last group, only at its end, at most two.
      if (c == '=' && last && k >= 2) {
        if (k == 2 && text[i + 3] != '=') return Fail(IllegalAt(i + 3));
        ++pads;
        v <<= 6;
        continue;
      }
      int8_t d = table[static_cast<unsigned char>(c)];
      if (d < 0 || pads > 0) return Fail(IllegalAt(i + k));
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pads < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pads < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace kb::base64
