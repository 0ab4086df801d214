// What the executables show a person while work runs: one live progress line
// that fits the terminal (or plain lines at a bounded rate when the output is
// not a terminal), and one summary line at the end. agent-sim shows the
// helper's progress messages with it, bmr-recover its own recovery.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "ipc/messages.h"

namespace kb::console {

// `s` cut in the middle with "..." so that it takes at most `width` columns
// (one per code point); unchanged when it fits.
std::string ShortenMiddle(std::string_view s, size_t width);
// "512 B", "1.5 KiB", "12.3 MiB", "1.2 GiB".
std::string HumanBytes(int64_t n);
// "850ms", "12.3s", "4m05s", "1h02m".
std::string HumanDuration(Clock::duration d);

// The live line, never wider than `width`:
//   "[#####-----]  50% uploading 3/6 files 1.5 KiB/3.0 KiB C:\data\...\deep\c.txt"
// The bar and the message give way first when the terminal is narrow.
std::string FormatProgressLine(const ipc::BackupProgress& p, size_t width);

struct CommandSummary {
  std::string type;
  std::string status;  // "ok", "failed", or the result's own status ("completed", "partial", ...)
  int64_t files = -1;  // -1: not known
  int64_t bytes = -1;
  Clock::duration elapsed{};
  int64_t failed = -1;         // files (or items) left out; shown when above 0
  bool lists_omitted = false;  // the answer went without its per-item lists
};
// "backup_restore completed: 8000 files, 1.2 GiB in 12.3s (101.2 MiB/s)", with
// ", 2 failed" after the files when some were left out.
std::string FormatSummary(const CommandSummary& s);

// Shows progress records as they arrive. Safe to call from several threads.
class ProgressDisplay {
 public:
  struct Env {
    FILE* out = stderr;
    bool tty = false;
    std::function<size_t()> width;  // the terminal's columns
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    Clock::duration plainInterval = std::chrono::seconds(2);  // at most one plain line per interval
    std::string plainPrefix = "progress ";                    // before each plain line
  };
  // Standard error, live when it is a terminal that takes the line's escape codes.
  static Env StderrEnv(std::string plain_prefix);

  explicit ProgressDisplay(Env env) : env_(std::move(env)) {}

  // Redraws the live line in place, or writes a plain line when one is due:
  // on a new phase, on the last step, or once the interval has passed.
  void Update(const ipc::BackupProgress& p);
  // Ends the live line (if any) where it stands and writes `line` on a line of its own.
  void Line(const std::string& line);
  // Runs `write`, which puts a line of its own on the same screen (a log line
  // on standard output), with the live line taken away first and drawn again
  // under it, so the two never share a row.
  void Interject(const std::function<void()>& write);

 private:
  Env env_;
  std::mutex mu_;
  bool live_ = false;      // a live line is on the screen
  std::string live_line_;  // as last drawn
  std::string last_phase_;
  Clock::time_point last_plain_{};
};

}  // namespace kb::console
