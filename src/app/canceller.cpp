#include "app/canceller.h"

#include <vector>

namespace kb::app {

std::pair<Context, std::function<void()>> activeCommandCanceller::track(const std::string& commandId) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    std::lock_guard lk(state_->mu);
    state_->cancels[commandId] = cancel;
  }
  auto finish = [state = state_, commandId, cancel] {
    {
      std::lock_guard lk(state->mu);
      // The entry goes whatever replaced it: a later command with the same
      // id is then no longer reachable by backup_stop.
      state->cancels.erase(commandId);
    }
    cancel();
  };
  return {ctx, finish};
}

bool activeCommandCanceller::cancelAll() {
  std::vector<CancelFunc> copies;
  {
    std::lock_guard lk(state_->mu);
    for (auto& [id, e] : state_->cancels) copies.push_back(e);
  }
  for (auto& c : copies) c();
  return !copies.empty();
}

bool activeCommandCanceller::busy() {
  std::lock_guard lk(state_->mu);
  return !state_->cancels.empty();
}

}  // namespace kb::app
