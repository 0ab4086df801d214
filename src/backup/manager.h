// The backup manager runs at most one file backup job at a time.
#pragma once

namespace kb::backup {

class BackupManager {
 public:
  virtual ~BackupManager() = default;
  // Ends a running backup job, waits for it to wind down and reports whether one ran.
  virtual bool Stop() = 0;
};

}  // namespace kb::backup
