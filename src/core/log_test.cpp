/*
 * Checks the text of log lines, both as delivered to the sinks and as returned by the formatters.
 * The fixture captures the two channels into separate vectors, and current stamps are compared by
 * shape because their digits change from run to run. Exact stamps are checked only with a given
 * time under a temporarily changed TZ.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kb::log {
namespace {

// `s` with every digit replaced by '9', so stamps compare by shape.
std::string Shape(std::string s) {
  for (auto& c : s)
    if (c >= '0' && c <= '9') c = '9';
  return s;
}

// Splits "time=<stamp> rest" into the stamp's shape and the rest.
std::pair<std::string, std::string> StampAndRest(const std::string& line) {
  auto sp = line.find(' ');
  // With no space, sp is npos, so the whole line becomes the stamp and the rest is empty.
  return {Shape(line.substr(0, sp)), sp == std::string::npos ? "" : line.substr(sp + 1)};
}

// Accepts Z or an offset of either sign, since the zone of the machine running the test is not
// known.
bool LocalStampShape(const std::string& s) {
  return s == "time=9999-99-99T99:99:99.999Z" || s == "time=9999-99-99T99:99:99.999+99:99" ||
         s == "time=9999-99-99T99:99:99.999-99:99";
}

// Captures the lines of both channels for one test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink([this](std::string_view l) { lines_.emplace_back(l); });
    SetPlainSink([this](std::string_view l) { plain_.emplace_back(l); });
  }
  void TearDown() override {
    // The sinks hold this fixture's pointer, so they must be removed before it is destroyed.
    SetSink(nullptr);
    SetPlainSink(nullptr);
  }
  std::vector<std::string> lines_, plain_;
};

TEST_F(LogTest, LineFormat) {
  L("config").Warn("config validation", "error", kb::Error::New("port: \"x\" is not a number"));
  Info("kavrin-backup starting", "version", "0.1.0", "pid", 42, "dry", true, "took", Duration(1500000000), "ratio",
       0.5);
  // Both Debug records fall below the default INFO level, which is why the count that follows is 2
  // and not 4.
  Debug("hidden", "k", "v");
  L("config").Debug("hidden too");
  ASSERT_EQ(lines_.size(), 2u);
  auto [stamp0, rest0] = StampAndRest(lines_[0]);
  EXPECT_TRUE(LocalStampShape(stamp0)) << lines_[0];
  EXPECT_EQ(rest0, R"(level=WARN msg="config validation" component=config error="port: \"x\" is not a number")");
  auto [stamp1, rest1] = StampAndRest(lines_[1]);
  EXPECT_TRUE(LocalStampShape(stamp1)) << lines_[1];
  EXPECT_EQ(rest1, R"(level=INFO msg="kavrin-backup starting" version=0.1.0 pid=42 dry=true took=1.5s ratio=0.5)");
  Error("failed", "path", "/tmp/a b");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_NE(lines_[2].find(" level=ERROR msg=failed path=\"/tmp/a b\""), std::string::npos) << lines_[2];
}

TEST_F(LogTest, PlainLine) {
  Plain("[backup] 3 files");
  ASSERT_EQ(plain_.size(), 1u);
  // Shape rewrites digits in the text as well, so "3 files" is expected as "9 files".
  EXPECT_EQ(Shape(plain_[0]), "9999/99/99 99:99:99 [backup] 9 files") << plain_[0];
  EXPECT_TRUE(lines_.empty());
}

// A backslash alone does not cause quoting, so the path case stays bare. Valid UTF-8 such as C3 A9
// also passes unchanged, while the lone FF byte is quoted and escaped.
TEST(Log, ValueQuoting) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"k=v", R"("k=v")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\data\\x", "C:\\data\\x"},
      {"tab\there", R"("tab\there")"},
      {"line\n", R"("line\n")"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", R"("bad\xff")"},
      {"<&>:/-_.,", "<&>:/-_.,"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in), c.want) << c.in;
}

TEST(Log, FormatLineWithFixedTime) {
  // A fixed zone makes the local offset and the millisecond truncation checkable.
  const char* old = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  // POSIX TZ offsets count westward, so -1:30 means 01:30 ahead of UTC and prints as +01:30.
  setenv("TZ", "ABC-1:30", 1);  // read alike by POSIX and the Windows C runtime
  tzset();
  std::string line =
      FormatLine(Time::FromUnix(1765760523, 987654321), Level::Warn, "m", {{"component", "c"}}, {{"a key", "v"}});
  std::string utc_line = FormatLine(Time::FromUnix(0), Level::Info, "m", {}, {});
  setenv("TZ", "UTC", 1);
  tzset();
  std::string zulu = FormatLine(Time::FromUnix(0, 5000000), Level::Info, "m", {}, {});
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // The zone is restored before the expectations, so a failing one cannot leave it changed for
  // later tests.
  tzset();
  // 1765760523 is 01:02:03 UTC, shown as 02:32:03 at +01:30. The 987654321 ns are cut to .987,
  // where rounding would give .988.
  EXPECT_EQ(line, "time=2025-12-15T02:32:03.987+01:30 level=WARN msg=m component=c \"a key\"=v");
  EXPECT_EQ(utc_line, "time=1970-01-01T01:30:00.000+01:30 level=INFO msg=m");
  EXPECT_EQ(zulu, "time=1970-01-01T00:00:00.005Z level=INFO msg=m");
}

}  // namespace
}  // namespace kb::log
