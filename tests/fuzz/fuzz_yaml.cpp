// Loads arbitrary text as the agent configuration file: the YAML reader, the
// typed decoding of every key, environment overrides and tiered validation.
// Loading must answer a configuration or an error, never crash or hang.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "config/reader.h"
#include "core/log.h"
#include "core/os/fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One private folder per process; the file is rewritten for every input,
  // on a memory file system where there is one (rewriting a file on a disk
  // file system waits for the disk and would cost most of each run), with
  // plain system calls: a stdio stream allocates and fills a buffer per file.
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  (void)kb::config::Load(path);
  // The process's reader keeps the settings it read until the next load: drop
  // them, so that each input frees what it allocated (else the fuzzer takes
  // the difference for a possible leak and checks for one, at length).
  (void)kb::config::ProcessReader().Read("", {});
  return 0;
}
