// The fuzz targets send log lines nowhere: the code under test logs what it
// refuses, and writing that out would cost more than the parsing.
#pragma once

#include <string_view>

#include "core/log.h"

namespace kb::fuzz {

inline void QuietLog() {
  static const bool done = [] {
    log::SetSink([](std::string_view) {});
    return true;
  }();
  (void)done;
}

}  // namespace kb::fuzz
