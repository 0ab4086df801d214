/*
 * Serves callers from one COM thread started on first use: Run() queues a function and blocks
 * until the thread has executed it, and the destructor closes the queue and joins. One condition
 * variable announces readiness, new work and closing, so each waiter checks its own condition
 * under the mutex.
 */
#include "vss/apartment.h"

#include <future>

namespace kb::vss {

ApartmentThread::~ApartmentThread() {
  {
    std::lock_guard lk(mu_);
    if (!started_) return;
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

Error ApartmentThread::Run(const std::function<void()>& fn) {
  std::promise<void> done;
  {
    std::unique_lock lk(mu_);
    if (!started_) {
      started_ = true;
      thread_ = std::thread([this] { Loop(); });
    }
    cv_.wait(lk, [&] { return ready_; });
    if (!init_err_.ok()) return init_err_;
    // The task may capture locals by reference because Run() waits for the promise before it
    // returns.
    queue_.push_back([&] {
      fn();
      done.set_value();
    });
  }
  cv_.notify_all();
  done.get_future().wait();
  return Error();
}

void ApartmentThread::Loop() {
  HRESULT hr = api_.initialize(kCOINIT_MULTITHREADED);
  bool joined = hr >= 0;  // S_FALSE: already initialised, still ours to undo
  {
    std::lock_guard lk(mu_);
    if (!joined) init_err_ = Error::New("vss: CoInitializeEx failed: HRESULT " + HresultHex(hr));
    ready_ = true;
  }
  cv_.notify_all();
  if (!joined) return;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closing_ || !queue_.empty(); });
      // Closing ends the loop only when the queue is empty, so tasks already queued still run.
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  if (final_) final_();
  api_.uninitialize();
}

}  // namespace kb::vss
