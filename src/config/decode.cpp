/*
 * Copies settings out of a Reader into a Config, matching each key to a typed field. VisitFields
 * and VisitWatchdog list the key and field pairs and call a visitor on them; FieldDecoder is that
 * visitor, and the C++ type of the field picks the DecodeValue overload that converts the YAML
 * node. Problems are gathered in visiting order and joined at the end, so one run of Decode
 * reports them together. ApplyLegacyKeys is a second step that overwrites a field Decode may have
 * set, so it has to run after Decode.
 */
#include "config/decode.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text/strings.h"
#include "core/time.h"

namespace kb::config {
namespace {

// Keys are given without the "watchdog." prefix, which comes from the visitor passed in. A new
// setting needs a line here to be read at all, and its place in the list decides where its error
// appears in the joined report.
template <class V>
void VisitWatchdog(WatchdogConfig& w, V& v) {
  v("enabled", w.Enabled);
  v("process_check_interval", w.ProcessCheckInterval);
  v("ipc_probe_interval", w.IPCProbeInterval);
  v("heartbeat_stale_threshold", w.HeartbeatStaleThreshold);
  v("max_recovery_attempts", w.MaxRecoveryAttempts);
  v("recovery_cooldown", w.RecoveryCooldown);
  v("standby_timeout", w.StandbyTimeout);
  v("failover_poll_interval", w.FailoverPollInterval);
  v("health_journal_max_size_mb", w.HealthJournalMaxSizeMB);
  v("health_journal_max_files", w.HealthJournalMaxFiles);
  v("restart_verification_grace", w.RestartVerificationGrace);
  v("restart_verification_timeout", w.RestartVerificationTimeout);
  v("max_restarts_per_24h", w.MaxRestartsPer24h);
}

// Every key read from the file; IsService and IsHeadless never are.
template <class V>
void VisitFields(Config& c, V& v) {
  v("agent_id", c.AgentID);
  v("server_url", c.ServerURL);
  v("auth_token", c.AuthToken);
  v("watchdog_auth_token", c.WatchdogAuthToken);
  v("helper_auth_token", c.HelperAuthToken);
  v("org_id", c.OrgID);
  v("site_id", c.SiteID);
  v("heartbeat_interval_seconds", c.HeartbeatIntervalSeconds);
  v("metrics_interval_seconds", c.MetricsIntervalSeconds);
  v("process_sample_interval_seconds", c.ProcessSampleIntervalSeconds);
  v("patch_scan_interval_hours", c.PatchScanIntervalHours);
  v("enabled_collectors", c.EnabledCollectors);
  v("backup_enabled", c.BackupEnabled);
  v("backup_paths", c.BackupPaths);
  v("backup_schedule", c.BackupSchedule);
  v("backup_retention", c.BackupRetention);
  v("backup_provider", c.BackupProvider);
  v("backup_local_path", c.BackupLocalPath);
  v("backup_s3_bucket", c.BackupS3Bucket);
  v("backup_s3_region", c.BackupS3Region);
  v("backup_s3_access_key", c.BackupS3AccessKey);
  v("backup_s3_secret_key", c.BackupS3SecretKey);
  v("backup_vss_enabled", c.BackupVSSEnabled);
  v("backup_system_state_enabled", c.BackupSystemStateEnabled);
  v("backup_binary_path", c.BackupBinaryPath);
  v("backup_staging_dir", c.BackupStagingDir);
  v("vault_enabled", c.VaultEnabled);
  v("vault_path", c.VaultPath);
  v("vault_retention_count", c.VaultRetentionCount);
  v("log_level", c.LogLevel);
  v("log_format", c.LogFormat);
  v("log_file", c.LogFile);
  v("log_max_size_mb", c.LogMaxSizeMB);
  v("log_max_backups", c.LogMaxBackups);
  v("log_shipping_level", c.LogShippingLevel);
  v("desktop_debug", c.DesktopDebug);
  v("pam_enabled", c.PAMEnabled);
  v("max_concurrent_commands", c.MaxConcurrentCommands);
  v("command_queue_size", c.CommandQueueSize);
  v("audit_enabled", c.AuditEnabled);
  v("audit_max_size_mb", c.AuditMaxSizeMB);
  v("audit_max_backups", c.AuditMaxBackups);
  v("user_helper_enabled", c.UserHelperEnabled);
  v("ipc_socket_path", c.IPCSocketPath);
  v("patch_exclude_drivers", c.PatchExcludeDrivers);
  v("patch_exclude_feature_updates", c.PatchExcludeFeatureUpdates);
  v("patch_min_disk_space_gb", c.PatchMinDiskSpaceGB);
  v("patch_require_ac_power", c.PatchRequireACPower);
  v("patch_maintenance_start", c.PatchMaintenanceStart);
  v("patch_maintenance_end", c.PatchMaintenanceEnd);
  v("patch_maintenance_days", c.PatchMaintenanceDays);
  v("patch_reboot_max_per_day", c.PatchRebootMaxPerDay);
  v("patch_auto_accept_eula", c.PatchAutoAcceptEula);
  v("policy_registry_state_probes", c.PolicyRegistryStateProbes);
  v("policy_config_state_probes", c.PolicyConfigStateProbes);
  v("auto_update", c.AutoUpdate);
  v("allow_dev_update", c.AllowDevUpdate);
  v("pinned_manifest_pub_keys", c.PinnedManifestPubKeys);
  v("mtls_cert_pem", c.MtlsCertPEM);
  v("mtls_key_pem", c.MtlsKeyPEM);
  v("mtls_cert_expires", c.MtlsCertExpires);
  v("watchdog", c.Watchdog);
}

// Callers deal with null nodes before asking, so what is neither a list nor a mapping here is a
// scalar, whether it was written as a number, a boolean or a quoted string.
const char* KindName(const YAML::Node& n) {
  if (n.IsSequence()) return "a list";
  if (n.IsMap()) return "a mapping";
  return "a text";
}

Error Expected(const char* want, const char* got) {
  return Error::New(std::string("expected ") + want + ", got " + got);
}

Error WrongKind(const YAML::Node& n, const char* want) { return Expected(want, KindName(n)); }

// What a field expects, for the error when the file holds a mapping instead.
const char* Want(const std::string&) { return "a text"; }
// The overloads serve only to pick a name from the static type of the field; the value passed in
// is not looked at.
const char* Want(const bool&) { return "a boolean"; }
const char* Want(const int64_t&) { return "an integer"; }
const char* Want(const double&) { return "a number"; }
const char* Want(const Duration&) { return "a duration"; }
const char* Want(const std::vector<std::string>&) { return "a list"; }
// Overload resolution prefers the plain function for a vector of strings, so this template is left
// with the vectors of records.
template <class P>
const char* Want(const std::vector<P>&) {
  return "a list of mappings";
}

Error Cannot(const std::string& text, const char* what) {
  return Error::New("cannot use " + str::Quote(text) + " as " + what);
}

// The whole text must be a decimal integer that fits 64 bits. from_chars stops at the first
// character it cannot use, so the end check is what refuses "1.5" (stopped at the point) and "2m"
// (stopped at the m); overflow comes back through ec.
Result<int64_t> ParseInt(const std::string& text) {
  std::string_view s = text;
  // from_chars accepts a minus but no plus, so "+5" would fail without this.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return Fail(Cannot(text, "an integer"));
  return v;
}

// Takes the scalar's text as written, so an unquoted 24h or 123 is also fine for a text field.
Error DecodeValue(const YAML::Node& n, std::string& out) {
  if (!n.IsScalar()) return WrongKind(n, "a text");
  out = n.Scalar();
  return {};
}

// Only true and false in any letter case, 1 and 0 are taken. The other YAML words, such as on or
// yes, are errors, and the field then keeps its earlier value.
Error DecodeValue(const YAML::Node& n, bool& out) {
  if (!n.IsScalar()) return WrongKind(n, "a boolean");
  const std::string& t = n.Scalar();
  if (str::EqualFold(t, "true") || t == "1") {
    out = true;
  } else if (str::EqualFold(t, "false") || t == "0") {
    out = false;
  } else {
    return Cannot(t, "a boolean (true or false)");
  }
  return {};
}

// Works on the scalar's text, so 30 and "30" in quotes give the same number.
Error DecodeValue(const YAML::Node& n, int64_t& out) {
  if (!n.IsScalar()) return WrongKind(n, "an integer");
  auto v = ParseInt(n.Scalar());
  if (!v) return v.error();
  out = *v;
  return {};
}

Error DecodeValue(const YAML::Node& n, double& out) {
  if (!n.IsScalar()) return WrongKind(n, "a number");
  const std::string& t = n.Scalar();
  std::string_view s = t;
  // YAML spellings of the special values.
  std::string lower = str::ToLower(s);
  if (lower == ".nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return {};
  }
  // The sign is the first character: "-.inf" gives minus infinity, while ".inf" and "+.inf" give
  // plus infinity.
  if (lower == ".inf" || lower == "+.inf" || lower == "-.inf") {
    out = lower[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return {};
  }
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars would also read plain "inf" and "nan"; the isfinite test refuses them, leaving the
  // dotted spellings above as the only way to give a special value.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return Cannot(t, "a number");
  out = v;
  return {};
}

// A duration is a duration text, or a bare integer counting nanoseconds.
Error DecodeValue(const YAML::Node& n, Duration& out) {
  if (!n.IsScalar()) return WrongKind(n, "a duration");
  const std::string& t = n.Scalar();
  // The integer form is tried first: 1000000000 is one second, and a bare 30 is 30 nanoseconds,
  // not 30 seconds. "5m" fails ParseInt at the m and goes on to ParseDuration.
  if (auto ns = ParseInt(t)) {
    out = Duration(*ns);
    return {};
  }
  auto d = ParseDuration(t);
  if (!d) return Cannot(t, "a duration (such as 30s, 5m or 1h30m)");
  out = *d;
  return {};
}

// A sequence of texts, or one text whose items are separated by commas; items
// are trimmed and empty ones dropped, so "a, b," is the list a, b.
Error DecodeValue(const YAML::Node& n, std::vector<std::string>& out) {
  // Built aside and moved over at the end, so a bad item leaves the field as it was, and a good
  // list replaces the default instead of adding to it. An empty text gives an empty list, which is
  // how a default list can be cleared.
  std::vector<std::string> items;
  if (n.IsScalar()) {
    for (const auto& part : str::Split(n.Scalar(), ',')) {
      std::string_view item = str::TrimSpace(part);
      if (!item.empty()) items.emplace_back(item);
    }
  } else if (n.IsSequence()) {
    for (size_t i = 0; i < n.size(); ++i) {
      // A null item becomes an empty text, so the items after it keep their positions. Unlike the
      // comma form, a sequence is neither trimmed nor stripped of empty items.
      if (n[i].IsNull()) {
        items.emplace_back();
      } else if (n[i].IsScalar()) {
        items.push_back(n[i].Scalar());
      } else {
        return Error::Wrap("item " + std::to_string(i), WrongKind(n[i], "a text"));
      }
    }
  } else {
    return WrongKind(n, "a list");
  }
  out = std::move(items);
  return {};
}

// The text under `key` in a mapping, matching the key without regard to case.
Error Field(const YAML::Node& map, std::string_view key, std::string& out) {
  // An absent or null key leaves the caller's text alone, and keys nobody asks for are passed over
  // without an error.
  for (const auto& kv : map) {
    if (!kv.first.IsScalar() || !str::EqualFold(kv.first.Scalar(), key)) continue;
    if (kv.second.IsNull()) return {};
    if (Error err = DecodeValue(kv.second, out); !err.ok()) return Error::Wrap(key, err);
  }
  return {};
}

// Reads a list of mappings, with `fill` copying the fields of one mapping into a fresh record. A
// null item yields a default record, errors carry the item's index counted from 0, and `out`
// changes only when the whole list was read.
template <class P, class F>
Error DecodeRecords(const YAML::Node& n, std::vector<P>& out, F fill) {
  if (!n.IsSequence()) return WrongKind(n, "a list of mappings");
  std::vector<P> items;
  for (size_t i = 0; i < n.size(); ++i) {
    P item;
    if (!n[i].IsNull()) {
      if (!n[i].IsMap()) return Error::Wrap("item " + std::to_string(i), WrongKind(n[i], "a mapping"));
      if (Error err = fill(n[i], item); !err.ok()) return Error::Wrap("item " + std::to_string(i), err);
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

Error DecodeValue(const YAML::Node& n, std::vector<PolicyRegistryStateProbe>& out) {
  return DecodeRecords(n, out, [](const YAML::Node& m, PolicyRegistryStateProbe& p) {
    if (Error err = Field(m, "registry_path", p.RegistryPath); !err.ok()) return err;
    return Field(m, "value_name", p.ValueName);
  });
}

Error DecodeValue(const YAML::Node& n, std::vector<PolicyConfigStateProbe>& out) {
  return DecodeRecords(n, out, [](const YAML::Node& m, PolicyConfigStateProbe& p) {
    if (Error err = Field(m, "file_path", p.FilePath); !err.ok()) return err;
    return Field(m, "config_key", p.ConfigKey);
  });
}

// Names the environment variable as well when the value came from one; otherwise the user would
// look for the mistake in the file.
std::string KeyContext(std::string_view key, const Lookup& l) {
  std::string ctx = "config key " + str::Quote(key);
  if (!l.env.empty()) ctx += " (from " + l.env + ")";
  return ctx;
}

// Visitor that decodes one field per call and keeps going after an error. It holds the reader by
// reference, so the reader must outlive it.
class FieldDecoder {
 public:
  FieldDecoder(const Reader& r, std::string prefix) : r_(r), prefix_(std::move(prefix)) {}

  template <class T>
  void operator()(std::string_view key, T& field) {
    // This view may point into full_, so it is good only until the next call of Full.
    std::string_view full = Full(key);
    auto got = r_.Get(full);
    // No value but a section under the key means the file has a mapping where a plain field
    // belongs. Without this check the field would silently keep its default.
    if (!got && r_.IsSection(full))
      errs_.push_back(Error::Wrap("config key " + str::Quote(full), Expected(Want(field), "a mapping")));
    if (!got || got->value.IsNull()) return;
    if (Error err = DecodeValue(got->value, field); !err.ok())
      errs_.push_back(Error::Wrap(KeyContext(full, *got), err));
  }

  // A section: its keys are read as "section.key". A section written as
  // anything but a mapping is an error.
  void operator()(std::string_view key, WatchdogConfig& section) {
    // Copied into a string of its own because it is extended below: with key "watchdog" the inner
    // decoder gets the prefix "watchdog." and looks up names such as "watchdog.standby_timeout".
    std::string full(Full(key));
    if (auto got = r_.Get(full); got && !got->value.IsNull() && !got->value.IsMap())
      errs_.push_back(Error::Wrap(KeyContext(full, *got), WrongKind(got->value, "a mapping")));
    FieldDecoder inner(r_, full + ".");
    VisitWatchdog(section, inner);
    // Added at the point where the section is visited, which keeps the report in the order of
    // VisitFields.
    errs_.insert(errs_.end(), inner.errs_.begin(), inner.errs_.end());
  }

  Error Err() const { return Join(errs_); }

 private:
  // The key with the section's prefix, in a buffer reused from key to key:
  // most keys are too long for a short string and would each be allocated.
  std::string_view Full(std::string_view key) {
    if (prefix_.empty()) return key;
    // Overwrites the previous key, so two results of Full cannot be held at once when there is a
    // prefix.
    full_.assign(prefix_).append(key);
    return full_;
  }

  const Reader& r_;
  std::string prefix_;
  std::string full_;
  std::vector<Error> errs_;
};

}  // namespace

// Fields that decode well are written even when others fail, so on an error `c` is partly updated;
// Load then drops it.
Error Decode(const Reader& r, Config& c) {
  FieldDecoder d(r, "");
  VisitFields(c, d);
  return d.Err();
}

Error ApplyLegacyKeys(const Reader& r, Config& c) {
  static const std::string key = "watchdog.max_heartbeat_staleness_sec";
  auto got = r.Get(key);
  if (!got || got->value.IsNull()) return {};
  int64_t secs = 0;
  if (Error err = DecodeValue(got->value, secs); !err.ok()) return Error::Wrap(KeyContext(key, *got), err);
  // Zero and negative values count as not set, leaving the threshold Decode produced.
  if (secs <= 0) return {};
  // A duration counts nanoseconds in 64 bits, so the largest whole number of seconds that fits is
  // 9223372036. A larger one would overflow in the conversion below.
  if (secs > std::numeric_limits<int64_t>::max() / 1000000000)
    return Error::Wrap(KeyContext(key, *got), Error::New("value " + std::to_string(secs) + " is out of range"));
  c.Watchdog.HeartbeatStaleThreshold = std::chrono::seconds(secs);
  return {};
}

}  // namespace kb::config
