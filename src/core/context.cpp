#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kb {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  std::shared_ptr<State> parent;
  uint64_t parent_cb = 0;

  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (!err.ok()) return;
      // Once the deadline has passed, a later cancel keeps that reason.
      err = deadline && Clock::now() >= *deadline ? ErrDeadlineExceeded() : why;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

Error Context::Err() const {
  std::lock_guard lk(s_->mu);
  if (!s_->err.ok()) return s_->err;
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded();
  return Error();
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lk(s_->mu);
  auto until = Clock::now() + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  s_->cv.wait_until(lk, until, [&] { return !s_->err.ok(); });
  if (!s_->err.ok()) return true;
  return s_->deadline && Clock::now() >= *s_->deadline;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (s_->err.ok()) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

namespace {

void Derive(const Context& parent, std::optional<Clock::time_point> deadline, std::shared_ptr<Context::State>& out) {
  auto st = std::make_shared<Context::State>();
  auto pd = parent.Deadline();
  st->deadline = deadline;
  if (pd && (!deadline || *pd < *deadline)) st->deadline = pd;
  out = st;
  std::weak_ptr<Context::State> weak = st;
  // The parent holds only a weak reference, so finished children do not pile up
  // beyond their callback entry, which cancel removes.
  // The callback runs inside the parent's Cancel, so the raw parent pointer is live.
  Context::State* ps = parent.SharedState().get();
  uint64_t id = parent.OnDone([weak, ps] {
    Error why;
    {
      std::lock_guard lk(ps->mu);
      why = ps->err;
    }
    if (auto s = weak.lock()) s->Cancel(!why.ok() ? why : ErrCanceled());
  });
  st->parent_cb = id;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  std::shared_ptr<Context::State> st;
  Derive(parent, std::nullopt, st);
  Context ctx(st);
  Context p = parent;
  uint64_t id = st->parent_cb;
  CancelFunc cancel = [st, p, id] {
    st->Cancel(ErrCanceled());
    if (id) p.RemoveCallback(id);
  };
  return {ctx, cancel};
}

// One thread fires every deadline, so waiters and OnDone callbacks see a
// passed deadline promptly without a thread per context.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  uint64_t Add(Clock::time_point when, std::weak_ptr<Context::State> st) {
    std::lock_guard lk(mu_);
    uint64_t id = next_++;
    entries_.emplace(std::make_pair(when, id), std::move(st));
    // Woken only for a deadline sooner than the one it waits for: most
    // deadlines are cancelled well before they pass, and a wake per context
    // would cost a switch to this thread and back each time.
    if (when < waiting_until_) cv_.notify_one();
    return id;
  }
  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lk(mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        waiting_until_ = Clock::time_point::max();
        cv_.wait(lk);
        waiting_until_ = Clock::time_point::min();
        continue;
      }
      auto it = entries_.begin();
      // A copy: Remove may erase the entry while this thread waits.
      const Clock::time_point when = it->first.first;
      if (Clock::now() < when) {
        waiting_until_ = when;
        cv_.wait_until(lk, when);
        waiting_until_ = Clock::time_point::min();
        continue;
      }
      auto weak = std::move(it->second);
      entries_.erase(it);
      lk.unlock();
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<Context::State>> entries_;
  uint64_t next_ = 1;
  // The deadline the thread sleeps until (max: none); min while it runs and
  // will look at the entries again anyway.
  Clock::time_point waiting_until_ = Clock::time_point::min();
};

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  std::shared_ptr<Context::State> st;
  Derive(parent, deadline, st);
  Context ctx(st);
  Context p = parent;
  uint64_t id = st->parent_cb;
  auto when = *st->deadline;
  uint64_t timer_id = DeadlineTimer::Get().Add(when, st);
  CancelFunc cancel = [st, p, id, when, timer_id] {
    st->Cancel(ErrCanceled());
    if (id) p.RemoveCallback(id);
    DeadlineTimer::Get().Remove(when, timer_id);
  };
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace kb
