#include "console/progress_line.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/os/fs.h"
#include "core/text/strings.h"

namespace kb::console {
namespace {

using std::chrono::milliseconds;

size_t Cols(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0, len; i < s.size(); i += len) {
    str::DecodeRune(s, i, len);
    ++n;
  }
  return n;
}

TEST(ProgressLine, ShortenMiddle) {
  struct Case {
    std::string in;
    size_t width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short", 10, "short"},
      {"C:\\data\\projects\\2024\\report.txt", 20, "C:\\data\\...eport.txt"},
      {"abcdefghij", 3, "abc"},
      {"abcdefghij", 0, ""},
      {"\xc3\xa9t\xc3\xa9-\xc3\xa9t\xc3\xa9-\xc3\xa9t\xc3\xa9", 7, "\xc3\xa9t...t\xc3\xa9"},  // cut between code points
  };
  for (const auto& c : cases) EXPECT_EQ(ShortenMiddle(c.in, c.width), c.want) << c.in << " @" << c.width;
}

// The line never passes the width, whatever the message or counts.
TEST(ProgressLine, FitsTheWidth) {
  ipc::BackupProgress restore{"c", "restoring", 4200, 8000, "restored: C:\\" + std::string(300, 'x') + "\\end.txt"};
  ipc::BackupProgress upload{"c", "uploading", 3, 6, "", 1536, 3072};
  ipc::BackupProgress scan{"c", "scanning", 1234, 0, ""};
  ipc::BackupProgress zero{"c", "starting", 0, 0, "restoring 0 files"};
  struct Case {
    ipc::BackupProgress p;
    size_t width;
    std::string want;  // empty: only the width is checked
  };
  const std::vector<Case> cases = {
      {upload, 120, "[##########----------]  50% uploading 3/6 1.5 KiB/3.0 KiB"},
      {scan, 120, "scanning 1234"},
      {zero, 120, "starting restoring 0 files"},
      {restore, 40, ""},
      {restore, 119, ""},
      {restore, 20, ""},
      {upload, 30, " 50% uploadin....5 KiB/3.0 KiB"},
      {restore, 1, ""},
  };
  for (const auto& c : cases) {
    std::string line = FormatProgressLine(c.p, c.width);
    EXPECT_LE(Cols(line), c.width) << line;
    if (!c.want.empty()) {
      EXPECT_EQ(line, c.want);
    }
  }
  std::string wide = FormatProgressLine(restore, 119);
  EXPECT_TRUE(wide.starts_with("[##########----------]  52% restoring 4200/8000 restored: C:\\xxx")) << wide;
  EXPECT_TRUE(wide.ends_with("xxx\\end.txt")) << wide;
}

TEST(ProgressLine, Summary) {
  EXPECT_EQ(FormatSummary({"backup_restore", "completed", 8000, 1288490189, std::chrono::milliseconds(12300)}),
            "backup_restore completed: 8000 files, 1.2 GiB in 12.3s (99.9 MiB/s)");
  EXPECT_EQ(FormatSummary({"backup_list", "ok", -1, -1, milliseconds(40)}), "backup_list ok in 40ms");
  EXPECT_EQ(FormatSummary({"backup_run", "skipped", 0, 0, std::chrono::seconds(245)}),
            "backup_run skipped: 0 files, 0 B in 4m05s");
  EXPECT_EQ(FormatSummary({"recovery", "partial", 3, 63, std::chrono::seconds(1), 1}),
            "recovery partial: 3 files, 1 failed, 63 B in 1.0s (63 B/s)");
}

// A file standing in for standard error.
struct Output {
  Output() {
    if (auto d = fs::MkdirTemp("", "progress-display-*")) dir = *d;
    file = std::fopen((dir + "/out").c_str(), "w+b");
  }
  ~Output() {
    if (file) std::fclose(file);
    static_cast<void>(fs::RemoveAll(dir));  // best effort: the test's scratch folder
  }
  std::string Text() {
    std::string text(static_cast<size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    text.resize(std::fread(text.data(), 1, text.size(), file));
    return text;
  }
  std::string dir;
  FILE* file = nullptr;
};

// On a terminal every record redraws one line in place; elsewhere plain lines
// come at most once per interval, and at each new phase and the last step.
TEST(ProgressDisplay, TerminalRedrawsAndPlainLinesAreRateLimited) {
  for (bool tty : {true, false}) {
    SCOPED_TRACE(tty ? "terminal" : "plain");
    Output captured;
    FILE* out = captured.file;
    ASSERT_TRUE(out);
    Clock::time_point now{};
    ProgressDisplay d(
        {out, tty, [] { return size_t{120}; }, [&] { return now; }, std::chrono::seconds(2), "agent-sim: progress "});
    d.Update({"c", "starting", 0, 5000, "restoring 5000 files"});
    for (int i = 1; i <= 5000; ++i) {
      now += milliseconds(1);
      d.Update({"c", "restoring", i, 5000, "restored: /data/" + std::string(100, 'f') + std::to_string(i)});
    }
    d.Line("agent-sim: backup_restore completed");
    std::string text = captured.Text();
    auto lines = str::Split(text, '\n');
    if (tty) {
      // The live line, then the summary: two lines however many files.
      ASSERT_EQ(lines.size(), 3u) << text.substr(0, 400);
      EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 5001);
      auto last = lines[0].substr(lines[0].rfind('\r') + 1);
      EXPECT_TRUE(last.starts_with("[####################] 100% restoring 5000/5000")) << last;
      EXPECT_LE(Cols(last.substr(0, last.size() - 3)), 119u);  // without the erase-to-end code
      EXPECT_EQ(lines[1], "agent-sim: backup_restore completed");
    } else {
      // starting, restoring (new phase), 2 s and 4 s later, the last file, the summary.
      EXPECT_EQ(lines.size(), 6u + 1) << text;
      EXPECT_EQ(text.find('\r'), std::string::npos);
      EXPECT_TRUE(lines[4].starts_with("agent-sim: progress [####################] 100% restoring 5000/5000"))
          << lines[4];
    }
  }
}

// A line written elsewhere on the screen (a log line) lands on a row of its
// own: the live line is erased first and drawn again under it.
TEST(ProgressDisplay, InterjectedLinesKeepTheLiveLineWhole) {
  for (bool tty : {true, false}) {
    SCOPED_TRACE(tty ? "terminal" : "plain");
    Output captured;
    FILE* out = captured.file;
    ASSERT_TRUE(out);
    ProgressDisplay d(
        {out, tty, [] { return size_t{80}; }, [] { return Clock::time_point{}; }, std::chrono::seconds(2), "tool: "});
    d.Interject([&] { std::fputs("log 1\n", out); });
    d.Update({"", "restoring", 1, 4, "", 10, 40});
    d.Interject([&] { std::fputs("log 2\n", out); });
    d.Line("tool: done");
    std::string text = captured.Text();
    std::string live = "[#####---------------]  25% restoring 1/4 10 B/40 B";
    EXPECT_EQ(text, tty ? "log 1\n\r" + live + "\x1b[K\r\x1b[Klog 2\n" + live + "\x1b[K\ntool: done\n"
                        : "log 1\ntool: " + live + "\nlog 2\ntool: done\n");
  }
}

}  // namespace
}  // namespace kb::console
