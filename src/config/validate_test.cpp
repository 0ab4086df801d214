/*
 * Drives ValidateTiered with changed copies of the default record and compares the resulting
 * messages word for word. The table test applies one small change per row, then checks both
 * message lists and, where a row asks for it, the record after repair. Two further tests cover
 * what single rows cannot: the order of messages when several rules fail at once, and a second run
 * over a repaired record. Since the texts are literals, a reworded message or changed limit in the
 * validator needs the matching row changed too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "config/config.h"

namespace kb::config {
namespace {

// Comparing whole lists of texts makes an extra, lost or reordered message fail the test, and a
// failure prints the texts themselves.
std::vector<std::string> Texts(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Message());
  return out;
}

// One row of the table. Both message lists are complete expectations: an empty list demands that
// no such message appears, it does not mean unchecked.
struct Case {
  const char* name;
  // Receives a fresh default record and changes just the fields under test.
  std::function<void(Config&)> set;
  std::vector<std::string> fatals;
  std::vector<std::string> warnings;
  // Optional check of the record once validation has run. The default lets a row stop after its
  // warnings, in which case only messages are compared and the repaired value is not.
  std::function<void(const Config&)> after = nullptr;
};

using V = std::vector<std::string>;
// 36 characters in lower case; the "uuid upper" row spells the same digits in capitals to show
// that letter case does not matter.
const std::string kUUID = "123e4567-e89b-12d3-a456-426614174000";

// Limits are probed on both sides: ids of 32 and 128 digits pass while 31 and 129 fail, and a
// heartbeat of 3600 stays while 3601 is clamped.
TEST(ValidateTiered, Rules) {
  // The first row matters to the others: a message raised by the defaults themselves would turn up
  // in every row. The id with misplaced dashes is still 36 characters long, so it gets past the
  // length test and fails because index 8 holds '7' instead of a dash. In the token rows, C2 85
  // decodes to a control character while a lone 85 is an invalid byte and passes.
  const Case cases[] = {
      {"defaults pass", [](Config&) {}, {}, {}},
      // 1: agent_id
      {"uuid lower", [](Config& c) { c.AgentID = kUUID; }, {}, {}},
      {"uuid upper", [](Config& c) { c.AgentID = "123E4567-E89B-12D3-A456-426614174000"; }, {}, {}},
      {"hex 32", [](Config& c) { c.AgentID = std::string(32, 'a'); }, {}, {}},
      {"hex 128", [](Config& c) { c.AgentID = std::string(128, 'F'); }, {}, {}},
      {"hex 31",
       [](Config& c) { c.AgentID = std::string(31, 'a'); },
       V{"agent_id \"" + std::string(31, 'a') + "\" is not a valid UUID or hex identifier"},
       {}},
      {"hex 129",
       [](Config& c) { c.AgentID = std::string(129, 'a'); },
       V{"agent_id \"" + std::string(129, 'a') + "\" is not a valid UUID or hex identifier"},
       {}},
      {"uuid with a non-hex digit",
       [](Config& c) { c.AgentID = "123e4567-e89b-12d3-a456-42661417400g"; },
       V{"agent_id \"123e4567-e89b-12d3-a456-42661417400g\" is not a valid UUID or hex identifier"},
       {}},
      {"uuid dashes misplaced",
       [](Config& c) { c.AgentID = "123e456-7e89b-12d3-a456-426614174000"; },
       V{"agent_id \"123e456-7e89b-12d3-a456-426614174000\" is not a valid UUID or hex identifier"},
       {}},
      {"agent_id quoted with escapes",
       [](Config& c) { c.AgentID = "a\nb"; },
       V{"agent_id \"a\\nb\" is not a valid UUID or hex identifier"},
       {}},
      // 2, 3: server_url
      {"https url", [](Config& c) { c.ServerURL = "https://mgmt.example:8443/api"; }, {}, {}},
      {"scheme in capitals", [](Config& c) { c.ServerURL = "HTTPS://mgmt.example"; }, {}, {}},
      {"ftp scheme",
       [](Config& c) { c.ServerURL = "ftp://mgmt.example"; },
       V{"server_url scheme must be http or https, got \"ftp\""},
       {}},
      {"no scheme",
       [](Config& c) { c.ServerURL = "mgmt.example"; },
       V{"server_url scheme must be http or https, got \"\""},
       {}},
      {"unparsable url gets only the parse error",
       [](Config& c) { c.ServerURL = "http://[::1"; },
       V{"server_url \"http://[::1\" is not a valid URL: parse \"http://[::1\": missing ']' in host"},
       {}},
      {"bad escape",
       [](Config& c) { c.ServerURL = "https://x/%zz"; },
       V{"server_url \"https://x/%zz\" is not a valid URL: parse \"https://x/%zz\": invalid URL escape \"%zz\""},
       {}},
      // 4-6: tokens
      {"tab in auth_token", [](Config& c) { c.AuthToken = "ab\tc"; }, V{"auth_token contains control characters"}, {}},
      {"several controls give one error",
       [](Config& c) { c.WatchdogAuthToken = "a\nb\rc\x7f"; },
       V{"watchdog_auth_token contains control characters"},
       {}},
      {"C1 control (U+0085)",
       [](Config& c) { c.HelperAuthToken = "a\xC2\x85"; },
       V{"helper_auth_token contains control characters"},
       {}},
      {"no-break space is not a control", [](Config& c) { c.AuthToken = "a\xC2\xA0z"; }, {}, {}},
      {"invalid byte is not a control", [](Config& c) { c.AuthToken = "a\x85z\xFF"; }, {}, {}},
      // 7-10: intervals
      {"heartbeat 0",
       [](Config& c) { c.HeartbeatIntervalSeconds = 0; },
       {},
       V{"heartbeat_interval_seconds 0 is below minimum 5, clamped to 5"},
       [](const Config& c) { EXPECT_EQ(c.HeartbeatIntervalSeconds, 5); }},
      {"heartbeat 3600 stays",
       [](Config& c) { c.HeartbeatIntervalSeconds = 3600; },
       {},
       {},
       [](const Config& c) { EXPECT_EQ(c.HeartbeatIntervalSeconds, 3600); }},
      {"heartbeat 3601",
       [](Config& c) { c.HeartbeatIntervalSeconds = 3601; },
       {},
       V{"heartbeat_interval_seconds 3601 exceeds maximum 3600, clamped to 3600"},
       [](const Config& c) { EXPECT_EQ(c.HeartbeatIntervalSeconds, 3600); }},
      {"metrics -1",
       [](Config& c) { c.MetricsIntervalSeconds = -1; },
       {},
       V{"metrics_interval_seconds -1 is below minimum 5, clamped to 5"},
       [](const Config& c) { EXPECT_EQ(c.MetricsIntervalSeconds, 5); }},
      {"metrics 9000",
       [](Config& c) { c.MetricsIntervalSeconds = 9000; },
       {},
       V{"metrics_interval_seconds 9000 exceeds maximum 3600, clamped to 3600"}},
      // 11: collectors
      {"collectors",
       [](Config& c) {
         // "Metrics" passes because names are lower-cased for the comparison. "gpu" and "GPU "
         // each get a warning of their own, quoted as written, trailing space included.
         c.EnabledCollectors = {"Metrics", "gpu", "disks", "GPU "};
       },
       {},
       V{"unknown collector \"gpu\"", "unknown collector \"GPU \""},
       [](const Config& c) {
         // Unknown names stay in the list, as this rule only warns. The parentheses around V{...}
         // keep the commas inside the braces from splitting the macro's arguments.
         EXPECT_EQ(c.EnabledCollectors, (V{"Metrics", "gpu", "disks", "GPU "}));
       }},
      // 12, 13: log settings
      {"log_level WARNING", [](Config& c) { c.LogLevel = "WARNING"; }, {}, {}},
      {"log_level empty", [](Config& c) { c.LogLevel = ""; }, {}, {}},
      {"log_level verbose",
       [](Config& c) { c.LogLevel = "verbose"; },
       {},
       V{"log_level \"verbose\" is not valid (use debug, info, warn, error)"},
       [](const Config& c) { EXPECT_EQ(c.LogLevel, "verbose"); }},
      {"log_format JSON",
       [](Config& c) { c.LogFormat = "JSON"; },
       {},
       V{"log_format \"JSON\" is not valid (use text or json)"}},
      {"log_format json", [](Config& c) { c.LogFormat = "json"; }, {}, {}},
      // 14-17: command limits
      {"commands 0",
       [](Config& c) { c.MaxConcurrentCommands = 0; },
       {},
       V{"max_concurrent_commands 0 is below minimum 1, clamped to 1"},
       [](const Config& c) { EXPECT_EQ(c.MaxConcurrentCommands, 1); }},
      {"commands 101",
       [](Config& c) { c.MaxConcurrentCommands = 101; },
       {},
       V{"max_concurrent_commands 101 exceeds maximum 100, clamped to 100"}},
      {"queue 0",
       [](Config& c) { c.CommandQueueSize = 0; },
       {},
       V{"command_queue_size 0 is below minimum 1, clamped to 1"}},
      {"queue 10001",
       [](Config& c) { c.CommandQueueSize = 10001; },
       {},
       V{"command_queue_size 10001 exceeds maximum 10000, clamped to 10000"},
       [](const Config& c) { EXPECT_EQ(c.CommandQueueSize, 10000); }},
      // 18, 19: disk space
      {"disk 0.4",
       [](Config& c) { c.PatchMinDiskSpaceGB = 0.4; },
       {},
       V{"patch_min_disk_space_gb 0.4 is below minimum 0.5, clamped to 0.5"},
       [](const Config& c) { EXPECT_EQ(c.PatchMinDiskSpaceGB, 0.5); }},
      {"disk 0 stays",
       [](Config& c) { c.PatchMinDiskSpaceGB = 0; },
       {},
       {},
       [](const Config& c) { EXPECT_EQ(c.PatchMinDiskSpaceGB, 0); }},
      {"disk NaN stays",
       [](Config& c) { c.PatchMinDiskSpaceGB = std::nan(""); },
       {},
       {},
       [](const Config& c) { EXPECT_TRUE(std::isnan(c.PatchMinDiskSpaceGB)); }},
      {"disk 51",
       [](Config& c) { c.PatchMinDiskSpaceGB = 51; },
       {},
       V{"patch_min_disk_space_gb 51.0 exceeds maximum 50, clamped to 50"},
       [](const Config& c) { EXPECT_EQ(c.PatchMinDiskSpaceGB, 50); }},
      {"disk infinite",
       [](Config& c) { c.PatchMinDiskSpaceGB = std::numeric_limits<double>::infinity(); },
       {},
       V{"patch_min_disk_space_gb +Inf exceeds maximum 50, clamped to 50"}},
      // 20, 21: reboots
      {"reboots 0 stays",
       [](Config& c) { c.PatchRebootMaxPerDay = 0; },
       {},
       {},
       [](const Config& c) { EXPECT_EQ(c.PatchRebootMaxPerDay, 0); }},
      {"reboots -2",
       [](Config& c) { c.PatchRebootMaxPerDay = -2; },
       {},
       V{"patch_reboot_max_per_day -2 is below minimum 1, clamped to 1"},
       [](const Config& c) { EXPECT_EQ(c.PatchRebootMaxPerDay, 1); }},
      {"reboots 11",
       [](Config& c) { c.PatchRebootMaxPerDay = 11; },
       {},
       V{"patch_reboot_max_per_day 11 exceeds maximum 10, clamped to 10"}},
      // 22, 23: maintenance window
      {"window valid",
       [](Config& c) {
         // A one-digit hour is valid, and the check below shows that it is not padded to "07:30".
         c.PatchMaintenanceStart = "7:30";
         // The latest time that passes: hour 23, minute 59.
         c.PatchMaintenanceEnd = "23:59";
       },
       {},
       {},
       [](const Config& c) { EXPECT_EQ(c.PatchMaintenanceStart, "7:30"); }},
      {"window invalid",
       [](Config& c) {
         // Fails on the minutes, which must be two digits.
         c.PatchMaintenanceStart = "07:5";
         // Well formed, but the hour works out as 2 * 10 + 4 = 24, past the limit of 23.
         c.PatchMaintenanceEnd = "24:00";
       },
       {},
       V{"patch_maintenance_start \"07:5\" is not valid HH:MM, cleared",
         "patch_maintenance_end \"24:00\" is not valid HH:MM, cleared"},
       [](const Config& c) {
         // Both ends are checked because each is cleared on its own; a bad start does not touch
         // the end.
         EXPECT_EQ(c.PatchMaintenanceStart, "");
         EXPECT_EQ(c.PatchMaintenanceEnd, "");
       }},
      {"window with seconds",
       [](Config& c) { c.PatchMaintenanceStart = "07:30:00"; },
       {},
       V{"patch_maintenance_start \"07:30:00\" is not valid HH:MM, cleared"}},
      {"window 7:60",
       [](Config& c) { c.PatchMaintenanceEnd = "7:60"; },
       {},
       V{"patch_maintenance_end \"7:60\" is not valid HH:MM, cleared"}},
      {"window 007:30",
       [](Config& c) { c.PatchMaintenanceEnd = "007:30"; },
       {},
       V{"patch_maintenance_end \"007:30\" is not valid HH:MM, cleared"}},
      // 24, 25: probes
      {"registry probes",
       [](Config& c) {
         // The first entry is complete but padded, the second has a value name of blanks that
         // trims to nothing, and the third is complete as it stands.
         c.PolicyRegistryStateProbes = {{" HKLM\\A ", " V1 "}, {"HKLM\\B", "  "}, {"HKLM\\C", "V3"}};
       },
       {},
       V{"policy_registry_state_probes[1] must include registry_path and value_name; entry ignored"},
       [](const Config& c) {
         // ASSERT stops here on a wrong size, before the indexing below could run past the end. It
         // returns from this lambda only, so the remaining rows still run.
         ASSERT_EQ(c.PolicyRegistryStateProbes.size(), 2u);
         // The trimmed texts are what the record keeps, not just what the emptiness test looked
         // at.
         EXPECT_EQ(c.PolicyRegistryStateProbes[0].RegistryPath, "HKLM\\A");
         EXPECT_EQ(c.PolicyRegistryStateProbes[0].ValueName, "V1");
         // The third entry has moved up to index 1, while the warning's [1] refers to the dropped
         // entry's place in the list as set.
         EXPECT_EQ(c.PolicyRegistryStateProbes[1].RegistryPath, "HKLM\\C");
       }},
      {"config probes",
       [](Config& c) {
         // The first entry lacks its path and the last its key. The expected warnings say [0] and
         // [2], which would be wrong if entries were erased while the list was being walked.
         c.PolicyConfigStateProbes = {{"", "k"}, {"/etc/x", "k"}, {"/etc/y", ""}};
       },
       {},
       V{"policy_config_state_probes[0] must include file_path and config_key; entry ignored",
         "policy_config_state_probes[2] must include file_path and config_key; entry ignored"},
       [](const Config& c) {
         // Guards the index below, as in the registry row.
         ASSERT_EQ(c.PolicyConfigStateProbes.size(), 1u);
         EXPECT_EQ(c.PolicyConfigStateProbes[0].FilePath, "/etc/x");
       }},
  };
  for (const auto& tc : cases) {
    // All rows share the expectations below, so the row's name is what tells in a failure which
    // one broke.
    SCOPED_TRACE(tc.name);
    // A new record for each row keeps values repaired in one row from reaching the next.
    Config c = Default();
    tc.set(c);
    // Validation rewrites c itself, so the row's last check must come after this call and look at
    // the same c.
    ValidationResult r = c.ValidateTiered();
    EXPECT_EQ(Texts(r.Fatals), tc.fatals);
    EXPECT_EQ(Texts(r.Warnings), tc.warnings);
    // Compared with the row's expectation and not with r.Fatals, so it does not depend on the list
    // the result reports.
    EXPECT_EQ(r.HasFatals(), !tc.fatals.empty());
    // Rows without a check hold an empty function, and calling that would throw
    // std::bad_function_call.
    if (tc.after) tc.after(c);
  }
}

// Every problem is reported, in rule order, and fatals do not stop the warnings.
TEST(ValidateTiered, ReportsEverythingInRuleOrder) {
  // Three fields that break fatal rules and three that draw warnings, chosen from places spread
  // along the order of checks.
  Config c = Default();
  c.AgentID = "nope";
  c.ServerURL = "ftp://x";
  // A single control character, U+0001, in the last of the three tokens to be checked.
  c.HelperAuthToken = "\x01";
  c.HeartbeatIntervalSeconds = 1;
  c.LogFormat = "xml";
  c.PatchMaintenanceEnd = "25:00";
  // The copy must be taken before validation, which changes c in place; it is the reference for
  // the untouched fields below.
  const Config before = c;
  ValidationResult r = c.ValidateTiered();
  // The expected order is that of the checks in ValidateTiered, id then URL then tokens, and has
  // nothing to do with the order of the assignments above.
  EXPECT_EQ(Texts(r.Fatals), (V{"agent_id \"nope\" is not a valid UUID or hex identifier",
                                "server_url scheme must be http or https, got \"ftp\"",
                                "helper_auth_token contains control characters"}));
  // These appear although fatals were found first: validation does not return early.
  EXPECT_EQ(Texts(r.Warnings), (V{"heartbeat_interval_seconds 1 is below minimum 5, clamped to 5",
                                  "log_format \"xml\" is not valid (use text or json)",
                                  "patch_maintenance_end \"25:00\" is not valid HH:MM, cleared"}));
  V all = Texts(r.AllErrors());
  // Three fatals and three warnings. Stopping on a wrong size protects the indexes 0 and 3 below.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0], r.Fatals[0].Message());
  // Index 3 is the first place after the three fatals, which shows that AllErrors puts the
  // warnings behind them.
  EXPECT_EQ(all[3], r.Warnings[0].Message());
  // Fatal rules leave their fields alone.
  EXPECT_EQ(c.AgentID, before.AgentID);
  EXPECT_EQ(c.ServerURL, before.ServerURL);
  EXPECT_EQ(c.HelperAuthToken, before.HelperAuthToken);
}

// A second pass over a clamped record finds nothing more.
TEST(ValidateTiered, ClampedRecordIsClean) {
  Config c = Default();
  // Each of the three changes draws one repair: the queue size goes from -5 to 1, the disk space
  // from 0.1 to 0.5, and the probe is dropped for its empty key.
  c.CommandQueueSize = -5;
  c.PatchMinDiskSpaceGB = 0.1;
  c.PolicyConfigStateProbes = {{" a ", ""}};
  // This call is needed for its effect on c as much as for the count, since it leaves the repaired
  // record for the next run.
  EXPECT_EQ(c.ValidateTiered().Warnings.size(), 3u);
  // Now sees 1, 0.5 and an empty probe list. That no warning returns holds for rules that repair;
  // a rule that only warns, such as the one for log_format, would report the same value again.
  ValidationResult again = c.ValidateTiered();
  EXPECT_TRUE(again.Warnings.empty());
  EXPECT_TRUE(again.Fatals.empty());
}

}  // namespace
}  // namespace kb::config
