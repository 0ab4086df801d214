// Test doubles of the engine's boundaries: a tool runner answering by a
// function, and an in-memory registry.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/os/registry.h"
#include "core/text/strings.h"
#include "mssql/sqlcmd.h"

namespace kb::mssql::testing {

// One recorded run. It holds copies, so a test can inspect it after the code under test has
// returned.
struct ToolCall {
  std::string tool;
  std::vector<std::string> args;
  Context ctx = Context::Background();
  // The batch of a client run ("-Q" value), else "".
  std::string Query() const {
    // Written as i + 1 < size() so that an empty list does not wrap around and a final "-Q"
    // without a value is not read past.
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-Q") return args[i + 1];
    return "";
  }
  // Relies on SqlcmdArgs putting "-S" first.
  std::string Server() const { return args.size() > 1 && args[0] == "-S" ? args[1] : ""; }
};

class FakeRunner : public ToolRunner {
 public:
  // Answers every run: fill `output`, return the process error if any.
  std::function<Error(const ToolCall&, std::string& output)> answer;
  // When false, FindSqlcmd fails on Windows too, because IsExecutableFile below turns down every
  // install path.
  bool has_sqlcmd = true;
  std::vector<ToolCall> calls;

  Error Run(const Context& ctx, const std::string& tool, const std::vector<std::string>& args,
            std::string& output) override {
    // Recorded before the answer is asked for, so failed runs are listed too. The answer gets a
    // reference into this vector, so it must not call Run again and then go on using it.
    calls.push_back({tool, args, ctx});
    output.clear();
    // A test that sets no answer sees each run fail instead of an empty success.
    if (!answer) return Error::New(tool + ": exit code 1");
    return answer(calls.back(), output);
  }
  Result<std::string> LookPath(const std::string& name) override {
    if (has_sqlcmd && (name == "sqlcmd" || name == "sqlcmd.exe")) return std::string("/fake/sqlcmd");
    return Fail("exec: " + str::Quote(name) + ": executable file not found in $PATH");
  }
  bool IsExecutableFile(const std::string&) override { return false; }

  // The batches sent to the client, in call order; runs of other tools are left out.
  std::vector<std::string> Queries() const {
    std::vector<std::string> q;
    for (const auto& c : calls)
      if (c.tool == "/fake/sqlcmd") q.push_back(c.Query());
    return q;
  }
};

// Paths and value names must match exactly, letter case included, unlike in the Windows registry.
// An opened key holds a copy of its values, so later changes to `keys` do not reach it.
class FakeRegistry : public reg::Reader {
 public:
  // key path -> values (name, string data) in enumeration order
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> keys;

  Result<std::unique_ptr<reg::Key>> OpenLocalMachine(const std::string& path) override {
    auto it = keys.find(path);
    if (it == keys.end()) return Fail("The system cannot find the file specified.");
    return std::unique_ptr<reg::Key>(new FakeKey(it->second));
  }

 private:
  class FakeKey : public reg::Key {
   public:
    explicit FakeKey(std::vector<std::pair<std::string, std::string>> values) : values_(std::move(values)) {}
    Result<std::vector<std::string>> ValueNames() override {
      std::vector<std::string> names;
      for (const auto& [n, v] : values_) names.push_back(n);
      return names;
    }
    Result<std::string> StringValue(const std::string& name) override {
      for (const auto& [n, v] : values_)
        if (n == name) return v;
      return Fail("The system cannot find the file specified.");
    }

   private:
    std::vector<std::pair<std::string, std::string>> values_;
  };
};

}  // namespace kb::mssql::testing
