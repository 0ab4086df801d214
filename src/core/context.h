// Cancellation and deadlines handed down through an operation. A derived
// context is cancelled when its parent is; Err() says why.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace kb {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context Background();

  // No error while the context is live; ErrCanceled() or ErrDeadlineExceeded() after.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `d` passes; true when the context ended.
  bool WaitFor(Clock::duration d) const;

  // Calls `fn` once when the context ends (at once if it has ended); returns an
  // id for RemoveCallback. Useful to interrupt blocking calls.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

  struct State;
  // Internal: the shared state, for the derivation helpers.
  const std::shared_ptr<State>& SharedState() const { return s_; }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace kb
