// The test side of the fake Windows tools: a private folder holding a copy of
// the fake tool under each tool's name, first on PATH while the object lives,
// with the rules it answers by and the calls it recorded.
//
// Not safe for concurrent use; one per test. PATH is process-wide, so tests
// that use it must not run fake tools of different sets in parallel threads.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kb::testing {

struct ToolCall {
  std::string tool;
  std::vector<std::string> args;
  std::string stdin_data;  // when the rule read it
  std::string cmdline;     // Windows only
};

class FakeTools {
 public:
  // Copies the fake under each of `names` (".exe" added on Windows) and puts
  // the folder first on PATH.
  explicit FakeTools(const std::vector<std::string>& names);
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Appends a rule (see tests/fakes/fake_tool/rules.h); the first match wins.
  void AddRule(const nlohmann::json& rule);
  // Every call recorded so far, in order.
  std::vector<ToolCall> Calls() const;
  std::vector<ToolCall> CallsOf(const std::string& tool) const;
  // The folder; put it first on PATH of a child process that should use the fakes.
  const std::string& Dir() const { return dir_; }
  // The folder joined with `name`.
  std::string PathOf(const std::string& name) const;

 private:
  std::string dir_;
  std::string saved_path_;
  nlohmann::json rules_ = nlohmann::json::array();
};

// The fake tool executable this build made.
std::string FakeToolExecutable();

}  // namespace kb::testing
