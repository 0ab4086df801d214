// Small fixtures shared by the storage tests: a scratch directory and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/os/fs.h"
#include "core/path.h"

namespace kb::storage::testing {

// A fresh directory per test, removed afterwards. Retries of transient
// faults wait a millisecond, not a second, unless the caller's environment
// says otherwise.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KAVRIN_HTTP_RETRY_BASE_MS", "1", 0);
    auto d = fs::MkdirTemp("", "kb-storage-test-*");
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    dir_ = *d;
  }
  void TearDown() override { static_cast<void>(fs::RemoveAll(dir_)); }  // best effort: the test's scratch folder

  std::string At(std::string_view rel) const { return path::Native::Join(dir_, rel); }

  static void Write(const std::string& p, std::string_view data) {
    std::filesystem::create_directories(path::Native::Dir(p));
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << p;
  }
  static std::string Read(const std::string& p) {
    auto data = fs::ReadFile(p);
    return data ? *data : "<missing: " + p + ">";
  }
  // Every path under `root`, relative and "/"-separated, sorted.
  static std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      out.push_back(path::Native::ToSlash(*path::Native::Rel(root, e.path().string())));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

}  // namespace kb::storage::testing
