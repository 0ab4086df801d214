// The one JSON reader: a pull parser over the text that can hand back any
// value's raw bytes exactly as they stand (signed payloads depend on that).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kb::json {

enum class Kind { Null, Bool, Number, String, Array, Object, Invalid };

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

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
  void SkipWs();
  Error Unexpected(const char* context);
  Error ScanString(std::string* out);
  Error ScanNumber();
  Error ScanLiteral(std::string_view lit);

  std::string_view s_;
  size_t pos_ = 0;
  // Per open container: whether an element was read (for comma handling).
  std::string stack_;  // 'o' / 'a' entries, upper case once non-empty
};

// Validates that `text` is exactly one JSON value.
Error Validate(std::string_view text);

}  // namespace kb::json
