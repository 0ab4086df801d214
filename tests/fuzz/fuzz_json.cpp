// Decodes arbitrary text into the protocol's records and checks that a
// successful decode re-encodes to text that decodes again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_read.h"
#include "core/json_record.h"
#include "ipc/envelope.h"
#include "ipc/messages.h"

template <class T>
static void RoundTrip(std::string_view text) {
  T first;
  if (kb::json::Decode(text, first)) return;
  std::string again = kb::json::Encode(first);
  T second;
  if (kb::json::Decode(again, second)) std::abort();
  if (kb::json::Encode(second) != again) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kb::json::Validate(text);
  RoundTrip<kb::ipc::Envelope>(text);
  RoundTrip<kb::ipc::AuthResponse>(text);
  RoundTrip<kb::ipc::BackupCommandRequest>(text);
  RoundTrip<kb::ipc::BackupProgress>(text);
  return 0;
}
