// The one JSON encoder: compact output, "<" ">" "&" escaped, keys written in
// the order the caller gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace kb::json {

// Not thread-safe; one writer per text.
class Writer {
 public:
  Writer() = default;
  // A text that stops growing once it passes `limit` bytes: Full() then says
  // so and the text is incomplete, so an answer too large to send is never
  // built whole.
  explicit Writer(size_t limit) : limit_(limit) {}
  bool Full() const { return full_; }

  // Records leave out their per-item lists (fields declared json::kItemList)
  // while this is on; ListsLeftOut() tells whether one that held items went.
  void LeaveListsOut(bool on) { leave_lists_out_ = on; }
  bool LeavingListsOut() const { return leave_lists_out_; }
  void NoteListLeftOut() { lists_left_out_ = true; }
  bool ListsLeftOut() const { return lists_left_out_; }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();
  void Double(double v);
  void Time(const kb::Time& t);
  // Already-encoded JSON, written as it stands ("null" when empty).
  void Raw(std::string_view text);

  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  void Grew() {
    if (out_.size() > limit_) full_ = true;
  }
  std::string out_;
  size_t limit_ = SIZE_MAX;
  bool full_ = false;
  bool leave_lists_out_ = false;
  bool lists_left_out_ = false;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal with the escapes of the encoder.
void AppendQuoted(std::string& out, std::string_view s);
// Valid JSON text laid out for people: one member or element a line, nested
// levels indented by `indent`, ": " after keys, "{}" and "[]" when empty.
std::string Indent(std::string_view json, std::string_view indent);
// The length AppendQuoted would append, without building it.
size_t QuotedLength(std::string_view s);
// A double as JSON writes it: shortest round-trip text, exponent outside [1e-6, 1e21).
std::string FormatNumber(double v);

}  // namespace kb::json
