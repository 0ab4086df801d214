// Loads arbitrary text as the agent configuration file: the YAML reader, the
// typed decoding of every key, environment overrides and tiered validation.
// Loading must answer a configuration or an error, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "config/config.h"
#include "core/fs.h"
#include "core/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One private folder per process; the file is rewritten for every input.
  static const std::string path = [] {
    kb::log::SetSink([](std::string_view) {});
    auto dir = kb::fs::MkdirTemp("", "fuzz-yaml-*");
    if (!dir) std::abort();
    return *dir + "/agent.yaml";
  }();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  (void)kb::config::Load(path);
  return 0;
}
