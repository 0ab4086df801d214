#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/decode.h"
#include "config/reader.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/os/system.h"
#include "core/path.h"
#include "core/text/strings.h"

namespace kb::config {
namespace {

// Keys whose non-empty value in secrets.yaml replaces the configuration
// file's, applied in this order.
struct SecretKey {
  const char* key;
  std::string Config::*field;
};
constexpr SecretKey kSecretKeys[] = {
    {"auth_token", &Config::AuthToken},
    {"watchdog_auth_token", &Config::WatchdogAuthToken},
    {"helper_auth_token", &Config::HelperAuthToken},
    {"mtls_cert_pem", &Config::MtlsCertPEM},
    {"mtls_key_pem", &Config::MtlsKeyPEM},
    {"mtls_cert_expires", &Config::MtlsCertExpires},
    {"backup_s3_access_key", &Config::BackupS3AccessKey},
    {"backup_s3_secret_key", &Config::BackupS3SecretKey},
};

// The secrets file is read on its own: the environment never overrides it.
Error ApplySecrets(const std::string& file, Config& c) {
  std::error_code ec;
  if (!std::filesystem::exists(fs::FsPath(file), ec)) return {};
  auto settings = ReadSettingsFile(file);
  if (!settings) return settings.error();
  for (const auto& [key, field] : kSecretKeys) {
    for (const auto& s : *settings) {
      if (s.key != key || s.value.IsNull()) continue;
      if (!s.value.IsScalar()) return Error::New("secrets key " + str::Quote(key) + " is not a text");
      if (!s.value.Scalar().empty()) c.*field = s.value.Scalar();
    }
  }
  return {};
}

std::string CurrentDir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? "" : fs::FromFsPath(cwd);
}

}  // namespace

Result<Config> Load(const std::string& path) {
  Config c = Default();
  Reader& reader = ProcessReader();
  // The search folders only matter without a path (asking for the current
  // folder is a system call and an allocation on every load).
  std::vector<std::string> search;
  if (path.empty()) search = {sys::ConfigDir(), CurrentDir()};
  if (Error err = reader.Read(path, search); !err.ok()) return Fail(err);
  if (Error err = Decode(reader, c); !err.ok()) return Fail(err);
  if (Error err = ApplyLegacyKeys(reader, c); !err.ok()) return Fail(err);

  std::string dir = reader.FileUsed().empty() ? sys::ConfigDir() : path::Native::Dir(reader.FileUsed());
  if (Error err = ApplySecrets(path::Native::Join(dir, "secrets.yaml"), c); !err.ok())
    return Fail(Error::Wrap("reading secrets file", err));

  ValidationResult vr = c.ValidateTiered();
  const log::Logger logger = log::L("config");
  for (const auto& w : vr.Warnings) logger.Warn("config validation", "error", w);
  for (const auto& f : vr.Fatals) logger.Error("config validation fatal", "error", f);
  if (vr.HasFatals()) return Fail(Error::Wrap("config has fatal validation errors", vr.Fatals.front()));
  return c;
}

}  // namespace kb::config
