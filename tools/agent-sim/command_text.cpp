/*
 * Reads a helper result's JSON into a summary and edits a payload so that it asks for progress.
 * Both go through EachKey, which hands a callback one key at a time with the reader standing at
 * its value. A result is decoded in two stages: the outer record, then the JSON text held in its
 * stdout.
 */
#include "command_text.h"

#include <charconv>

#include "core/text/json_read.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"
#include "ipc/messages.h"

namespace kb::sim {
namespace {

// Calls `fn(key, reader)` for each key of the JSON object `text`; `fn` must
// consume the value. False when `text` is not an object.
template <class Fn>
bool EachKey(std::string_view text, Fn fn) {
  json::Reader r(text);
  if (r.Peek() != json::Kind::Object || !r.BeginObject().ok()) return false;
  std::string key;
  for (;;) {
    auto more = r.NextKey(key);
    if (!more) return false;
    if (!*more) return true;
    if (!fn(key, r)) return false;
  }
}

}  // namespace

console::CommandSummary SummarizeResult(const std::string& type, const std::string& result_json,
                                        Clock::duration elapsed) {
  // A count of -1 means not reported, which the tests below rely on to keep the first match.
  console::CommandSummary s{type, "failed", -1, -1, elapsed};
  ipc::BackupCommandResult result;
  if (!json::Decode(result_json, result).ok()) return s;
  // Stands when stdout is empty, is no object or has no non-empty status.
  s.status = result.Success ? "ok" : "failed";
  s.lists_omitted = result.ListsOmitted;
  // The record's own counts: FilesBackedUp/BytesBackedUp, filesRestored/bytesRestored, ...
  EachKey(result.Stdout, [&](const std::string& key, json::Reader& r) {
    std::string k = str::ToLower(key);
    if (r.Peek() == json::Kind::String && k == "status") {
      auto v = r.ReadString();
      if (v && !v->empty()) s.status = *v;
      return static_cast<bool>(v);
    }
    if (r.Peek() == json::Kind::Number) {
      auto text = r.ReadNumber();
      if (!text) return false;
      int64_t n = 0;
      // A number too large for int64 is passed over and the walk goes on.
      if (std::from_chars(text->data(), text->data() + text->size(), n).ec != std::errc()) return true;
      // Tested before the general prefix, else filesFailed could be taken as the file count.
      if (k == "filesfailed")
        s.failed = n;
      else if (s.files < 0 && k.starts_with("files"))
        s.files = n;
      if (s.bytes < 0 && k.starts_with("bytes")) s.bytes = n;
      return true;
    }
    return static_cast<bool>(r.SkipValue());
  });
  return s;
}

std::string WithProgressRequested(const std::string& payload) {
  json::Reader r(payload);
  if (r.Peek() == json::Kind::Null) return R"({"progress":true})";
  bool asked = false, empty = true;
  bool object = EachKey(payload, [&](const std::string& key, json::Reader& v) {
    empty = false;
    asked = asked || str::EqualFold(key, "progress");
    return static_cast<bool>(v.SkipValue());
  });
  if (!object || asked) return payload;
  // Inserted as text, so the rest of the payload is sent as written.
  size_t brace = payload.find('{');
  // Only white space can precede an object's first brace. The comma is left out for {} because a
  // trailing one is invalid JSON.
  return payload.substr(0, brace + 1) + (empty ? R"("progress":true)" : R"("progress":true,)") +
         payload.substr(brace + 1);
}

}  // namespace kb::sim
