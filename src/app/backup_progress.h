// Backup progress for an agent that asks for it ("progress": true in a
// backup_run payload): the job's reports, thinned to a few a second, as
// backup_progress messages with the command's id.
#pragma once

#include <functional>
#include <string>

#include "backup/progress.h"
#include "core/context.h"
#include "ipc/messages.h"

namespace kb::app {

// Passes on reports at most once per `interval`, and always the first of each
// phase and the one that reaches the total. Used from the job's one thread.
class ProgressThrottle {
 public:
  using Send = std::function<void(const ipc::BackupProgress&)>;
  ProgressThrottle(
      std::string command_id, Send send, Clock::duration interval = std::chrono::milliseconds(250),
      std::function<Clock::time_point()> now = [] { return Clock::now(); });

  void Report(const backup::JobProgress& p);
  // The last message: `phase` (the job's status) with the job's files and bytes.
  void Finish(const std::string& phase, int64_t files, int64_t bytes);

 private:
  const std::string id_;
  const Send send_;
  const Clock::duration interval_;
  const std::function<Clock::time_point()> now_;
  std::string phase_;
  Clock::time_point last_{};
  backup::JobProgress latest_;
};

}  // namespace kb::app
