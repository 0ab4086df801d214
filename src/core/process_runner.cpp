#include "core/process.h"

namespace kb::proc {
namespace {

class ProcessRunner : public Runner {
 public:
  Error Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args, const Options& opts,
            Output& out) override {
    return proc::Run(ctx, name, args, opts, out);
  }
};

}  // namespace

Runner& SystemRunner() {
  static ProcessRunner runner;
  return runner;
}

}  // namespace kb::proc
