/*
 * Offers the free function Run as a shared Runner object, and builds the error and the shortened
 * quotation used for a tool's output.
 */
#include "core/os/process.h"

namespace kb::proc {
namespace {

class ProcessRunner : public Runner {
 public:
  Error Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args, const Options& opts,
            Output& out) override {
    // The qualifier is needed: a plain Run would name this member and recurse without end.
    return proc::Run(ctx, name, args, opts, out);
  }
};

}  // namespace

const Error& ErrOutputTooLarge() {
  static const Error err = Error::New("output too large");
  return err;
}

Error OutputTooLarge(const std::string& name, size_t limit) {
  return Error::WithCause(name + ": output too large (more than " + std::to_string(limit) + " bytes)",
                          ErrOutputTooLarge());
}

std::string OutputExcerpt(std::string_view output) {
  constexpr size_t kMax = 4096;
  if (output.size() <= kMax) return std::string(output);
  // If a two-byte character fills bytes 4095 and 4096, the cut moves back to 4095.
  size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(output[end]) & 0xC0) == 0x80) --end;  // not inside a character
  return std::string(output.substr(0, end)) + "...";
}

// Created on first use, which C++ makes thread-safe; it holds no state, so callers can share it.
Runner& SystemRunner() {
  static ProcessRunner runner;
  return runner;
}

}  // namespace kb::proc
