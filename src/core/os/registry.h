// Read access to the local machine's registry (HKEY_LOCAL_MACHINE). POSIX has
// no registry: every open fails with kRegistryUnavailable. Tests of code that
// reads the registry hand it a fake reader.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace kb::reg {

inline constexpr const char* kRegistryUnavailable = "the registry is not available on this platform";

// One open key; closed when destroyed. Not shared between threads.
class Key {
 public:
  virtual ~Key() = default;
  // The names of the key's values, in the order the registry returns them.
  virtual Result<std::vector<std::string>> ValueNames() = 0;
  // The string data of value `name` (REG_SZ or REG_EXPAND_SZ, unexpanded).
  virtual Result<std::string> StringValue(const std::string& name) = 0;
};

// Opens keys; safe for concurrent use.
class Reader {
 public:
  virtual ~Reader() = default;
  // Opens HKEY_LOCAL_MACHINE\<path> for reading in the default view.
  virtual Result<std::unique_ptr<Key>> OpenLocalMachine(const std::string& path) = 0;
};

// The platform's registry.
Reader& SystemReader();

}  // namespace kb::reg
