// Runs one job per item on a few threads while the caller takes the results
// in item order, so that answers, logs and errors read as a sequential run.
//
// Workers run at most `ahead` items past the last one taken, which bounds the
// results held at once. With a single thread nothing runs in the background:
// Take does the work itself, on the caller's thread.
//
// Thread-safety: Take, Stop and TakeIfDone belong to the one thread that owns
// the object; `work` runs on the workers and must be safe to call at the same
// time for different items.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kb {

template <class T>
class OrderedParallel {
 public:
  static constexpr size_t kDefaultAhead = 64;

  // `threads` is capped at `n`; 0 or 1 runs every item inside Take.
  OrderedParallel(size_t n, size_t threads, std::function<T(size_t)> work, size_t ahead = kDefaultAhead)
      : n_(n), work_(std::move(work)), ring_(ahead < 1 ? 1 : ahead) {
    if (threads > n) threads = n;
    if (threads < 2) return;
    for (size_t t = 0; t < threads; ++t) workers_.emplace_back([this] { Work(); });
  }
  ~OrderedParallel() { Stop(); }
  OrderedParallel(const OrderedParallel&) = delete;
  OrderedParallel& operator=(const OrderedParallel&) = delete;

  // The result of item `i`, waiting for it; items are taken in order 0, 1, 2, ...
  T Take(size_t i) {
    if (workers_.empty()) {
      ++taken_;
      return work_(i);
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ring_[i % ring_.size()].done; });
    return Release(i);
  }

  // Starts no further item and waits for those running to end.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
  }

  // After Stop: the result of item `i` (taken in order, like Take) when it ran
  // to its end, nothing when it never started.
  std::optional<T> TakeIfDone(size_t i) {
    std::lock_guard lk(mu_);
    if (workers_.empty() || i >= next_ || !ring_[i % ring_.size()].done) return std::nullopt;
    return Release(i);
  }

  // How many threads run the work (0: the caller's own).
  size_t Threads() const { return workers_.size(); }

 private:
  struct Slot {
    bool done = false;
    std::optional<T> value;
  };

  // Takes the finished slot of item `i`; mu_ is held.
  T Release(size_t i) {
    Slot& s = ring_[i % ring_.size()];
    T v = std::move(*s.value);
    s = Slot();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  void Work() {
    for (;;) {
      size_t i;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || next_ >= n_ || next_ < taken_ + ring_.size(); });
        if (stopping_ || next_ >= n_) return;
        i = next_++;
      }
      T v = work_(i);
      {
        std::lock_guard lk(mu_);
        ring_[i % ring_.size()] = Slot{true, std::move(v)};
      }
      cv_.notify_all();
    }
  }

  const size_t n_;
  std::function<T(size_t)> work_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> ring_;
  size_t next_ = 0, taken_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kb
