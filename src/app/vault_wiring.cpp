// Builds the vault manager of the process from the configuration.
#include <limits>

#include "app/startup.h"
#include "core/log.h"
#include "storage/local.h"

namespace kb::app {

// A disabled vault or a null cfg is a success that holds a null pointer, so callers must test the
// result first and then the pointer inside it.
Result<std::shared_ptr<backup::VaultManager>> BuildVaultManager(const config::Config* cfg,
                                                                const std::shared_ptr<backup::BackupManager>& manager) {
  if (!cfg || !cfg->VaultEnabled) return std::shared_ptr<backup::VaultManager>();
  if (cfg->VaultPath.empty()) return Fail("vault path is required when vault is enabled");
  std::shared_ptr<storage::BackupProvider> primary =
      manager ? manager->Config().Provider : std::make_shared<storage::LocalProvider>(ConfiguredLocalBackupPath(*cfg));
  int64_t configured = cfg->VaultRetentionCount;
  // Zero and negative counts become 3. The cap is applied in 64 bits before the cast, so
  // 5000000000 gives the largest int and not a truncated number.
  int retention = configured > 0 ? static_cast<int>(std::min<int64_t>(configured, std::numeric_limits<int>::max())) : 3;
  return backup::NewVaultManager(cfg->VaultPath, retention, cfg->VaultEnabled, std::move(primary));
}

// A failure ends as a warning and a null return, so to the caller it looks the same as a disabled
// vault.
std::shared_ptr<backup::VaultManager> InitVaultManager(const config::Config* cfg,
                                                       const std::shared_ptr<backup::BackupManager>& manager) {
  auto built = BuildVaultManager(cfg, manager);
  if (!built) {
    log::Warn("failed to init vault manager", "error", built.error());
    return nullptr;
  }
  // A non-null manager implies a non-null cfg, so cfg can be read here.
  if (*built) log::Info("vault manager initialized", "path", cfg->VaultPath, "retention", cfg->VaultRetentionCount);
  return *built;
}

}  // namespace kb::app
