#include "app/canceller.h"

#include <vector>

namespace kb::app {

std::pair<Context, std::function<void()>> ActiveCommandCanceller::Track(const std::string& command_id) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    std::lock_guard lk(state_->mu);
    state_->cancels[command_id] = cancel;
  }
  auto finish = [state = state_, command_id, cancel] {
    {
      std::lock_guard lk(state->mu);
      // The entry goes whatever replaced it: a later command with the same
      // id is then no longer reachable by backup_stop.
      state->cancels.erase(command_id);
    }
    cancel();
  };
  return {ctx, finish};
}

bool ActiveCommandCanceller::CancelAll() {
  std::vector<CancelFunc> copies;
  {
    std::lock_guard lk(state_->mu);
    for (auto& [id, e] : state_->cancels) copies.push_back(e);
  }
  for (auto& c : copies) c();
  return !copies.empty();
}

bool ActiveCommandCanceller::Busy() {
  std::lock_guard lk(state_->mu);
  return !state_->cancels.empty();
}

}  // namespace kb::app
