// Moves a staged file into place, across file systems when it has to.
#pragma once

#include <string>

#include "core/error.h"

namespace kb::backup {

// Renames `src` over `dst`. When the rename fails (another volume), the bytes
// are copied under a temporary name beside `dst` and renamed over it, so an
// existing `dst` is never left half-written; then `src` is removed.
Error MoveFile(const std::string& src, const std::string& dst);

}  // namespace kb::backup
