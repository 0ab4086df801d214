/*
 * Checks time and duration texts against tables of inputs and expected results, often in both
 * directions. ASSERT stands before each use of a parsed value or error, so a wrong outcome ends
 * the test instead of reading something that is not there. EXPECT lets the remaining cases run.
 */
#include "core/time.h"

#include <gtest/gtest.h>

namespace kb {
namespace {

// The table covers the edges of the calendar code: the default value in year 1, the moments just
// before 1970 where division must round down, the leap day of 2000, a year divisible by 400, and
// the last second with a four-digit year.
TEST(Time, FormatRFC3339Nano) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1765760523, 500000000), "2025-12-15T01:02:03.5Z"},
      {Time::FromUnix(1765760523, 1), "2025-12-15T01:02:03.000000001Z"},
      {Time::FromUnix(1765760523, 123456780), "2025-12-15T01:02:03.12345678Z"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z"},
      {Time::FromUnix(-1, 0), "1969-12-31T23:59:59Z"},
      {Time::FromUnixNano(-1), "1969-12-31T23:59:59.999999999Z"},
      {Time::FromUnix(253402300799), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
    // The expected text is parsed back, so the parser has to accept what the formatter writes and
    // lose no nanosecond.
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back) << c.want << ": " << back.error().Message();
    EXPECT_EQ(*back, c.t) << c.want;
  }
  // The zero time is the start of year 1, not of 1970.
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

// Signing dates and snapshot names: the broken-down UTC time, weekdays included.
TEST(Time, FormatUTC) {
  // Day 060 is 29 February, 31 + 29. Second -1 lies on day -1, whose weekday comes out as -1 + 4 =
  // 3, a Wednesday. 2099 is no leap year, so its last day is 365.
  struct Case {
    int64_t sec;
    const char* layout;
    std::string want;
  } cases[] = {
      {0, "%a, %d %b %Y %H:%M:%S GMT", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1709164800, "%Y%m%dT%H%M%SZ", "20240229T000000Z"},
      {1709164800, "%a %j", "Thu 060"},
      {-1, "%a %Y-%m-%d %H:%M:%S", "Wed 1969-12-31 23:59:59"},
      {4102444799, "%a %Y-%m-%d %H:%M:%S %j", "Thu 2099-12-31 23:59:59 365"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUTC(Time::FromUnix(c.sec, 0), c.layout), c.want) << c.sec;
}

// A positive offset is subtracted and a negative one added, so 20:32:03 at -04:30 lands on the
// next day and 23:30 at -01:00 in the next year. Lower-case "t" and "z" are accepted, and a tenth
// fraction digit is dropped.
TEST(Time, ParseNormalisesOffsets) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2025-12-15T03:02:03+02:00", "2025-12-15T01:02:03Z"},
      {"2025-12-14T20:32:03.25-04:30", "2025-12-15T01:02:03.25Z"},
      {"2025-12-15t01:02:03z", "2025-12-15T01:02:03Z"},
      {"2025-12-15T01:02:03.1234567891Z", "2025-12-15T01:02:03.123456789Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.want) << c.in;
  }
}

// The cases cover missing parts, values out of range, 29 February in a common year, a point
// without digits, offsets without a colon or minutes, and text after the end.
TEST(Time, ParseRejects) {
  const char* cases[] = {"",
                         "2025-12-15",
                         "2025-12-15T01:02:03",
                         "2025-12-15 01:02:03Z",
                         "2025-13-15T01:02:03Z",
                         "2025-02-29T01:02:03Z",
                         "2025-12-32T01:02:03Z",
                         "2025-12-15T24:00:00Z",
                         "2025-12-15T01:60:00Z",
                         "2025-12-15T01:02:03.Z",
                         "2025-12-15T01:02:03+0200",
                         "2025-12-15T01:02:03+02",
                         "2025-12-15T01:02:03Zjunk",
                         "2025-12-15T01:02:03+24:00",
                         "x025-12-15T01:02:03Z"};
  for (const char* c : cases) {
    auto t = ParseRFC3339(c);
    ASSERT_FALSE(t) << c;
    // Plain quotes around the input are enough here, because no case holds a character that Quote
    // would escape. A new case with one needs the escaped form.
    EXPECT_EQ(t.error().Message(), "parsing time " + std::string("\"") + c + "\" as RFC 3339: invalid format");
  }
}

// 10.9 s plus 0.2 s must carry into the seconds. Going back, the nanosecond parts differ by
// -800000000, which together with one full second leaves 200000000. The comparison looks at
// seconds before nanoseconds.
TEST(Time, Arithmetic) {
  Time t = Time::FromUnix(10, 900000000);
  Time later = t + Duration(200000000);
  EXPECT_EQ(later, Time::FromUnix(11, 100000000));
  EXPECT_EQ(later - t, Duration(200000000));
  EXPECT_EQ(t + Duration(-1000000000), Time::FromUnix(9, 900000000));
  EXPECT_LT(t, later);
}

// The two limits matter most: INT64_MIN has no positive counterpart, so its sign needs special
// handling when formatting and when parsing back.
TEST(Duration, Format) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {microseconds(1) + Duration(500), "1.5\xC2\xB5s"},
      {milliseconds(250), "250ms"},
      {seconds(1) + milliseconds(500), "1.5s"},
      {minutes(90), "1h30m0s"},
      {hours(2) + seconds(3), "2h0m3s"},
      {-minutes(2), "-2m0s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back) << c.want << ": " << back.error().Message();
    EXPECT_EQ(back->count(), c.d.count()) << c.want;
  }
}

// 3000 hours are 1.08e16 ns, more than a double can hold to the single nanosecond, so that case
// fails if whole numbers ever pass through floating point. The last two cases sit exactly on the
// int64 limits.
TEST(Duration, Parse) {
  using namespace std::chrono;
  struct Case {
    std::string in;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"30s", seconds(30)},
      {"1.5h", minutes(90)},
      {"-2m", -minutes(2)},
      {"+5ms", milliseconds(5)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + Duration(6)},
      {"3\xC2\xB5s", microseconds(3)},
      {"0.000000001s", Duration(1)},
      {"3000h0.000000001s", hours(3000) + Duration(1)},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.want.count()) << c.in;
  }
}

// Three messages are told apart: no number or too large, no unit, and unknown unit.
// 9223372036854775808ns is refused here although the same number with a minus sign is valid, and
// 3000000h is above the limit of 2562047 whole hours.
TEST(Duration, ParseErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace kb
