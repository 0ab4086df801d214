// A file or folder that is removed, with everything below it, when its owner
// ends: temporary downloads, staging folders, what a failed operation made.
#pragma once

#include <string>
#include <utility>

#include "core/error.h"

namespace kb::fs {

// Move-only: one owner removes the path. Release() keeps it. An empty path
// owns nothing. A failure to remove is logged (warning "failed to remove",
// with the path and the reason): the owner has nobody left to tell.
class ScopedPath {
 public:
  ScopedPath() = default;
  explicit ScopedPath(std::string path) : path_(std::move(path)) {}
  ~ScopedPath() { RemoveNow(); }
  ScopedPath(ScopedPath&& other) noexcept : path_(other.Release()) {}
  ScopedPath& operator=(ScopedPath&& other) noexcept {
    if (this != &other) {
      RemoveNow();
      path_ = other.Release();
    }
    return *this;
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

  const std::string& Path() const { return path_; }
  bool Empty() const { return path_.empty(); }
  // Keeps the path: nothing is removed; the path is handed back.
  std::string Release() { return std::exchange(path_, std::string()); }
  // Removes the path now (it is then owned no more) and says how that went.
  Error Remove();

 private:
  void RemoveNow();
  std::string path_;
};

}  // namespace kb::fs
