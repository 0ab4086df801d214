// A storage provider over a plain directory for engine tests: objects are
// exact copies, chosen keys fail on download, and a hook runs after each
// download so tests can cancel or change the world mid-operation.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "storage/provider.h"

namespace kb::fakes {

class DirProvider : public storage::BackupProvider {
 public:
  explicit DirProvider(std::string base) : base_(std::move(base)) {}

  // Stores `content` under `key`.
  void Put(const std::string& key, const std::string& content) {
    std::filesystem::path p = std::filesystem::path(base_) / key;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  Error Delete(const Context&, const std::string& key) override {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(base_) / key, ec);
    return ec ? Error::New(ec.message()) : Error();
  }

  Error Download(const Context&, const std::string& key, const std::string& local_path) override {
    ++downloads;
    Error err = CopyOut(key, local_path);
    if (after_download) after_download(key);
    return err;
  }

  Result<std::vector<std::string>> List(const Context&, const std::string&) override {
    return std::vector<std::string>{};
  }

  Error Upload(const Context&, const std::string& local_path, const std::string& key) override {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::path(base_) / key;
    std::filesystem::create_directories(p.parent_path(), ec);
    return ec ? Error::New(ec.message()) : CopyInto(local_path, p);
  }

  std::map<std::string, std::string> failing;  // key -> error text of its download
  std::function<void(const std::string& key)> after_download;
  int downloads = 0;

 private:
  Error CopyOut(const std::string& key, const std::string& local_path) {
    if (auto it = failing.find(key); it != failing.end()) return Error::New(it->second);
    std::filesystem::path src = std::filesystem::path(base_) / key;
    std::error_code ec;
    if (!std::filesystem::exists(src, ec)) return Error::New("open " + src.string() + ": no such file or directory");
    std::filesystem::create_directories(std::filesystem::path(local_path).parent_path(), ec);
    return CopyInto(src, local_path);
  }

  // Replaces the content of `to` (the standard copy cannot overwrite on every platform).
  static Error CopyInto(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out) return Error::New("copy " + from.string() + " to " + to.string() + ": cannot open");
    out << in.rdbuf();
    out.flush();
    return out ? Error() : Error::New("copy " + from.string() + " to " + to.string() + ": write failed");
  }

  std::string base_;
};

}  // namespace kb::fakes
