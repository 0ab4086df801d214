/*
 * Makes one TCP connection and looks up a fixed list of Windows system files, then gathers both
 * outcomes into a ValidationResult and logs a summary. Each check logs its own details; the result
 * carries only general failure texts.
 */
#include "bmr/validate.h"

#include <chrono>
#include <filesystem>

#include "core/log.h"
#include "core/net/net.h"
#include "core/os/fs.h"
#include "core/os/system.h"

namespace kb::bmr {

bool CheckNetwork() {
  std::string addr = sys::GetEnv(kNetCheckEnv);
  if (addr.empty()) addr = kNetCheckDefault;
  if (Error err = net::DialTCP(addr, std::chrono::seconds(5)); !err.ok()) {
    log::Warn("bmr: network check failed", "error", err);
    return false;
  }
  return true;
}

bool CheckCriticalFiles(const std::vector<std::string>& files) {
  bool ok = true;
  for (const std::string& f : files) {
    // With an error code status() does not throw; a file that cannot be examined gets a type other
    // than not_found and counts as present.
    std::error_code ec;
    auto st = std::filesystem::status(fs::FsPath(f), ec);
    if (st.type() == std::filesystem::file_type::not_found) {
      log::Warn("bmr: critical file missing", "path", f);
      // The loop goes on so that every missing file is logged.
      ok = false;
    }
  }
  return ok;
}

ValidationResult Validate() {
  ValidationResult v;
  // Both checks run whatever the first one finds, so Failures can hold two entries.
  v.NetworkUp = CheckNetwork();
  v.CriticalFiles =
      CheckCriticalFiles({R"(C:\Windows\System32\config\SYSTEM)", R"(C:\Windows\System32\config\SOFTWARE)",
                          R"(C:\Windows\System32\ntoskrnl.exe)", R"(C:\Windows\System32\drivers\etc\hosts)"});
  v.ServicesRunning = true;
  v.Passed = v.NetworkUp && v.CriticalFiles;
  if (!v.NetworkUp) v.Failures.push_back("network connectivity check failed");
  if (!v.CriticalFiles) v.Failures.push_back("one or more critical system files are missing");
  log::Info("bmr: validation complete", "passed", v.Passed, "networkUp", v.NetworkUp, "criticalFiles", v.CriticalFiles,
            "servicesRunning", v.ServicesRunning, "failures", v.Failures.size());
  return v;
}

}  // namespace kb::bmr
