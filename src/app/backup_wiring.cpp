// Builds the one backup manager of the process from the configuration.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include "app/startup.h"
#include "backup/manager.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/path.h"
#include "storage/local.h"
#include "storage/s3.h"

namespace kb::app {

// Cleaned after the slashes are converted, so the default has the same form as a configured path
// and the two compare equal as strings.
std::string DefaultLocalBackupPath() {
  return path::Native::Clean(path::Native::FromSlash(config::GetDataDir() + "/backups"));
}

std::string ConfiguredLocalBackupPath(const config::Config& cfg) {
  return cfg.BackupLocalPath.empty() ? DefaultLocalBackupPath()
                                     : path::Native::Clean(path::Native::FromSlash(cfg.BackupLocalPath));
}

// The match is exact and case-sensitive: "S3", "azure" or an empty name all end in a local store
// at the configured or default path. Settings are not checked here, so an S3 provider with an
// empty region is still built and its operations report the error.
std::shared_ptr<storage::BackupProvider> NewConfiguredProvider(const config::Config& cfg) {
  if (cfg.BackupProvider == "s3") {
    // No endpoint key in the configuration: the provider honours AWS_ENDPOINT_URL_S3 / AWS_ENDPOINT_URL.
    return std::make_shared<storage::S3Provider>(storage::S3Settings{.bucket = cfg.BackupS3Bucket,
                                                                     .region = cfg.BackupS3Region,
                                                                     .endpoint = "",
                                                                     .access_key_id = cfg.BackupS3AccessKey,
                                                                     .secret_access_key = cfg.BackupS3SecretKey,
                                                                     .session_token = ""});
  }
  return std::make_shared<storage::LocalProvider>(ConfiguredLocalBackupPath(cfg));
}

// Returns null for a missing configuration, disabled backups or an empty path list, so callers
// must test the result before use. A retention of zero or less becomes 7; larger values are
// limited while still 64 bits wide, before the cast to int.
std::shared_ptr<backup::BackupManager> InitBackupManager(const config::Config* cfg) {
  if (!cfg || !cfg->BackupEnabled || cfg->BackupPaths.empty()) return nullptr;
  backup::BackupConfig bc;
  bc.Provider = NewConfiguredProvider(*cfg);
  if (!bc.Provider) return nullptr;
  bc.Paths = cfg->BackupPaths;
  // A huge setting keeps everything it can count rather than wrapping to a small number.
  bc.Retention = cfg->BackupRetention > 0
                     ? static_cast<int>(std::min<int64_t>(cfg->BackupRetention, std::numeric_limits<int>::max()))
                     : 7;
  bc.VSSEnabled = cfg->BackupVSSEnabled;
  bc.SystemStateEnabled = cfg->BackupSystemStateEnabled;
  // An unusable staging folder does not stop backups: the error is logged, StagingDir stays empty
  // and the manager is still built.
  if (!cfg->BackupStagingDir.empty()) {
    std::error_code ec;
    // A directory made here is private to the helper's account; an existing one keeps its rights.
    auto staging = fs::FsPath(cfg->BackupStagingDir);
    // create_directories returns true only when it made a directory, so one that already exists
    // skips the permission change. A failure to set the permissions lands in the same ec and also
    // rejects the folder.
    if (std::filesystem::create_directories(staging, ec) && !ec)
      std::filesystem::permissions(staging, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                   ec);
    // ec is tested first because is_directory without an error code can throw; the second test
    // catches a path that exists but is no directory.
    if (ec || !std::filesystem::is_directory(staging)) {
      log::Error("configured backup staging dir cannot be created, falling back to OS temp dir", "dir",
                 cfg->BackupStagingDir, "error",
                 "mkdir " + cfg->BackupStagingDir + ": " + (ec ? ec.message() : std::string("not a directory")));
    } else {
      bc.StagingDir = cfg->BackupStagingDir;
    }
  }
  return std::make_shared<backup::BackupManager>(std::move(bc));
}

}  // namespace kb::app
