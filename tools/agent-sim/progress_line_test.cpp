/*
 * Checks how progress and summaries look as text, from the shortening of one string up to a whole
 * simulated restore. The formatting tests compare returned strings; the display test writes to a
 * real file and reads it back, with the clock and the width supplied by lambdas so that the
 * outcome does not depend on the machine or its speed.
 */
#include "progress_line.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/fs.h"
#include "core/strings.h"

namespace kb::sim {
namespace {

using std::chrono::milliseconds;

// Counts code points, not bytes, since the width limits are in characters: an accented letter of
// two bytes counts once. DecodeRune sets len, which the loop then steps by.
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
  // Three dots take their share of the width and the tail gets the odd character: at 20, 17
  // remain, 8 for the head and 9 for the tail. At width 3 there is no room for text beside the
  // dots, so the string is simply cut.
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
  // 4200 of 8000 is 52.5%, shown as 52% with 10 of the 20 bar cells filled: both round down.
  ipc::BackupProgress restore{"c", "restoring", 4200, 8000, "restored: C:\\" + std::string(300, 'x') + "\\end.txt"};
  ipc::BackupProgress upload{"c", "uploading", 3, 6, "", 1536, 3072};
  ipc::BackupProgress scan{"c", "scanning", 1234, 0, ""};
  ipc::BackupProgress zero{"c", "starting", 0, 0, "restoring 0 files"};
  struct Case {
    ipc::BackupProgress p;
    size_t width;
    std::string want;  // empty: only the width is checked
  };
  // Without a total there is neither bar nor percentage. At width 30 the upload loses its bar and
  // is then cut in the middle to 13 characters, three dots and 14 more; the fourth dot in a row
  // belongs to "1.5".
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
  // The message is shortened in its middle, so the start of the path and the file name both stay
  // readable.
  std::string wide = FormatProgressLine(restore, 119);
  EXPECT_TRUE(wide.starts_with("[##########----------]  52% restoring 4200/8000 restored: C:\\xxx")) << wide;
  EXPECT_TRUE(wide.ends_with("xxx\\end.txt")) << wide;
}

TEST(ProgressLine, Summary) {
  // 1288490189 bytes are 1.2 GiB, and divided by 12.3 seconds they give 99.9 MiB/s.
  EXPECT_EQ(FormatSummary({"backup_restore", "completed", 8000, 1288490189, std::chrono::milliseconds(12300)}),
            "backup_restore completed: 8000 files, 1.2 GiB in 12.3s (99.9 MiB/s)");
  // Counts of -1 are left out, while the zeros in the next case are printed, though without a
  // rate.
  EXPECT_EQ(FormatSummary({"backup_list", "ok", -1, -1, milliseconds(40)}), "backup_list ok in 40ms");
  EXPECT_EQ(FormatSummary({"backup_run", "skipped", 0, 0, std::chrono::seconds(245)}),
            "backup_run skipped: 0 files, 0 B in 4m05s");

  auto run = SummarizeResult(
      "backup_run",
      R"({"commandId":"c","success":true,"stdout":"{\"ID\":\"j\",\"Status\":\"completed\",\"FilesBackedUp\":3,\"BytesBackedUp\":2048}","stderr":"","durationMs":5})",
      std::chrono::seconds(2));
  EXPECT_EQ(FormatSummary(run), "backup_run completed: 3 files, 2.0 KiB in 2.0s (1.0 KiB/s)");
  auto left_out = SummarizeResult(
      "backup_run",
      R"({"commandId":"c","success":true,"stdout":"{\"Status\":\"completed\",\"FilesBackedUp\":3,\"BytesBackedUp\":2048,\"FilesFailed\":1}","stderr":"","durationMs":5,"listsOmitted":true})",
      std::chrono::seconds(2));
  EXPECT_EQ(FormatSummary(left_out),
            "backup_run completed: 3 files, 1 failed, 2.0 KiB in 2.0s (1.0 KiB/s); lists left out of the answer");
  auto verify = SummarizeResult(
      "backup_verify",
      R"({"success":true,"stdout":"{\"status\":\"partial\",\"filesVerified\":4,\"filesFailed\":2,\"sizeBytes\":0}"})",
      std::chrono::seconds(1));
  // sizeBytes is not taken as the byte count, so neither size nor rate appears.
  EXPECT_EQ(FormatSummary(verify), "backup_verify partial: 4 files, 2 failed in 1.0s");
  auto failed = SummarizeResult("vss_status", R"({"commandId":"c","success":false,"stdout":"","stderr":"vss: x"})",
                                milliseconds(5));
  EXPECT_EQ(FormatSummary(failed), "vss_status failed in 5ms");
}

TEST(ProgressLine, ProgressIsRequestedOnlyWhenNotSaid) {
  EXPECT_EQ(WithProgressRequested("null"), R"({"progress":true})");
  EXPECT_EQ(WithProgressRequested("{}"), R"({"progress":true})");
  // The space before the brace survives because the payload is edited as text, not encoded again.
  EXPECT_EQ(WithProgressRequested(R"( {"storageEncryption":{"mode":"x"}})"),
            R"( {"progress":true,"storageEncryption":{"mode":"x"}})");
  EXPECT_EQ(WithProgressRequested(R"({"Progress":false})"), R"({"Progress":false})");
  EXPECT_EQ(WithProgressRequested("[1]"), "[1]");
}

// On a terminal every record redraws one line in place; elsewhere plain lines
// come at most once per interval, and at each new phase and the last step.
TEST(ProgressDisplay, TerminalRedrawsAndPlainLinesAreRateLimited) {
  for (bool tty : {true, false}) {
    SCOPED_TRACE(tty ? "terminal" : "plain");
    auto dir = fs::MkdirTemp("", "progress-display-*");
    ASSERT_TRUE(dir);
    // Binary mode keeps line ends untranslated, so the counts of \r below hold on Windows too.
    FILE* out = std::fopen((*dir + "/out").c_str(), "w+b");
    ASSERT_TRUE(out);
    Clock::time_point now{};
    // The clock lambda reads now by reference, so the loop below moves time on without sleeping.
    ProgressDisplay d({out, tty, [] { return size_t{120}; }, [&] { return now; }, std::chrono::seconds(2)});
    d.Update({"c", "starting", 0, 5000, "restoring 5000 files"});
    for (int i = 1; i <= 5000; ++i) {
      // 5000 steps of 1 ms make 5 seconds, enough for two intervals of 2 seconds after the phase's
      // first line.
      now += milliseconds(1);
      d.Update({"c", "restoring", i, 5000, "restored: /data/" + std::string(100, 'f') + std::to_string(i)});
    }
    d.Line("agent-sim: backup_restore completed");
    // The position after the last write is the length of the output, so it must be taken before
    // the rewind.
    std::string text(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    ASSERT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
    std::fclose(out);
    fs::RemoveAll(*dir);
    // The text ends in a newline, so the split yields one empty piece more than there are lines.
    auto lines = str::Split(text, '\n');
    if (tty) {
      // The live line, then the summary: two lines however many files.
      ASSERT_EQ(lines.size(), 3u) << text.substr(0, 400);
      // One redraw for the starting record and one for each of the 5000 files.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 5001);
      // The redraws share one line of the file, so what follows the last \r is what a terminal
      // would show at the end.
      auto last = lines[0].substr(lines[0].rfind('\r') + 1);
      EXPECT_TRUE(last.starts_with("[####################] 100% restoring 5000/5000")) << last;
      // The limit is one less than the width of 120, which keeps the last column free.
      EXPECT_LE(Cols(last.substr(0, last.size() - 3)), 119u);  // without the erase-to-end code
      EXPECT_EQ(lines[1], "agent-sim: backup_restore completed");
    } else {
      // starting, restoring (new phase), 2 s and 4 s later, the last file, the summary.
      EXPECT_EQ(lines.size(), 6u + 1) << text;
      EXPECT_EQ(text.find('\r'), std::string::npos);
      // Index 4 is the final file at 5 seconds. Less than an interval has passed since the line at
      // about 4 seconds, so it appears only because it is the last step.
      EXPECT_TRUE(lines[4].starts_with("agent-sim: progress [####################] 100% restoring 5000/5000"))
          << lines[4];
    }
  }
}

}  // namespace
}  // namespace kb::sim
