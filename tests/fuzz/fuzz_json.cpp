// Decodes arbitrary text into the protocol's records and checks that a
// successful decode re-encodes to text that decodes again to the same record;
// and that the reader fed a few bytes at a time through a small window reads
// every value (and any error) exactly as it reads the whole text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/text/json_read.h"
#include "core/text/json_record.h"
#include "ipc/envelope.h"
#include "ipc/messages.h"

template <class T>
static void RoundTrip(std::string_view text) {
  T first;
  if (!kb::json::Decode(text, first).ok()) return;
  std::string again = kb::json::Encode(first);
  T second;
  if (!kb::json::Decode(again, second).ok()) std::abort();
  if (kb::json::Encode(second) != again) std::abort();
}

// Every token in order, or the error that stops the reading.
static std::string Tokens(kb::json::Reader& r) {
  std::string out, key;
  std::string open;
  for (int steps = 0; steps < 100000; ++steps) {
    if (!open.empty()) {
      auto more = open.back() == 'o' ? r.NextKey(key) : r.NextElement();
      if (!more) return out + "!" + more.error().Message();
      if (!*more) {
        open.pop_back();
        out += "}";
        if (open.empty()) break;
        continue;
      }
      if (open.back() == 'o') out += "k" + key;
    }
    kb::json::Kind k = r.Peek();
    if (k == kb::json::Kind::Object || k == kb::json::Kind::Array) {
      if (auto e = k == kb::json::Kind::Object ? r.BeginObject() : r.BeginArray(); !e.ok())
        return out + "!" + e.Message();
      open += k == kb::json::Kind::Object ? 'o' : 'a';
      out += "{";
      continue;
    }
    if (k == kb::json::Kind::String) {
      auto v = r.ReadString();
      if (!v) return out + "!" + v.error().Message();
      out += "s" + *v;
    } else {
      auto v = r.SkipValue();
      if (!v) return out + "!" + v.error().Message();
      out += "v" + std::string(*v);
    }
    if (open.empty()) break;
  }
  if (auto e = r.Finish(); !e.ok()) return out + "!" + e.Message();
  return out;
}

static void StreamedAsWhole(std::string_view text) {
  kb::json::Reader whole(text);
  const std::string want = Tokens(whole);
  const size_t chunk = text.empty() ? 1 : 1 + static_cast<unsigned char>(text[0]) % 7;
  size_t at = 0;
  kb::json::Reader streamed(
      [&](char* buf, size_t n) -> kb::Result<size_t> {
        size_t k = std::min({n, chunk, text.size() - at});
        std::memcpy(buf, text.data() + at, k);
        at += k;
        return k;
      },
      chunk + 1);
  if (Tokens(streamed) != want) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kb::json::Validate(text);
  StreamedAsWhole(text);
  RoundTrip<kb::ipc::Envelope>(text);
  RoundTrip<kb::ipc::AuthResponse>(text);
  RoundTrip<kb::ipc::BackupCommandRequest>(text);
  RoundTrip<kb::ipc::BackupProgress>(text);
  return 0;
}
