// Cancellation of tracked commands by "backup_stop".
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/context.h"

namespace kb::app {

class activeCommandCanceller {
 public:
  // A context from a fresh root (a shutdown signal does not cancel commands)
  // registered under `commandId`, replacing an entry with the same id, and
  // the `finish` that removes the entry and cancels the context.
  std::pair<Context, std::function<void()>> track(const std::string& commandId);
  // Cancels every tracked command; true when there was at least one.
  bool cancelAll();

 private:
  std::mutex mu;
  std::map<std::string, CancelFunc> cancels;
};

}  // namespace kb::app
