// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kb::str {

// Double-quoted with Go-style escapes (\" \\ \n \t \xNN \uNNNN), as %q prints.
std::string Quote(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII case-insensitive equality (UTF-8 bytes outside ASCII must match exactly).
bool EqualFold(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool Contains(std::string_view s, std::string_view sub);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Fixed-point with `prec` digits after the point, as %.Nf prints.
std::string FormatFixed(double v, int prec);
// Shortest text that reads back as the same double (JSON numbers, %v).
std::string FormatDouble(double v);
// Decodes one UTF-8 sequence at s[i]; returns the code point (0xFFFD when
// invalid) and sets `len` to the bytes consumed (1 when invalid).
uint32_t DecodeRune(std::string_view s, size_t i, size_t& len);
// True when `s` is well-formed UTF-8.
bool ValidUtf8(std::string_view s);
void AppendRune(std::string& out, uint32_t cp);
// UTF-8 to UTF-16 and back (invalid sequences become U+FFFD), for interfaces
// that speak UTF-16 on every platform.
std::u16string ToUtf16(std::string_view s);
std::string FromUtf16(std::u16string_view s);

}  // namespace kb::str
