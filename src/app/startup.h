// The helper's whole life: start-up, the command loop and shutdown.
#pragma once

#include <memory>
#include <string>

#include "backup/manager.h"
#include "backup/vault.h"
#include "config/config.h"
#include "ipc/conn.h"

namespace kb::app {

// Used when --socket is empty. On Windows the agent serves a named pipe.
#ifdef _WIN32
inline constexpr const char* kDefaultPipePath = R"(\\.\pipe\kavrin-agent-ipc)";
#else
inline constexpr const char* kDefaultPipePath = "/run/kavrin/agent-ipc.sock";
#endif
inline constexpr std::chrono::seconds kDialTimeout{5};

// Returns the process exit code: 0 once the loop has ended, 1 for start-up failures.
int RunBackupHelper(const std::string& socket_path);

Result<std::unique_ptr<Stream>> DialIPC(const std::string& path);
Result<std::shared_ptr<ipc::Conn>> DialAgent(const std::string& path, const std::string& presession_key);

// The backup manager built from the configuration, or none.
std::shared_ptr<backup::BackupManager> InitBackupManager(const config::Config* cfg);
// The data directory's "backups" folder in the platform's canonical form.
std::string DefaultLocalBackupPath();
// backup_local_path in the platform's canonical form, or the default.
std::string ConfiguredLocalBackupPath(const config::Config& cfg);

// The vault manager the configuration asks for: none unless vault_enabled;
// its primary storage is the backup manager's, or without one the local
// backup folder. Errors: "vault path is required when vault is enabled",
// and those of NewVaultManager.
Result<std::shared_ptr<backup::VaultManager>> BuildVaultManager(const config::Config* cfg,
                                                                const std::shared_ptr<backup::BackupManager>& manager);
// BuildVaultManager at start-up: a failure is logged and gives none.
std::shared_ptr<backup::VaultManager> InitVaultManager(const config::Config* cfg,
                                                       const std::shared_ptr<backup::BackupManager>& manager);

}  // namespace kb::app
