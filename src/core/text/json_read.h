// The one JSON reader: a pull parser over the text that can hand back any
// value's raw bytes exactly as they stand (signed payloads depend on that).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kb::json {

enum class Kind { Null, Bool, Number, String, Array, Object, Invalid };

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}
  // Fills `buf` with up to `n` bytes; 0 at the end.
  using Source = std::function<Result<size_t>(char* buf, size_t n)>;
  // Reads from `source` a window at a time, so a document of any size takes
  // only about `window` bytes (more while one value is larger). The views
  // that ReadNumber and SkipValue return live until the next call.
  explicit Reader(Source source, size_t window = 256 * 1024);

  // The kind of the next value (whitespace skipped); Invalid at bad input or end.
  Kind Peek();
  Error ReadNull();
  Result<bool> ReadBool();
  Result<std::string> ReadString();
  // The number's text, validated against the JSON grammar.
  Result<std::string_view> ReadNumber();

  Error BeginObject();
  // Reads the next key of the open object into `key`; false when the object closed.
  Result<bool> NextKey(std::string& key);
  Error BeginArray();
  // True when another element follows; false when the array closed.
  Result<bool> NextElement();

  // Skips one whole value (validating it) and returns its exact text.
  Result<std::string_view> SkipValue();
  // Succeeds when only white space remains.
  Error Finish();

 private:
  // Runs one public call. When streaming, the window is topped up first, and
  // a call that reached the window's end is run again over a larger window,
  // so no value is read cut short.
  template <class F>
  auto Streamed(F&& f) -> decltype(f());
  void Refill(size_t want);
  // True when `n` more bytes are in the window; else notes that the call met its end.
  bool Has(size_t n) {
    if (pos_ + n <= s_.size()) return true;
    if (!eof_) touched_end_ = true;
    return false;
  }
  bool End() { return !Has(1); }
  Error EndError() const;
  void SkipWs();
  Error Unexpected(const char* context);
  Error ScanString(std::string* out);
  Error ScanNumber();
  Error ScanLiteral(std::string_view lit);

  std::string_view s_;
  size_t pos_ = 0;
  // Streaming only.
  Source source_;
  std::string buf_;
  size_t window_ = 0;
  bool eof_ = true;  // no more bytes beyond the window (always so for text)
  bool touched_end_ = false;
  int depth_ = 0;  // public calls in progress: only the outermost one retries
  Error source_err_;
  // Per open container: whether an element was read (for comma handling).
  std::string stack_;  // 'o' / 'a' entries, upper case once non-empty
};

// Validates that `text` is exactly one JSON value.
Error Validate(std::string_view text);

}  // namespace kb::json
