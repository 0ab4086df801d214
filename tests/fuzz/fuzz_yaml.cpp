// Loads arbitrary text as the agent configuration file: the YAML reader, the
// typed decoding of every key, environment overrides and tiered validation.
// Loading must answer a configuration or an error, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "config/reader.h"
#include "core/fs.h"
#include "core/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One private folder per process; the file is rewritten for every input,
  // on a memory file system where there is one (rewriting a file on a disk
  // file system waits for the disk and would cost most of each run).
  static const std::string path = [] {
    kb::log::SetSink([](std::string_view) {});
    std::error_code ec;
    const bool shm = std::filesystem::is_directory("/dev/shm", ec);
    auto dir = kb::fs::MkdirTemp(shm ? "/dev/shm" : "", "fuzz-yaml-*");
    if (!dir) std::abort();
    static const std::string remove_at_exit = *dir;
    std::atexit([] { (void)kb::fs::RemoveAll(remove_at_exit); });
    return *dir + "/agent.yaml";
  }();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  (void)kb::config::Load(path);
  // The process's reader keeps the settings it read until the next load: drop
  // them, so that each input frees what it allocated (else the fuzzer takes
  // the difference for a possible leak and checks for one, at length).
  (void)kb::config::ProcessReader().Read("", {});
  return 0;
}
