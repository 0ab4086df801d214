/*
 * Exercises Load from end to end on real files: a test writes agent.yaml and perhaps secrets.yaml
 * into scratch folders, sets environment variables, loads, and compares the record, the exact
 * error text or the captured log lines. The environment, the working directory and the log sink
 * belong to the whole process, so the fixture saves or replaces them before each test and puts
 * them back after it, and these tests cannot run side by side in one process. Many tests load
 * several times, rewriting the files in between, which also checks that nothing from an earlier
 * load leaks into the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "config/config.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/path.h"

namespace kb::config {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

// Sets the variable, or removes it when there is no value.
void SetEnvVar(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // With an empty string _putenv_s removes the variable, so on Windows a variable cannot be set to
  // an empty value this way.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
#endif
}

// Each test gets a configuration directory and a separate working directory
// inside a fresh temporary folder; the environment, the working directory and
// the log sink are restored afterwards.
class LoadTest : public ::testing::Test {
 protected:
  // The configuration and working directories are kept apart so that a test can tell which of the
  // two a file was found in.
  void SetUp() override {
    auto dir = fs::MkdirTemp("", "kb-config-*");
    ASSERT_TRUE(dir) << dir.error().Message();
    root_ = *dir;
    conf_ = path::Native::Join(root_, "conf");
    cwd_ = path::Native::Join(root_, "cwd");
    stdfs::create_directories(conf_);
    stdfs::create_directories(cwd_);
    // Has to be read before the change below, since TearDown returns to it.
    old_cwd_ = stdfs::current_path();
    stdfs::current_path(cwd_);
    // Goes through the fixture's SetEnv, so a value set outside the tests is saved and later
    // restored.
    SetEnv("KAVRIN_CONFIG_DIR", conf_);
    log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }

  void TearDown() override {
    // The sink captures this fixture, so it must be gone before the fixture is destroyed.
    log::SetSink(nullptr);
    for (const auto& [name, value] : saved_env_) SetEnvVar(name, value);
    // Leaves the scratch folder before deleting it; Windows refuses to remove a process's current
    // directory.
    stdfs::current_path(old_cwd_);
    static_cast<void>(fs::RemoveAll(root_));  // best effort: the test's scratch folder
  }

  // Sets a variable for the rest of the test and remembers what TearDown must restore.
  void SetEnv(const std::string& name, const std::string& value) {
    // Only the first call for a name saves the old value. A test that sets the same variable twice
    // would otherwise "restore" its own first value.
    if (!saved_env_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // Copied into a string at once, because the pointer from getenv may become invalid when the
      // variable is changed below. No value means the variable was absent and is to be removed
      // again.
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    SetEnvVar(name, value);
  }

  static void Write(const std::string& dir, const std::string& name, const std::string& text) {
    // Replaces the whole file, so a loop over cases starts clean each time. Binary mode keeps line
    // ends as written, and the temporary stream is closed at the end of the statement, before a
    // load can read the file.
    std::ofstream(path::Native::Join(dir, name), std::ios::binary) << text;
  }

  // Loads and returns the error text, or "" on success (the record goes to `out`).
  std::string LoadErr(const std::string& path = "", Config* out = nullptr) {
    // An error returns before `out` is touched.
    auto r = Load(path);
    if (!r) return r.error().Message();
    if (out) *out = *r;
    return "";
  }

  // Reports a failed load and goes on with the defaults, so the checks that follow still have a
  // record to look at.
  Config MustLoad(const std::string& path = "") {
    auto r = Load(path);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Default();
  }

  // conf_ and cwd_ lie inside root_, so removing root_ clears all of a test's files.
  std::string root_, conf_, cwd_;
  stdfs::path old_cwd_;
  std::map<std::string, std::optional<std::string>> saved_env_;
  // Log lines captured since SetUp, or since the test last cleared them.
  std::vector<std::string> lines_;
};

// With an empty path, finding no file is not an error, in contrast to an explicit path that does
// not exist.
TEST_F(LoadTest, NoFileGivesDefaults) {
  Config c = MustLoad();
  EXPECT_FALSE(c.BackupEnabled);
  EXPECT_FALSE(c.VaultEnabled);
  EXPECT_EQ(c.HeartbeatIntervalSeconds, 60);
  EXPECT_EQ(c.EnabledCollectors, (std::vector<std::string>{"hardware", "software", "metrics", "network"}));
  EXPECT_EQ(c.Watchdog.HeartbeatStaleThreshold, minutes(3));
  EXPECT_EQ(c.LogFile, path::Native::Join(conf_, "logs", "agent.log"));
  EXPECT_EQ(GetDataDir(), path::Native::Join(conf_, "data"));
  EXPECT_EQ(ConfigFileUsed(), "");
  // The defaults must pass validation without a single warning.
  EXPECT_TRUE(lines_.empty());
}

// One file covers the accepted spellings for each kind of field, together with a null, an unknown
// key and keys in mixed case.
TEST_F(LoadTest, ValueForms) {
  Write(conf_, "agent.yaml",
        "backup_enabled: \"true\"\n"
        "vault_enabled: True\n"
        "audit_enabled: false\n"
        "backup_retention: \"30\"\n"
        "heartbeat_interval_seconds: 45\n"
        "patch_min_disk_space_gb: \"3.5\"\n"
        "Backup_Provider: local\n"  // keys match without regard to case
        "vault_path: ~\n"           // null keeps the default
        "some_agent_only_key: {x: 1}\n"

        "backup_paths: [/srv/a, \"/srv/b c\"]\n"
        "patch_maintenance_days: \"mon, tue,,wed \"\n"
        "enabled_collectors: \"\"\n"
        "backup_schedule: 24h\n"
        "policy_registry_state_probes:\n"
        "  - {Registry_Path: 'HKLM\\Soft', value_name: V}\n"
        "  - {registry_path: 'HKLM\\Other', value_name: W, extra: 1}\n"
        "policy_config_state_probes:\n"
        "  - {file_path: /etc/x.conf, config_key: k}\n"
        "watchdog:\n"
        "  enabled: \"false\"\n"
        "  process_check_interval: 1h30m\n"
        "  ipc_probe_interval: 1000000000\n"
        "  standby_timeout: \"5m\"\n"
        "  max_restarts_per_24h: \"7\"\n");
  Config c = MustLoad();
  EXPECT_TRUE(c.BackupEnabled);
  EXPECT_TRUE(c.VaultEnabled);
  EXPECT_FALSE(c.AuditEnabled);
  EXPECT_EQ(c.BackupRetention, 30);
  EXPECT_EQ(c.HeartbeatIntervalSeconds, 45);
  EXPECT_EQ(c.PatchMinDiskSpaceGB, 3.5);
  EXPECT_EQ(c.BackupProvider, "local");
  // The null must not arrive as the text "~".
  EXPECT_EQ(c.VaultPath, "");
  EXPECT_EQ(c.BackupPaths, (std::vector<std::string>{"/srv/a", "/srv/b c"}));
  // The written text is "mon, tue,,wed ": the blanks are trimmed and the empty item between the
  // two commas is dropped.
  EXPECT_EQ(c.PatchMaintenanceDays, (std::vector<std::string>{"mon", "tue", "wed"}));
  // An empty text clears the list; the default has four collectors, so this differs from leaving
  // the key out.
  EXPECT_TRUE(c.EnabledCollectors.empty());
  // The schedule is a text field, so a value that looks like a duration is kept as written.
  EXPECT_EQ(c.BackupSchedule, "24h");
  ASSERT_EQ(c.PolicyRegistryStateProbes.size(), 2u);
  // The key inside the list item was written as Registry_Path, so case is ignored in nested
  // records too.
  EXPECT_EQ(c.PolicyRegistryStateProbes[0].RegistryPath, "HKLM\\Soft");
  EXPECT_EQ(c.PolicyRegistryStateProbes[1].ValueName, "W");
  ASSERT_EQ(c.PolicyConfigStateProbes.size(), 1u);
  EXPECT_EQ(c.PolicyConfigStateProbes[0].ConfigKey, "k");
  EXPECT_FALSE(c.Watchdog.Enabled);
  EXPECT_EQ(c.Watchdog.ProcessCheckInterval, minutes(90));
  // A bare integer counts nanoseconds, so 1000000000 is one second.
  EXPECT_EQ(c.Watchdog.IPCProbeInterval, seconds(1));
  EXPECT_EQ(c.Watchdog.StandbyTimeout, minutes(5));
  EXPECT_EQ(c.Watchdog.MaxRestartsPer24h, 7);
  EXPECT_EQ(c.Watchdog.RecoveryCooldown, minutes(10));  // untouched default
  EXPECT_EQ(ConfigFileUsed(), path::Native::Join(conf_, "agent.yaml"));
}

// Messages are compared whole, so a change of wording in the decoder has to be made here as well.
// The case with an empty watchdog mapping also shows that an empty section is no error: only the
// bad list is reported.
TEST_F(LoadTest, WrongFormsFailNamingTheKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"backup_enabled: maybe", "config key \"backup_enabled\": cannot use \"maybe\" as a boolean (true or false)"},
      {"heartbeat_interval_seconds: 1.5",
       "config key \"heartbeat_interval_seconds\": cannot use \"1.5\" as an integer"},
      {"patch_min_disk_space_gb: lots", "config key \"patch_min_disk_space_gb\": cannot use \"lots\" as a number"},
      {"agent_id: [a]", "config key \"agent_id\": expected a text, got a list"},
      {"backup_paths: {a: 1}", "config key \"backup_paths\": expected a list, got a mapping"},
      {"vault_path: {a: 1}", "config key \"vault_path\": expected a text, got a mapping"},
      {"pinned_manifest_pub_keys: {}", "config key \"pinned_manifest_pub_keys\": expected a list, got a mapping"},
      {"watchdog: {}\nbackup_paths: [[a]]", "config key \"backup_paths\": item 0: expected a text, got a list"},
      {"policy_config_state_probes: x",
       "config key \"policy_config_state_probes\": expected a list of mappings, got a text"},
      {"policy_config_state_probes: [x]",
       "config key \"policy_config_state_probes\": item 0: expected a mapping, got a text"},
      {"watchdog: 5", "config key \"watchdog\": expected a mapping, got a text"},
      {"watchdog: {standby_timeout: soon}",
       "config key \"watchdog.standby_timeout\": cannot use \"soon\" as a duration (such as 30s, 5m or 1h30m)"},
      {"watchdog: {max_heartbeat_staleness_sec: 2m}",
       "config key \"watchdog.max_heartbeat_staleness_sec\": cannot use \"2m\" as an integer"},
      // Seconds that would not fit a duration are refused rather than wrapped.
      {"watchdog: {max_heartbeat_staleness_sec: 9300000000000}",
       "config key \"watchdog.max_heartbeat_staleness_sec\": value 9300000000000 is out of range"},
      // Every problem is reported, one per line.
      {"vault_enabled: on\nvault_retention_count: x",
       "config key \"vault_enabled\": cannot use \"on\" as a boolean (true or false)\n"
       "config key \"vault_retention_count\": cannot use \"x\" as an integer"},
  };
  for (const auto& [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    // Overwrites the previous case's file, so each message stems from its own text alone.
    Write(conf_, "agent.yaml", yaml);
    EXPECT_EQ(LoadErr(), want);
  }
}

TEST_F(LoadTest, UnreadableYAMLFails) {
  const std::string file = path::Native::Join(conf_, "agent.yaml");
  // Each mapping names the one before twice: a few hundred bytes that expand
  // to 2^17 settings.
  std::string aliases = "a0: &a0 {x: 1, y: 2}\n";
  // a0 holds 2 settings and each later mapping doubles the one before: a1 has 4, a2 has 8 and a16
  // has 131072, far above the limit of 2000.
  for (int i = 1; i <= 16; ++i)
    aliases += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {p: *a" + std::to_string(i - 1) + ", q: *a" +
               std::to_string(i - 1) + "}\n";
  // Only a fragment of each message is given here; the common start, "parse " and the file name,
  // is checked in the loop.
  const std::pair<std::string, const char*> cases[] = {
      {"backup_enabled: [true\n", ": line "},
      {"just a text\n", ": the top level is not a mapping of keys"},
      {"vault_path: /a\nVAULT_PATH: /b\n", ": line 2, column 1: mapping key \"vault_path\" already defined"},
      {aliases, "more than 2000 settings or 256 KiB of key names (aliases repeating a mapping?)"},
  };
  for (const auto& [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    Write(conf_, "agent.yaml", yaml);
    std::string err = LoadErr();
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(err.rfind("parse " + file, 0), 0u) << err;
    EXPECT_NE(err.find(want), std::string::npos) << err;
    // The file that was found is reported as used even when parsing it fails.
    EXPECT_EQ(ConfigFileUsed(), file);
  }
}

// Environment variables override only keys present in the file.
TEST_F(LoadTest, EnvironmentOverridesKeysInTheFile) {
  SetEnv("KAVRIN_BACKUP_ENABLED", "true");
  SetEnv("KAVRIN_VAULT_ENABLED", "true");
  // The variable's name keeps the dot of a nested key, as in WATCHDOG.ENABLED for
  // watchdog.enabled.
  SetEnv("KAVRIN_WATCHDOG.ENABLED", "false");
  SetEnv("KAVRIN_WATCHDOG.STANDBY_TIMEOUT", "1m");
  SetEnv("KAVRIN_BACKUP_PATHS", "/x, /y");
  Write(conf_, "agent.yaml", "vault_path: /v\n");
  Config c = MustLoad();
  // The file so far holds only vault_path, so none of the five variables has an effect and the
  // defaults remain.
  EXPECT_FALSE(c.BackupEnabled);
  EXPECT_FALSE(c.VaultEnabled);
  EXPECT_TRUE(c.Watchdog.Enabled);
  EXPECT_TRUE(c.BackupPaths.empty());

  Write(conf_, "agent.yaml",
        "backup_enabled: false\nbackup_paths: [/a]\nwatchdog:\n  enabled: true\n  standby_timeout: 2h\n");
  c = MustLoad();
  EXPECT_TRUE(c.BackupEnabled);
  // vault_enabled is still missing from the second file, so its variable goes on being ignored
  // while the others now apply.
  EXPECT_FALSE(c.VaultEnabled);
  EXPECT_FALSE(c.Watchdog.Enabled);
  EXPECT_EQ(c.Watchdog.StandbyTimeout, minutes(1));
  // The variable's comma-separated text replaces the file's list and is not added to it.
  EXPECT_EQ(c.BackupPaths, (std::vector<std::string>{"/x", "/y"}));

  // A bad value from the environment is reported under the variable's name, although the file's
  // own value is valid.
  SetEnv("KAVRIN_BACKUP_ENABLED", "sometimes");
  EXPECT_EQ(LoadErr(),
            "config key \"backup_enabled\" (from KAVRIN_BACKUP_ENABLED): cannot use \"sometimes\" as a boolean "
            "(true or false)");
}

// Above zero the older key wins even when the newer one is given. Zero falls back to the newer
// key's 7m, and -5 with no newer key leaves the default of three minutes.
TEST_F(LoadTest, LegacyStalenessKey) {
  struct Case {
    const char* yaml;
    Duration want;
  };
  const Case cases[] = {
      {"watchdog: {max_heartbeat_staleness_sec: 120, heartbeat_stale_threshold: 7m}", minutes(2)},
      {"watchdog: {max_heartbeat_staleness_sec: \"90\"}", seconds(90)},
      {"watchdog: {max_heartbeat_staleness_sec: 0, heartbeat_stale_threshold: 7m}", minutes(7)},
      {"watchdog: {max_heartbeat_staleness_sec: -5}", minutes(3)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    Write(conf_, "agent.yaml", tc.yaml);
    EXPECT_EQ(MustLoad().Watchdog.HeartbeatStaleThreshold, tc.want);
  }
}

// Each token stands for one rule: a non-empty secret replaces the inline value, while an empty or
// null one leaves it alone.
TEST_F(LoadTest, SecretsFileReplacesNonEmptyValues) {
  Write(conf_, "agent.yaml",
        "auth_token: inline-token\n"
        "backup_s3_access_key: inline-access\n"
        "backup_s3_secret_key: inline-secret\n"
        "watchdog_auth_token: inline-wd\n");
  Write(conf_, "secrets.yaml",
        "auth_token: secret-token\n"
        "backup_s3_secret_key: \"\"\n"
        "watchdog_auth_token: ~\n"
        "helper_auth_token: helper\n"
        "mtls_key_pem: \"-----BEGIN KEY-----\\nabc\\n-----END KEY-----\\n\"\n"
        "org_id: not-a-secret\n");
  // The environment overrides the configuration file but never the secrets file.
  SetEnv("KAVRIN_AUTH_TOKEN", "env-token");
  SetEnv("KAVRIN_MTLS_KEY_PEM", "env-pem");
  // This key is in the configuration file but not in the secrets file, so here the environment's
  // value is the final one.
  SetEnv("KAVRIN_BACKUP_S3_ACCESS_KEY", "env-access");
  Config c = MustLoad();
  // auth_token is given in all three places; the secrets file is applied last and wins.
  EXPECT_EQ(c.AuthToken, "secret-token");
  EXPECT_EQ(c.BackupS3AccessKey, "env-access");
  EXPECT_EQ(c.BackupS3SecretKey, "inline-secret");
  EXPECT_EQ(c.WatchdogAuthToken, "inline-wd");
  EXPECT_EQ(c.HelperAuthToken, "helper");
  // The escapes in the double-quoted YAML text become real line breaks.
  EXPECT_EQ(c.MtlsKeyPEM, "-----BEGIN KEY-----\nabc\n-----END KEY-----\n");
  // org_id is not among the keys taken from the secrets file, so it is ignored there.
  EXPECT_EQ(c.OrgID, "");
}

// The three texts are broken YAML, a list at the top level and a known key holding a list. Each
// must fail the load both without and with a configuration file.
TEST_F(LoadTest, InvalidSecretsFileFails) {
  const char* bad[] = {"auth_token: [unclosed\n", "- a list\n", "auth_token: [a, b]\n"};
  for (const char* secrets : bad) {
    SCOPED_TRACE(secrets);
    Write(conf_, "secrets.yaml", secrets);
    // Without a configuration file the secrets file sits in the configuration directory.
    stdfs::remove(path::Native::Join(conf_, "agent.yaml"));
    std::string err = LoadErr();
    EXPECT_EQ(err.rfind("reading secrets file: ", 0), 0u) << err;
    // With a configuration file the secrets are looked for beside it, which here is the same
    // folder, so the same error is due.
    Write(conf_, "agent.yaml", "backup_enabled: true\n");
    err = LoadErr();
    EXPECT_EQ(err.rfind("reading secrets file: ", 0), 0u) << err;
  }
}

// Each folder has its own auth_token secret, so the token in the record shows whose secrets file
// was read.
TEST_F(LoadTest, SearchOrderAndSecretsBesideTheFile) {
  Write(cwd_, "agent.yaml", "backup_local_path: /from-cwd\nauth_token: inline\n");
  Write(cwd_, "secrets.yaml", "auth_token: cwd-secret\n");
  Write(conf_, "secrets.yaml", "auth_token: conf-secret\n");
  Config c = MustLoad();
  EXPECT_EQ(c.BackupLocalPath, "/from-cwd");
  // The secrets file follows the file in use: the one in the configuration directory is not
  // consulted here.
  EXPECT_EQ(c.AuthToken, "cwd-secret");
  // Asks the system for the path again instead of using cwd_, since the current directory may be
  // returned with symbolic links resolved.
  EXPECT_EQ(ConfigFileUsed(), path::Native::Join(stdfs::current_path().string(), "agent.yaml"));

  // The configuration directory comes first.
  Write(conf_, "agent.yaml", "backup_local_path: /from-conf\nauth_token: inline\n");
  c = MustLoad();
  EXPECT_EQ(c.BackupLocalPath, "/from-conf");
  EXPECT_EQ(c.AuthToken, "conf-secret");

  // An explicit path is read as given, with its own secrets file.
  const std::string other = path::Native::Join(root_, "other");
  stdfs::create_directories(other);
  Write(other, "agent.yaml", "backup_local_path: /from-other\nauth_token: inline\n");
  c = MustLoad(path::Native::Join(other, "agent.yaml"));
  EXPECT_EQ(c.BackupLocalPath, "/from-other");
  // The other folder has no secrets file, so the inline token stays; secrets are not borrowed from
  // the configuration directory.
  EXPECT_EQ(c.AuthToken, "inline");
  EXPECT_EQ(ConfigFileUsed(), path::Native::Join(other, "agent.yaml"));

  // A given path that does not exist is an error, not the defaults.
  EXPECT_NE(LoadErr(path::Native::Join(other, "missing.yaml")), "");
}

// Validation runs last, on the values after environment and secrets, and its
// warnings are logged before its fatal errors.
TEST_F(LoadTest, ValidationLogsWarningsThenFatals) {
  Write(conf_, "agent.yaml", "heartbeat_interval_seconds: 30\nlog_format: xml\nhelper_auth_token: ok\n");
  // Replaces the file's valid 30 with 1, so the warning and the clamped 5 can only come from
  // validating the value after the override.
  SetEnv("KAVRIN_HEARTBEAT_INTERVAL_SECONDS", "1");
  Config c;
  // Warnings alone do not fail the load.
  ASSERT_EQ(LoadErr("", &c), "");
  EXPECT_EQ(c.HeartbeatIntervalSeconds, 5);
  ASSERT_EQ(lines_.size(), 2u);

  // The file's valid helper token is replaced by one with a tab in it, so the fatal error about it
  // proves that secrets are applied before validation.
  Write(conf_, "secrets.yaml", "helper_auth_token: \"bad\\ttoken\"\n");
  Write(conf_, "agent.yaml", "agent_id: xyz\nheartbeat_interval_seconds: 30\nlog_format: xml\nhelper_auth_token: ok\n");
  // Drops the two warnings of the first load, so that the count below covers only the second.
  lines_.clear();
  // The returned error carries only the first fatal problem; both are in the log.
  EXPECT_EQ(LoadErr(), "config has fatal validation errors: agent_id \"xyz\" is not a valid UUID or hex identifier");
  const std::string want[] = {
      "level=WARN msg=\"config validation\" component=config "
      "error=\"heartbeat_interval_seconds 1 is below minimum 5, clamped to 5\"",
      "level=WARN msg=\"config validation\" component=config error=\"log_format \\\"xml\\\" is not valid (use text or "
      "json)\"",
      "level=ERROR msg=\"config validation fatal\" component=config "
      "error=\"agent_id \\\"xyz\\\" is not a valid UUID or hex identifier\"",
      "level=ERROR msg=\"config validation fatal\" component=config error=\"helper_auth_token contains control "
      "characters\"",
  };
  // Must stop the test on a mismatch, because the loop below indexes `want` by the number of
  // captured lines.
  ASSERT_EQ(lines_.size(), std::size(want));
  for (size_t i = 0; i < lines_.size(); ++i) EXPECT_NE(lines_[i].find(want[i]), std::string::npos) << lines_[i];
}

// A decoding failure stops the load before the secrets file is read.
TEST_F(LoadTest, DecodeErrorComesBeforeSecrets) {
  Write(conf_, "agent.yaml", "backup_retention: many\n");
  Write(conf_, "secrets.yaml", "auth_token: [\n");
  EXPECT_EQ(LoadErr(), "config key \"backup_retention\": cannot use \"many\" as an integer");
}

}  // namespace
}  // namespace kb::config
