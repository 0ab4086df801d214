// What agent-sim reads from the helper's results and adds to the payloads it
// sends: the summary of a result, and the request for backup progress.
#pragma once

#include <string>

#include "console/progress_line.h"
#include "core/context.h"

namespace kb::sim {

// The summary of a backup_result payload: status, files and bytes read from its stdout.
console::CommandSummary SummarizeResult(const std::string& type, const std::string& result_json,
                                        Clock::duration elapsed);

// A backup_run payload that asks for progress: "progress":true added to an
// object (or null) that does not say; any other payload unchanged.
std::string WithProgressRequested(const std::string& payload);

}  // namespace kb::sim
