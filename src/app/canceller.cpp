#include "app/canceller.h"

#include <vector>

namespace kb::app {

std::pair<Context, std::function<void()>> activeCommandCanceller::track(const std::string& commandId) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    std::lock_guard lk(mu);
    cancels[commandId] = cancel;
  }
  auto finish = [this, commandId, cancel] {
    {
      std::lock_guard lk(mu);
      // The entry goes whatever replaced it: a later command with the same
      // id is then no longer reachable by backup_stop.
      cancels.erase(commandId);
    }
    cancel();
  };
  return {ctx, finish};
}

bool activeCommandCanceller::cancelAll() {
  std::vector<CancelFunc> copies;
  {
    std::lock_guard lk(mu);
    for (auto& [id, e] : cancels) copies.push_back(e);
  }
  for (auto& c : copies) c();
  return !copies.empty();
}

}  // namespace kb::app
