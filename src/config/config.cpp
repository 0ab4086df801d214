/*
 * Fills in the defaults that depend on the system's configuration directory and asks ProcessReader
 * which file was used.
 */
#include "config/config.h"

#include "config/reader.h"
#include "core/os/system.h"
#include "core/path.h"

namespace kb::config {

Config Default() {
  Config c;
  c.LogFile = path::Native::Join(sys::ConfigDir(), "logs", "agent.log");
  return c;
}

std::string GetDataDir() { return path::Native::Join(sys::ConfigDir(), "data"); }

std::string ConfigFileUsed() { return ProcessReader().FileUsed(); }

}  // namespace kb::config
