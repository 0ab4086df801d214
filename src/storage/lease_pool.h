// Costly reusable objects (compressors, scratch buffers) lent out under a lock.
// Kept here rather than in thread-local storage: objects with destructors in
// thread-local storage are not torn down reliably at thread exit by every
// toolchain (the Windows build crashed in it).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kb::storage {

template <class T>
class LeasePool {
 public:
  explicit LeasePool(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}

  // Holds one object until it goes out of scope; empty when making one failed.
  class Lease {
   public:
    Lease(LeasePool* pool, std::unique_ptr<T> obj) : pool_(pool), obj_(std::move(obj)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (obj_) pool_->Give(std::move(obj_));
    }
    T* get() const { return obj_.get(); }
    T& operator*() const { return *obj_; }
    T* operator->() const { return obj_.get(); }
    explicit operator bool() const { return obj_ != nullptr; }

   private:
    LeasePool* pool_;
    std::unique_ptr<T> obj_;
  };

  Lease Take() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto obj = std::move(free_.back());
        free_.pop_back();
        return Lease(this, std::move(obj));
      }
    }
    return Lease(this, make_());
  }

 private:
  void Give(std::unique_ptr<T> obj) {
    std::lock_guard lk(mu_);
    free_.push_back(std::move(obj));
  }
  std::function<std::unique_ptr<T>()> make_;
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
};

}  // namespace kb::storage
