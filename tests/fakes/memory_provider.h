// A storage provider that keeps objects in memory, for engine tests: keys
// listed in lexical order, chosen uploads fail, and a hook runs before each
// upload so tests can cancel or change the world mid-operation.
#pragma once

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/crypto/crypto.h"
#include "core/error.h"
#include "storage/provider.h"

namespace kb::fakes {

class MemoryProvider : public storage::BackupProvider {
 public:
  Error Delete(const Context&, const std::string& key) override {
    if (fail_delete) {
      if (Error e = fail_delete(key); !e.ok()) return e;
    }
    std::lock_guard lk(mu);
    deleted.push_back(key);
    if (objects.erase(key) == 0) return Error::New("delete " + key + ": no such object");
    return Error();
  }

  Error Download(const Context&, const std::string& key, const std::string& local_path) override {
    std::string content;
    {
      std::lock_guard lk(mu);
      auto it = objects.find(key);
      if (it == objects.end()) return storage::ObjectNotFound(Error::New("download " + key + ": no such object"));
      content = it->second;
    }
    std::ofstream out(local_path, std::ios::binary | std::ios::trunc);
    out << content;
    return out ? Error() : Error::New("write " + local_path + ": failed");
  }

  // Keys equal to the prefix or below it, plus any extra keys a test wants a sloppy provider to return.
  Result<std::vector<std::string>> List(const Context&, const std::string& prefix) override {
    std::lock_guard lk(mu);
    ++lists;
    std::string dir = prefix;
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    std::vector<std::string> out;
    for (const auto& [k, v] : objects) {
      if (k == dir || k.starts_with(dir + "/") || (!extra_prefix.empty() && k.starts_with(extra_prefix))) {
        out.push_back(k);
      }
    }
    return out;
  }

  Error Upload(const Context&, const std::string& local_path, const std::string& key) override {
    return Store(local_path, key);
  }

  Error Store(const std::string& local_path, const std::string& key) {
    if (before_upload) before_upload(key);
    if (fail_upload) {
      if (Error e = fail_upload(key); !e.ok()) return e;
    }
    std::ifstream in(local_path, std::ios::binary);
    if (!in) return Error::New("open " + local_path + ": no such file or directory");
    std::stringstream ss;
    ss << in.rdbuf();
    std::lock_guard lk(mu);
    objects[key] = ss.str();
    uploaded.push_back(key);
    return Error();
  }

  void Put(const std::string& key, const std::string& content) {
    std::lock_guard lk(mu);
    objects[key] = content;
  }
  bool Has(const std::string& key) {
    std::lock_guard lk(mu);
    return objects.contains(key);
  }
  std::vector<std::string> Keys() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& [k, v] : objects) out.push_back(k);
    return out;
  }

  std::mutex mu;
  std::map<std::string, std::string> objects;
  std::vector<std::string> uploaded;
  std::vector<std::string> deleted;
  int lists = 0;
  std::string extra_prefix;  // keys starting with it are returned by every List
  std::function<void(const std::string& key)> before_upload;
  std::function<Error(const std::string& key)> fail_upload;
  std::function<Error(const std::string& key)> fail_delete;  // an error leaves the object in place
};

// The same store with cancellable uploads (the hook sees the context),
// reporting the size and digest of what it stored.
class MemoryContextProvider : public MemoryProvider {
 public:
  Error Upload(const Context& ctx, const std::string& local_path, const std::string& key) override {
    if (before_upload_ctx) before_upload_ctx(ctx, key);
    if (Error e = ctx.Err(); !e.ok()) return Error::Wrap("upload " + key, e);
    return Store(local_path, key);
  }
  Result<storage::UploadedContent> UploadDigest(const Context& ctx, const std::string& local_path,
                                                const std::string& key, storage::Placement) override {
    if (Error e = Upload(ctx, local_path, key); !e.ok()) return Fail(e);
    std::lock_guard lk(mu);
    const std::string& stored = objects[key];
    return storage::UploadedContent{static_cast<int64_t>(stored.size()), crypto::HexEncode(crypto::Sha256Of(stored))};
  }
  std::function<void(const Context& ctx, const std::string& key)> before_upload_ctx;
};

}  // namespace kb::fakes
