// Base64 (RFC 4648): the standard alphabet with padding for keys and
// checksums, the URL alphabet without padding for signed tokens.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kb::base64 {

std::string Encode(std::string_view data);
std::string EncodeURL(std::string_view data);
// Standard alphabet, padding required. Errors name the offending position,
// never the input (it is often a secret).
Result<std::string> Decode(std::string_view text);

}  // namespace kb::base64
