/*
 * Formats backup progress and command results as single lines, and shows the progress on a stream.
 * On a terminal Update redraws one live line in place; elsewhere it prints full lines, thinned out
 * by time. The display remembers the live line so that Line can leave it standing and Interject
 * can put it back after other output. One mutex covers these three calls, which keeps their output
 * from mixing.
 */
#include "console/progress_line.h"

#include <algorithm>
#include <vector>

#include "core/os/system.h"
#include "core/os/terminal.h"
#include "core/text/strings.h"

namespace kb::console {
namespace {

// Byte offsets of each code point's start in `s`, plus s.size() at the end.
std::vector<size_t> RuneStarts(std::string_view s) {
  // The closing s.size() lets callers cut at any count up to the full length: "aé" gives 0, 1, 3.
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size();) {
    starts.push_back(i);
    size_t len;
    str::DecodeRune(s, i, len);
    i += len;
  }
  starts.push_back(s.size());
  return starts;
}

// One code point counts as one column, so the two bytes of "é" take one.
size_t Columns(std::string_view s) { return RuneStarts(s).size() - 1; }

std::string Bar(int64_t current, int64_t total, size_t cells) {
  // 5 of 10 with 20 cells fills 10. Capping current at total keeps filled within cells, as the
  // unsigned subtraction below would otherwise wrap.
  size_t filled = total > 0 ? static_cast<size_t>(std::min(current, total) * static_cast<int64_t>(cells) / total) : 0;
  return "[" + std::string(filled, '#') + std::string(cells - filled, '-') + "]";
}

}  // namespace

std::string ShortenMiddle(std::string_view s, size_t width) {
  auto starts = RuneStarts(s);
  size_t n = starts.size() - 1;
  if (n <= width) return std::string(s);
  // Too narrow for dots with text around them, so the start alone is kept.
  if (width <= 3) return std::string(s.substr(0, starts[width]));
  // Width 10 keeps 7 code points, 3 in front and 4 behind: "abcdefghijklmnop" becomes
  // "abc...mnop".
  size_t keep = width - 3, head = keep / 2, tail = keep - head;
  return std::string(s.substr(0, starts[head])) + "..." + std::string(s.substr(starts[n - tail]));
}

std::string HumanBytes(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(n);
  // Sizes below 1024 have already returned, so the loop runs at least once and u is a valid index
  // afterwards. 1536 gives "1.5 KiB".
  int u = -1;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  return str::FormatFixed(v, 1) + " " + units[u];
}

std::string HumanDuration(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms < 60000) return str::FormatFixed(static_cast<double>(ms) / 1000, 1) + "s";
  auto s = ms / 1000;
  char buf[32];
  // 125 seconds give "2m05s"; 3725 give "1h02m", with the seconds dropped.
  if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60));
  }
  return buf;
}

std::string FormatProgressLine(const ipc::BackupProgress& p, size_t width) {
  std::string counts = p.Phase;
  if (p.Total > 0) {
    counts += " " + std::to_string(p.Current) + "/" + std::to_string(p.Total);
  } else if (p.Current > 0) {
    counts += " " + std::to_string(p.Current);
  }
  if (p.BytesTotal > 0) {
    counts += " " + HumanBytes(p.BytesDone) + "/" + HumanBytes(p.BytesTotal);
  } else if (p.BytesDone > 0) {
    counts += " " + HumanBytes(p.BytesDone);
  }
  std::string line;
  if (p.Total > 0) {
    // Capped at 100 even when Current has passed Total; 7 of 20 gives " 35%".
    int pct = static_cast<int>(std::min(p.Current, p.Total) * 100 / p.Total);
    char pct_text[8];
    std::snprintf(pct_text, sizeof pct_text, "%3d%%", pct);
    // The bar only when it leaves room for the counts and some of the message.
    std::string bar = Bar(p.Current, p.Total, 20) + " ";
    // The bar takes 23 columns and the percentage 5. With counts of 10 columns and 20 kept for the
    // message, the bar appears from width 58 on.
    line = (Columns(bar) + 5 + Columns(counts) + 20 <= width ? bar : "") + pct_text + " ";
  }
  line += counts;
  // Leaves at least 4 columns for the message and keeps the subtraction from going below zero.
  if (!p.Message.empty() && Columns(line) + 4 < width)
    line += " " + ShortenMiddle(p.Message, width - Columns(line) - 1);
  return ShortenMiddle(line, width);
}

std::string FormatSummary(const CommandSummary& s) {
  std::string out = s.type + " " + s.status;
  std::vector<std::string> facts;
  // A negative count leaves the fact out, while 0 is printed as "0 files".
  if (s.files >= 0) facts.push_back(std::to_string(s.files) + (s.files == 1 ? " file" : " files"));
  if (s.failed > 0) facts.push_back(std::to_string(s.failed) + " failed");
  if (s.bytes >= 0) facts.push_back(HumanBytes(s.bytes));
  out += facts.empty() ? "" : ": " + str::Join(facts, ", ");
  out += " in " + HumanDuration(s.elapsed);
  double secs = std::chrono::duration<double>(s.elapsed).count();
  // The rate needs a time above zero to divide by.
  if (s.bytes > 0 && secs > 0) {
    out += " (" + HumanBytes(static_cast<int64_t>(static_cast<double>(s.bytes) / secs)) + "/s)";
  }
  if (s.lists_omitted) out += "; lists left out of the answer";
  return out;
}

ProgressDisplay::Env ProgressDisplay::StderrEnv(std::string plain_prefix) {
  Env env;
  env.tty = sys::LiveTerminal(2);
  // Asked again on each update, so a resized window is followed.
  env.width = [] { return static_cast<size_t>(sys::TerminalWidth(2)); };
  env.plainPrefix = std::move(plain_prefix);
  return env;
}

void ProgressDisplay::Update(const ipc::BackupProgress& p) {
  std::lock_guard lk(mu_);
  if (env_.tty) {
    size_t width = env_.width ? env_.width() : 80;
    // One column short of the edge: a line that fills it exactly wraps on some terminals.
    std::string line = FormatProgressLine(p, width > 1 ? width - 1 : 1);
    // The carriage return goes back to the start of the line, and the escape erases what a longer
    // earlier line left behind. No line feed is sent, hence the flush.
    std::fprintf(env_.out, "\r%s\x1b[K", line.c_str());
    std::fflush(env_.out);
    live_ = true;
    live_line_ = std::move(line);
    return;
  }
  auto now = env_.now();
  bool last = p.Total > 0 && p.Current >= p.Total;
  // A new phase and the final count are printed at once; other updates wait until plainInterval
  // has passed.
  if (p.Phase == last_phase_ && !last && now - last_plain_ < env_.plainInterval) return;
  last_phase_ = p.Phase;
  last_plain_ = now;
  std::fprintf(env_.out, "%s%s\n", env_.plainPrefix.c_str(), FormatProgressLine(p, 200).c_str());
  std::fflush(env_.out);
}

void ProgressDisplay::Line(const std::string& line) {
  std::lock_guard lk(mu_);
  if (live_) std::fprintf(env_.out, "\n");  // the live line stays, as it last read
  live_ = false;
  // Forgetting the phase lets the next plain update that names one print without waiting.
  last_phase_.clear();
  std::fprintf(env_.out, "%s\n", line.c_str());
  std::fflush(env_.out);
}

void ProgressDisplay::Interject(const std::function<void()>& write) {
  std::lock_guard lk(mu_);
  if (!live_) return write();
  std::fprintf(env_.out, "\r\x1b[K");
  // Flushed before write runs, since write may use another stream and its text must land after the
  // erasing.
  std::fflush(env_.out);
  write();
  // The redraw starts wherever write left the cursor, so write must end its output with a line
  // feed.
  std::fprintf(env_.out, "%s\x1b[K", live_line_.c_str());
  std::fflush(env_.out);
}

}  // namespace kb::console
