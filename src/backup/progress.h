// What a running backup job (or a recovery run) reports about itself to whoever asked for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kb::backup {

struct JobProgress {
  std::string phase;  // "scanning": files found so far; "uploading": files and bytes done of the totals
  int64_t files = 0;
  int64_t filesTotal = 0;  // 0 while scanning
  int64_t bytes = 0;
  int64_t bytesTotal = 0;
};

// Called on the job's thread, once per file found and once per file uploaded
// (or failed); it must be quick, and may drop reports it does not need.
using JobProgressFunc = std::function<void(const JobProgress&)>;

}  // namespace kb::backup
