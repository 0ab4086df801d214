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

#include <algorithm>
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
      : n_(n), work_(std::move(work)), ring_(ahead < 1 ? 1 : ahead), batch_(std::min<size_t>(4, ring_.size())) {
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
    if (!ring_[i % ring_.size()].done) {
      waiting_for_ = i;
      ready_.wait(lk, [&] { return ring_[i % ring_.size()].done; });
      waiting_for_ = kNobody;
    }
    return Release(i);
  }

  // Starts no further item and waits for those running to end.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    space_.notify_all();
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
  }

  // After Stop: the result of item `i` when it ran to its end, nothing when it
  // never started. Workers claim items a few at a time, so the items that ran
  // need not be the first ones: ask for each item below Claimed().
  std::optional<T> TakeIfDone(size_t i) {
    std::lock_guard lk(mu_);
    if (workers_.empty() || i >= next_ || i < taken_ || !ring_[i % ring_.size()].done) return std::nullopt;
    Slot& s = ring_[i % ring_.size()];
    T v = std::move(*s.value);
    s = Slot();
    return v;
  }
  // After Stop: the items handed to workers (those past it never ran).
  size_t Claimed() {
    std::lock_guard lk(mu_);
    return workers_.empty() ? taken_ : next_;
  }

  // How many threads run the work (0: the caller's own).
  size_t Threads() const { return workers_.size(); }

 private:
  struct Slot {
    bool done = false;
    std::optional<T> value;
  };

  // Takes the finished slot of item `i`; mu_ is held. Idle workers are woken
  // only once a batch fits, so a run of small items costs few wake-ups.
  T Release(size_t i) {
    Slot& s = ring_[i % ring_.size()];
    T v = std::move(*s.value);
    s = Slot();
    ++taken_;
    if (idle_ > 0 && (Free() >= batch_ || Free() >= n_ - next_)) space_.notify_all();
    return v;
  }

  size_t Free() const { return taken_ + ring_.size() - next_; }

  // Claims a few items at a time (one lock for several), runs them in order,
  // and wakes the taker only when it waits for the item just done.
  void Work() {
    for (;;) {
      size_t first, count;
      {
        std::unique_lock lk(mu_);
        ++idle_;
        space_.wait(lk, [&] { return stopping_ || next_ >= n_ || Free() > 0; });
        --idle_;
        if (stopping_ || next_ >= n_) return;
        first = next_;
        count = std::min({batch_, Free(), n_ - next_});
        next_ += count;
      }
      for (size_t i = first; i < first + count; ++i) {
        {
          std::lock_guard lk(mu_);
          if (stopping_) return;  // the items not begun stay not done
        }
        T v = work_(i);
        bool wake;
        {
          std::lock_guard lk(mu_);
          ring_[i % ring_.size()] = Slot{true, std::move(v)};
          wake = waiting_for_ == i;
        }
        if (wake) ready_.notify_one();
      }
    }
  }

  static constexpr size_t kNobody = static_cast<size_t>(-1);
  const size_t n_;
  std::function<T(size_t)> work_;
  std::mutex mu_;
  std::condition_variable ready_;  // the taker waits for its item
  std::condition_variable space_;  // workers wait for room in the ring
  std::vector<Slot> ring_;
  size_t next_ = 0, taken_ = 0;
  size_t batch_;
  size_t idle_ = 0;               // workers waiting for room
  size_t waiting_for_ = kNobody;  // the item the taker waits for
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kb
