// One thread that joins the multithreaded COM apartment and runs the provider's
// operations one after another, so that every call on a backup-components
// object comes from the thread that created it, and the object can outlive a
// single operation (the shadow copies it made live as long as it does).
// Run() may be called from any thread; calls are served in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "vss/com_api.h"

namespace kb::vss {

class ApartmentThread {
 public:
  // `api` must outlive the thread. The thread starts with the first Run().
  explicit ApartmentThread(const ComEntryPoints& api) : api_(api) {}
  // Runs `last` (if set) on the thread, leaves the apartment and joins.
  ~ApartmentThread();
  ApartmentThread(const ApartmentThread&) = delete;
  ApartmentThread& operator=(const ApartmentThread&) = delete;

  // Runs `fn` on the thread and waits for it. Without running it, fails with
  // "vss: CoInitializeEx failed: %w" when the thread could not join the apartment.
  Error Run(const std::function<void()>& fn);
  // What the thread runs just before it leaves the apartment (releasing objects still held).
  void SetFinal(std::function<void()> last) { final_ = std::move(last); }

 private:
  void Loop();

  const ComEntryPoints& api_;
  std::function<void()> final_;  // read only on the thread, after the queue closes
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false, ready_ = false, closing_ = false;
  Error init_err_;
  std::thread thread_;
};

}  // namespace kb::vss
