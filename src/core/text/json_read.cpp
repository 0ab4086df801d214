#include "core/text/json_read.h"

#include "core/text/strings.h"

namespace kb::json {
namespace {
constexpr size_t kMaxDepth = 10000;

std::string CharText(char c) {
  if (c == '\'') return "'\\''";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", static_cast<unsigned char>(c));
    return buf;
  }
  return std::string("'") + c + "'";
}
}  // namespace

Reader::Reader(Source source, size_t window) : source_(std::move(source)), window_(window ? window : 1), eof_(false) {}

Error Reader::EndError() const {
  if (!source_err_.ok()) return source_err_;
  return Error::New("unexpected end of JSON input");
}

void Reader::Refill(size_t want) {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  while (!eof_ && buf_.size() < want) {
    size_t have = buf_.size();
    buf_.resize(want);
    auto got = source_(buf_.data() + have, want - have);
    buf_.resize(have + (got ? *got : 0));
    if (!got) {
      source_err_ = got.error();
      eof_ = true;
    } else if (*got == 0) {
      eof_ = true;
    }
  }
  s_ = buf_;
}

template <class F>
auto Reader::Streamed(F&& f) -> decltype(f()) {
  if (!source_ || depth_ > 0) return f();
  // Keep a quarter of the window ahead, so most calls run once.
  if (!eof_ && s_.size() - pos_ < window_ / 4) Refill(window_);
  size_t pos = pos_;
  const std::string stack = stack_;
  for (;;) {
    touched_end_ = false;
    ++depth_;
    auto out = f();
    --depth_;
    if (!touched_end_) return out;
    // The call met the window's end with more to come: run it again with more.
    pos_ = pos;
    stack_ = stack;
    Refill((s_.size() - pos_) * 2 + window_);
    pos = pos_;  // the window now starts where the call does
  }
}

void Reader::SkipWs() {
  while (!End() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
}

Error Reader::Unexpected(const char* context) {
  if (End()) return EndError();
  return Error::New("invalid character " + CharText(s_[pos_]) + " " + context);
}

Kind Reader::Peek() {
  return Streamed([&]() -> Kind {
    SkipWs();
    if (End()) return Kind::Invalid;
    switch (s_[pos_]) {
      case 'n':
        return Kind::Null;
      case 't':
      case 'f':
        return Kind::Bool;
      case '"':
        return Kind::String;
      case '[':
        return Kind::Array;
      case '{':
        return Kind::Object;
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return Kind::Number;
        return Kind::Invalid;
    }
  });
}

Error Reader::ScanLiteral(std::string_view lit) {
  for (size_t i = 0; i < lit.size(); ++i, ++pos_) {
    if (End()) return EndError();
    if (s_[pos_] != lit[i])
      return Unexpected(("in literal " + std::string(lit) + " (expecting " + CharText(lit[i]) + ")").c_str());
  }
  return Error();
}

Error Reader::ReadNull() {
  return Streamed([&]() -> Error {
    if (Peek() != Kind::Null) return Unexpected("looking for beginning of value");
    return ScanLiteral("null");
  });
}

Result<bool> Reader::ReadBool() {
  return Streamed([&]() -> Result<bool> {
    if (Peek() != Kind::Bool) return Fail(Unexpected("looking for beginning of value"));
    bool v = s_[pos_] == 't';
    if (auto e = ScanLiteral(v ? "true" : "false"); !e.ok()) return Fail(e);
    return v;
  });
}

Error Reader::ScanString(std::string* out) {
  ++pos_;  // opening quote
  size_t start = pos_;
  for (;;) {
    if (End()) return EndError();
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      if (out) out->append(s_.substr(start, pos_ - start));
      ++pos_;
      return Error();
    }
    if (c < 0x20) return Unexpected("in string literal");
    if (c == '\\') {
      if (out) out->append(s_.substr(start, pos_ - start));
      ++pos_;
      if (End()) return EndError();
      char e = s_[pos_++];
      switch (e) {
        case '"':
          if (out) *out += '"';
          break;
        case '\\':
          if (out) *out += '\\';
          break;
        case '/':
          if (out) *out += '/';
          break;
        case 'b':
          if (out) *out += '\b';
          break;
        case 'f':
          if (out) *out += '\f';
          break;
        case 'n':
          if (out) *out += '\n';
          break;
        case 'r':
          if (out) *out += '\r';
          break;
        case 't':
          if (out) *out += '\t';
          break;
        case 'u': {
          auto hex4 = [&](uint32_t& v) -> Error {
            v = 0;
            for (int i = 0; i < 4; ++i, ++pos_) {
              if (End()) return EndError();
              char h = s_[pos_];
              v <<= 4;
              if (h >= '0' && h <= '9')
                v |= h - '0';
              else if (h >= 'a' && h <= 'f')
                v |= h - 'a' + 10;
              else if (h >= 'A' && h <= 'F')
                v |= h - 'A' + 10;
              else
                return Unexpected("in \\u hexadecimal character escape");
            }
            return Error();
          };
          uint32_t cp;
          if (auto err = hex4(cp); !err.ok()) return err;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate pairs with a following \uDC00-\uDFFF escape.
            if (Has(2) && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              size_t save = pos_;
              pos_ += 2;
              uint32_t lo;
              if (auto err = hex4(lo); !err.ok()) return err;
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          if (out) str::AppendRune(*out, cp);
          break;
        }
        default:
          --pos_;
          return Unexpected("in string escape code");
      }
      start = pos_;
      continue;
    }
    if (c >= 0x80) {
      Has(4);  // a character cut by the window's end is read again whole
      size_t len;
      uint32_t cp = str::DecodeRune(s_, pos_, len);
      if (cp == 0xFFFD && len == 1) {
        // Invalid UTF-8 reads as U+FFFD.
        if (out) {
          out->append(s_.substr(start, pos_ - start));
          str::AppendRune(*out, 0xFFFD);
        }
        ++pos_;
        start = pos_;
        continue;
      }
      pos_ += len;
      continue;
    }
    ++pos_;
  }
}

Result<std::string> Reader::ReadString() {
  return Streamed([&]() -> Result<std::string> {
    if (Peek() != Kind::String) return Fail(Unexpected("looking for beginning of value"));
    std::string out;
    if (auto e = ScanString(&out); !e.ok()) return Fail(e);
    return out;
  });
}

Error Reader::ScanNumber() {
  auto digit = [&] { return !End() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  if (!End() && s_[pos_] == '-') ++pos_;
  if (!digit()) return Unexpected("in numeric literal");
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (!End() && s_[pos_] == '.') {
    ++pos_;
    if (!digit()) return Unexpected("after decimal point in numeric literal");
    while (digit()) ++pos_;
  }
  if (!End() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (!End() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit()) return Unexpected("in exponent of numeric literal");
    while (digit()) ++pos_;
  }
  return Error();
}

Result<std::string_view> Reader::ReadNumber() {
  return Streamed([&]() -> Result<std::string_view> {
    if (Peek() != Kind::Number) return Fail(Unexpected("looking for beginning of value"));
    size_t start = pos_;
    if (auto e = ScanNumber(); !e.ok()) return Fail(e);
    return s_.substr(start, pos_ - start);
  });
}

Error Reader::BeginObject() {
  return Streamed([&]() -> Error {
    if (Peek() != Kind::Object) return Unexpected("looking for beginning of object");
    if (stack_.size() >= kMaxDepth) return Error::New("exceeded max depth");
    ++pos_;
    stack_.push_back('o');
    return Error();
  });
}

Result<bool> Reader::NextKey(std::string& key) {
  return Streamed([&]() -> Result<bool> {
    SkipWs();
    if (End()) return Fail(EndError());
    if (s_[pos_] == '}') {
      ++pos_;
      stack_.pop_back();
      return false;
    }
    if (stack_.back() == 'O') {
      if (s_[pos_] != ',') return Fail(Unexpected("after object key:value pair"));
      ++pos_;
      SkipWs();
    }
    if (End()) return Fail(EndError());
    if (s_[pos_] != '"') return Fail(Unexpected("looking for beginning of object key string"));
    stack_.back() = 'O';
    key.clear();
    if (auto e = ScanString(&key); !e.ok()) return Fail(e);
    SkipWs();
    if (End()) return Fail(EndError());
    if (s_[pos_] != ':') return Fail(Unexpected("after object key"));
    ++pos_;
    return true;
  });
}

Error Reader::BeginArray() {
  return Streamed([&]() -> Error {
    if (Peek() != Kind::Array) return Unexpected("looking for beginning of array");
    if (stack_.size() >= kMaxDepth) return Error::New("exceeded max depth");
    ++pos_;
    stack_.push_back('a');
    return Error();
  });
}

Result<bool> Reader::NextElement() {
  return Streamed([&]() -> Result<bool> {
    SkipWs();
    if (End()) return Fail(EndError());
    if (s_[pos_] == ']') {
      ++pos_;
      stack_.pop_back();
      return false;
    }
    if (stack_.back() == 'A') {
      if (s_[pos_] != ',') return Fail(Unexpected("after array element"));
      ++pos_;
    }
    stack_.back() = 'A';
    return true;
  });
}

Result<std::string_view> Reader::SkipValue() {
  return Streamed([&]() -> Result<std::string_view> {
    Kind k = Peek();
    size_t start = pos_;
    size_t depth = stack_.size();
    std::string key;
    // Iterative walk: containers push onto the stack, scalars are scanned.
    for (;;) {
      switch (k) {
        case Kind::Null:
          if (auto e = ScanLiteral("null"); !e.ok()) return Fail(e);
          break;
        case Kind::Bool:
          if (auto e = ScanLiteral(s_[pos_] == 't' ? "true" : "false"); !e.ok()) return Fail(e);
          break;
        case Kind::Number:
          if (auto e = ScanNumber(); !e.ok()) return Fail(e);
          break;
        case Kind::String:
          if (auto e = ScanString(nullptr); !e.ok()) return Fail(e);
          break;
        case Kind::Object:
          if (auto e = BeginObject(); !e.ok()) return Fail(e);
          break;
        case Kind::Array:
          if (auto e = BeginArray(); !e.ok()) return Fail(e);
          break;
        case Kind::Invalid:
          return Fail(Unexpected("looking for beginning of value"));
      }
      // Find the next value to scan, closing finished containers on the way.
      for (;;) {
        if (stack_.size() == depth) return s_.substr(start, pos_ - start);
        char top = stack_.back();
        if (top == 'o' || top == 'O') {
          auto more = NextKey(key);
          if (!more) return Fail(more.error());
          if (!*more) continue;
        } else {
          auto more = NextElement();
          if (!more) return Fail(more.error());
          if (!*more) continue;
        }
        break;
      }
      k = Peek();
    }
  });
}

Error Reader::Finish() {
  return Streamed([&]() -> Error {
    SkipWs();
    if (!End()) return Unexpected("after top-level value");
    return Error();
  });
}

Error Validate(std::string_view text) {
  Reader r(text);
  auto v = r.SkipValue();
  if (!v) return v.error();
  return r.Finish();
}

}  // namespace kb::json
