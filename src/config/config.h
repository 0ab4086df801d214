// The agent configuration record shared with the endpoint agent: defaults,
// loading from agent.yaml, environment and secrets.yaml, and tiered validation.
//
//   auto cfg = config::Load("");           // standard search at start-up
//   if (!cfg) cfg = config::Default();     // keep running on defaults
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace kb::config {

struct PolicyRegistryStateProbe {
  std::string RegistryPath;  // registry_path
  std::string ValueName;     // value_name
};

struct PolicyConfigStateProbe {
  std::string FilePath;   // file_path
  std::string ConfigKey;  // config_key
};

// Keys under "watchdog".
struct WatchdogConfig {
  bool Enabled = true;
  Duration ProcessCheckInterval = std::chrono::seconds(5);
  Duration IPCProbeInterval = std::chrono::seconds(30);
  Duration HeartbeatStaleThreshold = std::chrono::minutes(3);
  int64_t MaxRecoveryAttempts = 3;
  Duration RecoveryCooldown = std::chrono::minutes(10);
  Duration StandbyTimeout = std::chrono::minutes(30);
  Duration FailoverPollInterval = std::chrono::seconds(30);
  int64_t HealthJournalMaxSizeMB = 10;
  int64_t HealthJournalMaxFiles = 3;
  Duration RestartVerificationGrace = std::chrono::seconds(30);
  Duration RestartVerificationTimeout = std::chrono::minutes(2);
  int64_t MaxRestartsPer24h = 5;
};

// Problems found by ValidateTiered, each list in the order the checks ran.
struct ValidationResult {
  std::vector<Error> Fatals;
  std::vector<Error> Warnings;

  bool HasFatals() const { return !Fatals.empty(); }
  // The fatals followed by the warnings.
  std::vector<Error> AllErrors() const;
};

// Defaults are those of a fresh installation; Default() fills LogFile, which
// depends on the configuration directory.
struct Config {
  std::string AgentID;
  std::string ServerURL;
  std::string AuthToken;          // secret
  std::string WatchdogAuthToken;  // secret
  std::string HelperAuthToken;
  std::string OrgID;
  std::string SiteID;
  int64_t HeartbeatIntervalSeconds = 60;
  int64_t MetricsIntervalSeconds = 30;
  int64_t ProcessSampleIntervalSeconds = 180;
  int64_t PatchScanIntervalHours = 24;
  std::vector<std::string> EnabledCollectors = {"hardware", "software", "metrics", "network"};
  bool BackupEnabled = false;
  std::vector<std::string> BackupPaths;
  std::string BackupSchedule;  // duration text
  int64_t BackupRetention = 0;
  std::string BackupProvider;
  std::string BackupLocalPath;
  std::string BackupS3Bucket;
  std::string BackupS3Region;
  std::string BackupS3AccessKey;  // secret
  std::string BackupS3SecretKey;  // secret
  bool BackupVSSEnabled = false;
  bool BackupSystemStateEnabled = false;
  std::string BackupBinaryPath;
  std::string BackupStagingDir;
  bool VaultEnabled = false;
  std::string VaultPath;
  int64_t VaultRetentionCount = 0;
  std::string LogLevel = "info";
  std::string LogFormat = "text";
  std::string LogFile;
  int64_t LogMaxSizeMB = 50;
  int64_t LogMaxBackups = 3;
  std::string LogShippingLevel = "warn";
  bool DesktopDebug = false;
  bool PAMEnabled = false;
  int64_t MaxConcurrentCommands = 10;
  int64_t CommandQueueSize = 100;
  bool AuditEnabled = true;
  int64_t AuditMaxSizeMB = 50;
  int64_t AuditMaxBackups = 3;
  bool UserHelperEnabled = false;
  std::string IPCSocketPath;
  bool PatchExcludeDrivers = false;
  bool PatchExcludeFeatureUpdates = true;
  double PatchMinDiskSpaceGB = 2.0;
  bool PatchRequireACPower = true;
  std::string PatchMaintenanceStart;  // H:MM or HH:MM
  std::string PatchMaintenanceEnd;
  std::vector<std::string> PatchMaintenanceDays;
  int64_t PatchRebootMaxPerDay = 3;
  bool PatchAutoAcceptEula = false;
  std::vector<PolicyRegistryStateProbe> PolicyRegistryStateProbes;
  std::vector<PolicyConfigStateProbe> PolicyConfigStateProbes;
  bool AutoUpdate = true;
  bool AllowDevUpdate = false;
  std::vector<std::string> PinnedManifestPubKeys;
  std::string MtlsCertPEM;      // secret
  std::string MtlsKeyPEM;       // secret
  std::string MtlsCertExpires;  // secret
  WatchdogConfig Watchdog;
  // Set by the process itself, never read from a file.
  bool IsService = false;
  bool IsHeadless = false;

  // Checks every rule, clamping, clearing or dropping out-of-range warning
  // values in place; fatal problems leave the record unchanged.
  ValidationResult ValidateTiered();
};

// A new record holding the defaults.
Config Default();

// The directory for the agent's data files (configuration directory + "data").
std::string GetDataDir();

// Loads the configuration: the file at `path`, or with an empty path agent.yaml
// from the configuration directory, else the current directory; then the
// KAVRIN_<KEY> environment overrides of keys present in the file, the secrets
// file beside it, and validation (warnings and fatals are logged). No file at
// all gives the defaults.
Result<Config> Load(const std::string& path);

// The configuration file found or given by the last Load; empty when none.
std::string ConfigFileUsed();

}  // namespace kb::config
