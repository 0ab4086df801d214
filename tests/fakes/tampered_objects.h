// Stored objects that no longer hold what the manifest records, for the
// restore paths' tests: each must fail its file with "content does not match
// the manifest", whichever path restores it.
#pragma once

#include <string>
#include <string_view>

namespace kb::fakes {

// A valid gzip stream of "other content, not what was backed up\n".
inline constexpr std::string_view kGzipOfOtherContent{
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x2f\xc9\x48\x2d\x52\x48\xce\xcf\x2b\x49\xcd\x2b\xd1\x51\xc8\xcb"
    "\x2f\x51\x28\xcf\x48\x04\x12\x89\xc5\x0a\x49\x89\xc9\xd9\xa9\x29\x0a\xa5\x05\x5c\x00\x38\x87\xc1\xb8\x26\x00"
    "\x00\x00",
    56};
inline constexpr std::string_view kOtherContent = "other content, not what was backed up\n";

struct TamperCase {
  const char* name;
  // The bytes a provider that keeps objects as they are hands out in place of `content`.
  std::string (*object)(const std::string& content);
  // For a provider that stores ".gz" objects compressed: true when `object`
  // is itself the stored gzip file (it expands to kOtherContent); false when
  // it is the content to store compressed.
  bool stored_gzip;
};

inline const TamperCase kTamperCases[] = {
    {"other bytes of the same length",
     [](const std::string& content) {
       std::string out = content;
       for (char& c : out) c = static_cast<char>(c ^ 0x20);
       return out;
     },
     false},
    {"a truncated object", [](const std::string& content) { return content.substr(0, content.size() / 2); }, false},
    {"a valid gzip of other content", [](const std::string&) { return std::string(kGzipOfOtherContent); }, true},
};

}  // namespace kb::fakes
