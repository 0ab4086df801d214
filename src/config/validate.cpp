/*
 * Checks a configuration record and repairs in place what can be repaired. ValidateTiered goes
 * through the fields in a fixed order, and a Checker bound to its result files a message for each
 * broken rule as a fatal or a warning. A fatal leaves the field as it was; a warning may go with a
 * clamped number, a cleared clock time or a dropped probe, but collectors and log settings are
 * reported and kept. Messages come out in the order of the checks, so moving a check moves its
 * text in the lists.
 */
#include <cmath>
#include <string_view>

#include "config/config.h"
#include "core/net/url.h"
#include "core/text/strings.h"

namespace kb::config {
namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool AllHex(std::string_view s) {
  for (char c : s)
    if (!IsHexDigit(c)) return false;
  return true;
}

// An 8-4-4-4-12 UUID, or 32 to 128 hexadecimal digits.
bool ValidAgentID(std::string_view id) {
  // Dashes fail AllHex, so a dashed id falls through to the UUID test even though its 36
  // characters lie in this range. 36 hexadecimal digits without dashes pass here.
  if (id.size() >= 32 && id.size() <= 128 && AllHex(id)) return true;
  // The exact length also keeps the fixed indexes below inside the text.
  if (id.size() != 36) return false;
  for (size_t i : {8, 13, 18, 23})
    if (id[i] != '-') return false;
  // Each group starts one past a dash: 8 + 4 + 4 + 4 + 12 digits and 4 dashes make the 36
  // characters. The version and variant digits are not examined.
  return AllHex(id.substr(0, 8)) && AllHex(id.substr(9, 4)) && AllHex(id.substr(14, 4)) && AllHex(id.substr(19, 4)) &&
         AllHex(id.substr(24, 12));
}

// C0 and C1 control characters of the UTF-8 text; invalid bytes are not.
bool HasControlChar(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    // The test needs whole code points: U+0085 is stored as C2 85, while the letter U+00C5 is C3
    // 85 and must pass although it holds the same byte 85.
    uint32_t cp = str::DecodeRune(s, i, len);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    i += len;
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// H:MM or HH:MM on a 24-hour clock.
bool ValidClockTime(std::string_view t) {
  size_t colon = t.find(':');
  // With no colon, find gives npos, which is neither 1 nor 2 and is refused here too.
  if (colon != 1 && colon != 2) return false;
  std::string_view h = t.substr(0, colon), m = t.substr(colon + 1);
  // Everything after the first colon counts as minutes, so "07:30:00" leaves "30:00" and fails on
  // its size. Two digits with the first at most 5 give 00 to 59.
  if (m.size() != 2 || !IsDigit(m[0]) || !IsDigit(m[1]) || m[0] > '5') return false;
  for (char c : h)
    if (!IsDigit(c)) return false;
  int hour = h.size() == 1 ? h[0] - '0' : (h[0] - '0') * 10 + (h[1] - '0');
  return hour <= 23;
}

// Infinity has no decimals to fix, so it takes the general format; 51 becomes "51.0".
std::string FormatGB(double v) { return std::isfinite(v) ? str::FormatFixed(v, 1) : str::FormatDouble(v); }

// Holds a reference to the result being filled, so it must not outlive that result.
struct Checker {
  ValidationResult& out;

  void Fatal(std::string text) { out.Fatals.push_back(Error::New(std::move(text))); }
  void Warn(std::string text) { out.Warnings.push_back(Error::New(std::move(text))); }

  // With zero_allowed, 0 passes under a minimum of 1 while -2 still becomes 1. The message is
  // built before v is overwritten, so it shows the value as given.
  void Clamp(int64_t& v, std::string_view key, int64_t lo, int64_t hi, bool zero_allowed = false) {
    std::string name(key);
    if (v < lo && !(zero_allowed && v == 0)) {
      Warn(name + " " + std::to_string(v) + " is below minimum " + std::to_string(lo) + ", clamped to " +
           std::to_string(lo));
      v = lo;
    } else if (v > hi) {
      Warn(name + " " + std::to_string(v) + " exceeds maximum " + std::to_string(hi) + ", clamped to " +
           std::to_string(hi));
      v = hi;
    }
  }

  void ClockTime(std::string& v, std::string_view key) {
    // An empty time counts as unset, so a time cleared below raises no warning on a later run.
    if (v.empty() || ValidClockTime(v)) return;
    Warn(std::string(key) + " " + str::Quote(v) + " is not valid HH:MM, cleared");
    v.clear();
  }

  // The member pointers a and b pick the two required texts, which lets one body serve both probe
  // types.
  template <class P>
  void Probes(std::vector<P>& list, std::string_view key, std::string P::*a, std::string P::*b,
              std::string_view fields) {
    // Survivors go into a second list so that i remains the position in the list as configured,
    // and the warnings name that position.
    std::vector<P> kept;
    for (size_t i = 0; i < list.size(); ++i) {
      P p = list[i];
      p.*a = std::string(str::TrimSpace(p.*a));
      p.*b = std::string(str::TrimSpace(p.*b));
      if ((p.*a).empty() || (p.*b).empty()) {
        Warn(std::string(key) + "[" + std::to_string(i) + "] must include " + std::string(fields) + "; entry ignored");
        continue;
      }
      kept.push_back(std::move(p));
    }
    list = std::move(kept);
  }
};

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

}  // namespace

std::vector<Error> ValidationResult::AllErrors() const {
  std::vector<Error> all = Fatals;
  all.insert(all.end(), Warnings.begin(), Warnings.end());
  return all;
}

ValidationResult Config::ValidateTiered() {
  ValidationResult out;
  Checker ck{out};

  // Fatal: the record cannot be used as it is.
  if (!AgentID.empty() && !ValidAgentID(AgentID))
    ck.Fatal("agent_id " + str::Quote(AgentID) + " is not a valid UUID or hex identifier");
  if (!ServerURL.empty()) {
    // The scheme is looked at only after a successful parse, so a bad URL gets a single error. The
    // comparison is exact and relies on the parser giving the scheme in lower case.
    auto u = url::Parse(ServerURL);
    if (!u) {
      out.Fatals.push_back(Error::Wrap("server_url " + str::Quote(ServerURL) + " is not a valid URL", u.error()));
    } else if (u->scheme != "http" && u->scheme != "https") {
      ck.Fatal("server_url scheme must be http or https, got " + str::Quote(u->scheme));
    }
  }
  // The token messages name the field without quoting its value, which keeps the token out of the
  // error text.
  if (HasControlChar(AuthToken)) ck.Fatal("auth_token contains control characters");
  if (HasControlChar(WatchdogAuthToken)) ck.Fatal("watchdog_auth_token contains control characters");
  if (HasControlChar(HelperAuthToken)) ck.Fatal("helper_auth_token contains control characters");

  // Warnings: the value is clamped, cleared or dropped so the rest can run.
  ck.Clamp(HeartbeatIntervalSeconds, "heartbeat_interval_seconds", 5, 3600);
  ck.Clamp(MetricsIntervalSeconds, "metrics_interval_seconds", 5, 3600);
  // Names match in any letter case but are not trimmed, so "disks " with a trailing space is
  // unknown.
  for (const auto& c : EnabledCollectors) {
    if (!OneOf(str::ToLower(c),
               {"hardware", "software", "metrics", "network", "disks", "patches", "events", "reliability"}))
      ck.Warn("unknown collector " + str::Quote(c));
  }
  if (!LogLevel.empty() && !OneOf(str::ToLower(LogLevel), {"debug", "info", "warn", "warning", "error"}))
    ck.Warn("log_level " + str::Quote(LogLevel) + " is not valid (use debug, info, warn, error)");
  // Unlike log_level, the format is compared as written: "JSON" draws a warning.
  if (!LogFormat.empty() && LogFormat != "text" && LogFormat != "json")
    ck.Warn("log_format " + str::Quote(LogFormat) + " is not valid (use text or json)");
  ck.Clamp(MaxConcurrentCommands, "max_concurrent_commands", 1, 100);
  ck.Clamp(CommandQueueSize, "command_queue_size", 1, 10000);
  // NaN fails both comparisons and is left alone, as is 0.
  if (PatchMinDiskSpaceGB != 0 && PatchMinDiskSpaceGB < 0.5) {
    ck.Warn("patch_min_disk_space_gb " + FormatGB(PatchMinDiskSpaceGB) + " is below minimum 0.5, clamped to 0.5");
    PatchMinDiskSpaceGB = 0.5;
  } else if (PatchMinDiskSpaceGB > 50) {
    ck.Warn("patch_min_disk_space_gb " + FormatGB(PatchMinDiskSpaceGB) + " exceeds maximum 50, clamped to 50");
    PatchMinDiskSpaceGB = 50;
  }
  ck.Clamp(PatchRebootMaxPerDay, "patch_reboot_max_per_day", 1, 10, /*zero_allowed=*/true);
  ck.ClockTime(PatchMaintenanceStart, "patch_maintenance_start");
  ck.ClockTime(PatchMaintenanceEnd, "patch_maintenance_end");
  ck.Probes(PolicyRegistryStateProbes, "policy_registry_state_probes", &PolicyRegistryStateProbe::RegistryPath,
            &PolicyRegistryStateProbe::ValueName, "registry_path and value_name");
  ck.Probes(PolicyConfigStateProbes, "policy_config_state_probes", &PolicyConfigStateProbe::FilePath,
            &PolicyConfigStateProbe::ConfigKey, "file_path and config_key");
  return out;
}

}  // namespace kb::config
