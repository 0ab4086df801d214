// A process runner for tests: records each call and answers through a
// function in place of the tool.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/os/process.h"

namespace kb::systemstate::testing {

struct Call {
  std::string name;
  std::vector<std::string> args;
  proc::Options opts;
};

class FakeRunner : public proc::Runner {
 public:
  // Fills `out` for the call; the returned error is the run's. Unset: every tool is missing.
  std::function<Error(const Context&, const Call&, proc::Output&)> answer;

  Error Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
            const proc::Options& opts, proc::Output& out) override {
    Call call{name, args, opts};
    {
      std::lock_guard lk(mu_);
      calls_.push_back(call);
    }
    out = proc::Output{};
    if (!answer) return Error::New("could not start " + name + ": executable file not found");
    return answer(ctx, call, out);
  }

  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

// A tool that ended with `code` after writing `output`.
inline Error Exit(proc::Output& out, const std::string& name, int code, const std::string& output = "") {
  out.output = output;
  out.exit_code = code;
  return code == 0 ? Error() : Error::New(name + ": exit code " + std::to_string(code));
}

}  // namespace kb::systemstate::testing
