// Cancellation of tracked commands by "backup_stop".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/context.h"

namespace kb::app {

// Safe for concurrent use. The `finish` functions it hands out stay valid
// after the canceller is gone (work that outlives its command holds one).
class ActiveCommandCanceller {
 public:
  // A context from a fresh root (a shutdown signal does not cancel commands)
  // registered under `commandId`, replacing an entry with the same id, and
  // the `finish` that removes the entry and cancels the context.
  std::pair<Context, std::function<void()>> Track(const std::string& command_id);
  // Cancels every tracked command; true when there was at least one.
  bool CancelAll();
  // True while anything is tracked: work in progress for the idle stop.
  bool Busy();

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, CancelFunc> cancels;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kb::app
