// The holder of the local vault manager: made once at start-up, lent to every
// command, and refilled by "vault_configure" while the helper runs.
//
// Thread safety: Get and Set may be called from any thread. A caller keeps the
// manager Get returned for as long as it needs it; a Set meanwhile does not
// affect it.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "backup/vault.h"

namespace kb::app {

class VaultManagerRef {
 public:
  std::shared_ptr<backup::VaultManager> Get() const {
    std::shared_lock lock(mu_);
    return manager_;
  }
  void Set(std::shared_ptr<backup::VaultManager> manager) {
    std::unique_lock lock(mu_);
    manager_ = std::move(manager);
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<backup::VaultManager> manager_;  // none while no vault is configured
};

}  // namespace kb::app
