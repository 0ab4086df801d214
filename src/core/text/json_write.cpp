/*
 * Builds JSON text by appending to a single string, keeping track of commas as it goes.
 * AppendQuoted and FormatNumber make the text of strings and doubles, and the Writer methods place
 * it: each checks full_, lets Separate settle the comma, then appends. Begin calls push an entry
 * on first_ and End calls pop it, so they must be paired. Once full_ is set the calls return at
 * once, End calls included, so a capped text can stay unclosed.
 */
#include "core/text/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/text/strings.h"

namespace kb::json {

// Applies the same rules as AppendQuoted without building the text, so the two must change
// together. The count starts at 2 for the quotes: <a gives 2 + 6 + 1 = 9.
size_t QuotedLength(std::string_view s) {
  size_t n = 2;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool plain = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
      bool short_escape = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f';
      n += plain ? 1 : short_escape ? 2 : 6;
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp = str::DecodeRune(s, i, len);
    // A real U+FFFD takes three bytes and is counted as it stands. With a length of 1 it marks an
    // invalid byte, which is replaced by a six-character escape.
    n += ((cp == 0xFFFD && len == 1) || cp == 0x2028 || cp == 0x2029) ? 6 : len;
    i += len;
  }
  return n;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  // Bytes from start up to i need no change and are not copied yet. An escape first flushes that
  // run, then moves start past the escaped input.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
      }
      ++i;
      start = i;
      continue;
    }
    size_t len;
    uint32_t cp = str::DecodeRune(s, i, len);
    if ((cp == 0xFFFD && len == 1) || cp == 0x2028 || cp == 0x2029) {
      out.append(s.substr(start, i - start));
      if (cp == 0x2028)
        out += "\\u2028";
      else if (cp == 0x2029)
        out += "\\u2029";
      else
        out += "\\ufffd";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.substr(start));
  out += '"';
}

// JSON has no form for NaN or infinity, so both become null. Zero is kept out of the exponent
// branch by its own test, since it is also below 1e-6.
std::string FormatNumber(double v) {
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  char buf[64];
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // e-07 -> e-7, as the common encoders write it.
    auto e = s.find('e');
    // The exponent has at least two digits, so 1e-07 loses its zero and becomes 1e-7, while 1e+21
    // has a 2 in that place and stays.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A value right after a key takes no comma and only clears the flag. Otherwise the innermost entry
// of first_ decides, and at the top level there is none, so nothing is added.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  if (full_) return;
  Separate();
  out_ += '{';
  first_.push_back(true);
}
void Writer::EndObject() {
  if (full_) return;
  // No Separate here: the comma for this container was settled in its parent when it was opened.
  out_ += '}';
  first_.pop_back();
  Grew();
}
void Writer::BeginArray() {
  if (full_) return;
  Separate();
  out_ += '[';
  first_.push_back(true);
}
void Writer::EndArray() {
  if (full_) return;
  out_ += ']';
  first_.pop_back();
  Grew();
}
void Writer::Key(std::string_view key) {
  if (full_) return;
  Separate();
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
  Grew();
}
void Writer::String(std::string_view s) {
  if (full_) return;
  Separate();
  AppendQuoted(out_, s);
  Grew();
}
void Writer::Int(int64_t v) {
  if (full_) return;
  Separate();
  out_ += std::to_string(v);
  Grew();
}
void Writer::Uint(uint64_t v) {
  if (full_) return;
  Separate();
  out_ += std::to_string(v);
  Grew();
}
void Writer::Bool(bool v) {
  if (full_) return;
  Separate();
  out_ += v ? "true" : "false";
  Grew();
}
void Writer::Null() {
  if (full_) return;
  Separate();
  out_ += "null";
  Grew();
}
void Writer::Double(double v) {
  if (full_) return;
  Separate();
  out_ += FormatNumber(v);
  Grew();
}
void Writer::Time(const kb::Time& t) {
  if (full_) return;
  Separate();
  AppendQuoted(out_, FormatRFC3339Nano(t));
  Grew();
}
// The text goes in without escaping or checking, so the caller must pass one complete JSON value.
// Empty text becomes null, which keeps a preceding key from being left without a value.
void Writer::Raw(std::string_view text) {
  if (full_) return;
  Separate();
  out_ += text.empty() ? std::string_view("null") : text;
  Grew();
}

}  // namespace kb::json
