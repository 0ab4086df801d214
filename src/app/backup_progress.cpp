/*
 * Thins a job's progress reports by phase, elapsed time and completion, and remembers the newest
 * one so that the closing message can still state the totals.
 */
#include "app/backup_progress.h"

namespace kb::app {

ProgressThrottle::ProgressThrottle(std::string command_id, Send send, Clock::duration interval,
                                   std::function<Clock::time_point()> now)
    : id_(std::move(command_id)), send_(std::move(send)), interval_(interval), now_(std::move(now)) {}

void ProgressThrottle::Report(const backup::JobProgress& p) {
  // Kept before the throttle decides, so Finish sees totals even from a report that was dropped.
  latest_ = p;
  auto now = now_();
  bool reached = p.filesTotal > 0 && p.files >= p.filesTotal;
  if (p.phase == phase_ && !reached && now - last_ < interval_) return;
  phase_ = p.phase;
  last_ = now;
  send_(ipc::BackupProgress{id_, p.phase, p.files, p.filesTotal, "", p.bytes, p.bytesTotal});
}

void ProgressThrottle::Finish(const std::string& phase, int64_t files, int64_t bytes) {
  // With 998 files done of 1000 reported, the total stays 1000; without a reported total, the
  // final count stands in.
  int64_t total = latest_.filesTotal > 0 ? latest_.filesTotal : files;
  int64_t bytes_total = latest_.bytesTotal > 0 ? latest_.bytesTotal : bytes;
  send_(ipc::BackupProgress{id_, phase, files, total, "", bytes, bytes_total});
}

}  // namespace kb::app
