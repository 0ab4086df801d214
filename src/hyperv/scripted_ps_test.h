// A PowerShell runner for engine tests: records every script and answers
// from rules matched by a text the script contains (first match wins, the
// last rule added first). Unmatched scripts succeed with no output.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/os/fs.h"
#include "core/path.h"
#include "fakes/ps_script.h"
#include "hyperv/host.h"
#include "hyperv/powershell.h"

namespace kb::hyperv::testing {

class ScriptedPS : public PSRunner {
 public:
  using Answer = std::function<Result<std::string>(const std::string& script)>;

  void On(std::string contains, Answer answer) {
    std::lock_guard lk(mu_);
    rules_.insert(rules_.begin(), Rule{std::move(contains), std::move(answer)});
  }
  void Print(std::string contains, std::string out) {
    On(std::move(contains), [out](const std::string&) -> Result<std::string> { return out; });
  }
  void FailOn(std::string contains, std::string message = "powershell failed: exit status 1: boom") {
    On(std::move(contains), [message](const std::string&) -> Result<std::string> { return Fail(message); });
  }
  std::vector<std::string> Scripts() {
    std::lock_guard lk(mu_);
    return scripts_;
  }
  // The scripts whose text contains `needle`.
  std::vector<std::string> ScriptsWith(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& s : Scripts())
      if (s.find(needle) != std::string::npos) out.push_back(s);
    return out;
  }

 protected:
  Result<std::string> Exec(const std::string& script) override {
    Answer answer;
    {
      std::lock_guard lk(mu_);
      scripts_.push_back(script);
      for (auto& r : rules_)
        if (script.find(r.contains) != std::string::npos) {
          answer = r.answer;
          break;
        }
    }
    // Every script must stay one statement shape: a value that broke out of
    // its quotes would leave an unterminated literal behind.
    auto parsed = fakes::ParsePSScript(script);
    if (!parsed.error.empty()) return Fail("fake powershell: " + parsed.error);
    return answer ? answer(script) : Result<std::string>(std::string());
  }

 private:
  struct Rule {
    std::string contains;
    Answer answer;
  };
  std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::string> scripts_;
};

// Writes a file, creating its parent directories.
inline void WriteTree(const std::string& file, const std::string& content) {
  std::filesystem::create_directories(fs::FsPath(path::Native::Dir(file)));
  (void)fs::WriteFileAtomic(file, content);
}

// A host whose drive L is the folder <dir>/drives/L and whose Windows paths
// "X:\..." are files below <dir>/host/X.
inline Host TestHost(std::shared_ptr<PSRunner> ps, const std::string& dir) {
  Host h;
  h.ps = std::move(ps);
  h.driveRoot = [dir](char letter) { return path::Native::Join(dir, "drives", std::string(1, letter)); };
  h.hostPath = [dir](const std::string& p) {
    return path::Native::Join(dir, "host", p.substr(0, 1), path::Windows::ToSlash(p.substr(2)));
  };
  return h;
}

}  // namespace kb::hyperv::testing
