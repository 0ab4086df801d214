// Post-recovery checks of the machine the helper runs on: network reachability
// and the presence of critical system files. Logged; they never fail a run.
#pragma once

#include <string>
#include <vector>

#include "core/text/json_record.h"

namespace kb::bmr {

// The address the network check connects to; tests point it at loopback.
inline constexpr const char* kNetCheckEnv = "KAVRIN_BMR_NETCHECK_ADDR";
inline constexpr const char* kNetCheckDefault = "1.1.1.1:443";

struct ValidationResult {
  bool Passed = false;
  bool ServicesRunning = false;
  bool NetworkUp = false;
  bool CriticalFiles = false;
  std::vector<std::string> Failures{};
  static constexpr auto Fields() {
    using V = ValidationResult;
    return std::make_tuple(json::F("passed", &V::Passed), json::F("servicesRunning", &V::ServicesRunning),
                           json::F("networkUp", &V::NetworkUp), json::F("criticalFiles", &V::CriticalFiles),
                           json::F("failures", &V::Failures, json::kOmitEmpty));
  }
};

ValidationResult Validate();
// A TCP connection to KAVRIN_BMR_NETCHECK_ADDR (else the default) within 5 seconds.
bool CheckNetwork();
// False when one of the critical files is reported missing; other errors do not count.
bool CheckCriticalFiles(const std::vector<std::string>& files);

}  // namespace kb::bmr
