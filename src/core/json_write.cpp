/*
 * Produces compact JSON text by appending to one string. The writer keeps a stack with one flag
 * per open container, and every value or key passes through a common separator step that decides
 * whether a comma is due. Calls must nest properly: each end matches a begin, and in an object a
 * key comes before its value. Strings share one quoting routine, whose output size can also be
 * computed beforehand.
 */
#include "core/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/strings.h"

namespace kb::json {

// Must follow the same escaping rules as AppendQuoted, or the length will not match its output.
// For a, < and a line feed the sum is 2 + 1 + 6 + 2 = 11, the 2 being the quotes.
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
    n += ((cp == 0xFFFD && len == 1) || cp == 0x2028 || cp == 0x2029) ? 6 : len;
    i += len;
  }
  return n;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  // Text from `start` up to `i` needs no escape and has not been copied yet; it is appended in one
  // piece when an escape or the end is reached.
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
    // A replacement character of length 1 marks an invalid byte; a genuine U+FFFD takes three
    // bytes and is copied as it is. The two line separators are valid JSON but were not allowed in
    // older JavaScript string literals.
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

std::string FormatNumber(double v) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  char buf[64];
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // e-07 -> e-7, as the common encoders write it.
    auto e = s.find('e');
    // The exponent has at least two digits, so there is at most one padding zero to remove, right
    // after the sign; 1e+21 stays as it is.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// For {"a":1,"b":2} the key "a" clears the object's first flag, the value 1 only consumes
// `after_key_`, and "b" then gets the comma. At the top level the stack is empty and nothing is
// inserted.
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
  // Runs before the push because the comma belongs to the enclosing container, not to the new one.
  Separate();
  out_ += '{';
  first_.push_back(true);
}
void Writer::EndObject() {
  out_ += '}';
  // Needs a matching begin, since popping an empty stack is undefined.
  first_.pop_back();
}
void Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
}
void Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
}
void Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
}
void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
}
void Writer::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
}
void Writer::Uint(uint64_t v) {
  Separate();
  out_ += std::to_string(v);
}
void Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}
void Writer::Null() {
  Separate();
  out_ += "null";
}
void Writer::Double(double v) {
  Separate();
  out_ += FormatNumber(v);
}
void Writer::Time(const kb::Time& t) {
  Separate();
  AppendQuoted(out_, FormatRFC3339Nano(t));
}
// The text goes in unchecked, so it must already be one valid JSON value; empty text becomes null
// to keep the document well formed.
void Writer::Raw(std::string_view text) {
  Separate();
  out_ += text.empty() ? std::string_view("null") : text;
}

}  // namespace kb::json
