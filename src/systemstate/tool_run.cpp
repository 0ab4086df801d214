/*
 * Runs a tool under a time-out laid over the caller's context, and names the tool when that
 * time-out ended it.
 */
#include "systemstate/tool_run.h"

#include "core/time.h"

namespace kb::systemstate {

Error RunTool(const Context& ctx, const ToolOptions& opts, const ToolRun& run, proc::Output& out) {
  proc::Options po;
  po.combine_output = run.combined;
  po.console_text = run.consoleText;
  auto [tctx, cancel] = WithTimeout(ctx, run.timeout);
  Error err = opts.runner->Run(tctx, run.name, run.args, po, out);
  cancel();
  // If the caller's context is done as well, the runner's error passes through unchanged, so a
  // stop request is not reported as a slow tool.
  if (!err.ok() && !ctx.Done() && Is(err, ErrDeadlineExceeded())) {
    return Error::New(run.name + ": timed out after " +
                      FormatDuration(std::chrono::duration_cast<Duration>(run.timeout)));
  }
  return err;
}

}  // namespace kb::systemstate
