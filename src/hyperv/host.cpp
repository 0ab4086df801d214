/*
 * Builds the Host through which the engine reaches PowerShell, drive roots and host files,
 * choosing the path mapping at compile time by the platform's separator.
 */
#include "hyperv/host.h"

#include "core/os/system.h"
#include "core/path.h"

namespace kb::hyperv {

Host LocalHost() {
  Host host;
  host.ps = NewPowerShellRunner();
  if constexpr (path::Native::kSeparator == '\\') {
    host.driveRoot = [](char letter) { return std::string(1, letter) + ":\\"; };
    host.hostPath = [](const std::string& p) { return p; };
  } else {
    std::string drives = sys::GetEnv("KAVRIN_HYPERV_DRIVES");
    host.driveRoot = [drives](char letter) {
      return drives.empty() ? std::string() : path::Native::Join(drives, std::string(1, letter));
    };
    host.hostPath = [drives](const std::string& p) {
      if (drives.empty() || p.size() < 2 || p[1] != ':') return std::string();
      // For "C:\a\b", p[0] names the folder "C" and substr(2) leaves "\a\b".
      return path::Native::Join(drives, std::string(1, p[0]), path::Windows::ToSlash(p.substr(2)));
    };
  }
  return host;
}

}  // namespace kb::hyperv
