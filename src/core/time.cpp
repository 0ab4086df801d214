/*
 * Turns points in time into text and back, and does the same for durations. DaysFromCivil and
 * CivilFromDays do the calendar arithmetic in the two directions. The formatters split seconds
 * into days and a remainder with FloorDiv, which keeps the remainder from going negative before
 * 1970. The parsers check the whole shape of a text before they build a value, and times are built
 * through FromUnix, which brings the nanoseconds into range.
 */
#include "core/time.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/os/system.h"
#include "core/text/strings.h"

namespace kb {
namespace {

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days, after which the calendar repeats. Taking off 399 makes the
  // division round down for negative years: -1 falls in era -1 with `yoe` 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year with 1 March as 0. Five months from March have 153 days, hence the 153 and 5:
  // for 1 May the month index is 2, and (306 + 2) / 5 gives 61, which is 31 + 30.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. Day 1460 of an era is the leap day ending year
  // 3: 1460 - 1 gives 3, where 1460 / 365 alone would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index from March as 0; 10 and 11 are January and February, for which the year goes up by
  // one again at the end.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Plain division rounds toward zero. This rounds down, so -1 second falls on day -1 with remainder
// 86399.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// `sec` is UTC, and the offset is added before the split so that the date can change with it.
// `max_frac` may be at most 9.
std::string FormatCivil(int64_t sec, int32_t nsec, int max_frac, bool trim, int offset_sec) {
  int64_t local = sec + offset_sec;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), mo, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  std::string out = buf;
  if (max_frac > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", nsec);
    // Cuts digits rather than rounding: 999999999 with `max_frac` 3 gives "999". Rounding up would
    // have to carry into the seconds already written.
    std::string f(frac, static_cast<size_t>(max_frac));
    if (trim)
      while (!f.empty() && f.back() == '0') f.pop_back();
    if (!f.empty()) out += "." + f;
  }
  if (offset_sec == 0 && trim) {
    out += 'Z';
  } else {
    int off = offset_sec;
    // The sign is taken before `off` is made positive, so that -16200 prints as "-04:30" and the
    // divisions see no negative numbers.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    if (off == 0) {
      out += 'Z';
    } else {
      std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
      out += buf;
    }
  }
  return out;
}

int LocalOffset(int64_t sec) { return sys::LocalUtcOffset(sec); }

}  // namespace

Time Time::Now() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return FromUnixNano(ns);
}

// `nsec` may lie outside its range or be negative; whole seconds are carried over. (10, -1)
// becomes 9 seconds and 999999999 nanoseconds.
Time Time::FromUnix(int64_t sec, int32_t nsec) {
  Time t;
  t.unix_sec = sec + FloorDiv(nsec, 1000000000);
  t.nsec = static_cast<int32_t>(nsec - FloorDiv(nsec, 1000000000) * 1000000000);
  return t;
}

Time Time::FromUnixNano(int64_t ns) {
  return FromUnix(FloorDiv(ns, 1000000000), static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000));
}

// Both nanosecond parts are below one billion, so their sum fits in an int32_t, and FromUnix
// carries the extra second.
Time operator+(const Time& t, Duration d) {
  int64_t ns = d.count();
  return Time::FromUnix(t.unix_sec + FloorDiv(ns, 1000000000),
                        t.nsec + static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000));
}

// The nanosecond part may be negative here and simply lowers the total. A Duration spans about 292
// years either way.
Duration operator-(const Time& a, const Time& b) {
  return Duration((a.unix_sec - b.unix_sec) * 1000000000 + (a.nsec - b.nsec));
}

std::string FormatRFC3339Nano(const Time& t) { return FormatCivil(t.unix_sec, t.nsec, 9, true, 0); }

std::string FormatLocalRFC3339Millis(const Time& t) {
  // The offset is looked up for the moment being printed, not for the present one.
  int off = LocalOffset(t.unix_sec);
  std::string s = FormatCivil(t.unix_sec, t.nsec, 3, false, off);
  return s;
}

std::string FormatLocalStamp(const Time& t) {
  std::string s = FormatCivil(t.unix_sec, 0, 0, false, LocalOffset(t.unix_sec));
  // "YYYY-MM-DDTHH:MM:SS..." -> "YYYY/MM/DD HH:MM:SS"
  std::string out = s.substr(0, 19);
  // Fixed positions, which rely on a four-digit year.
  out[4] = '/';
  out[7] = '/';
  out[10] = ' ';
  return out;
}

std::string FormatUTC(const Time& t, const char* layout) {
  // The broken-down UTC time, computed here rather than by the C library.
  int64_t days = FloorDiv(t.unix_sec, 86400);
  int64_t rem = t.unix_sec - days * 86400;
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  struct tm gt {};
  // struct tm counts years from 1900 and months from 0.
  gt.tm_year = static_cast<int>(y - 1900);
  gt.tm_mon = static_cast<int>(mo) - 1;
  gt.tm_mday = static_cast<int>(d);
  gt.tm_hour = static_cast<int>(rem / 3600);
  gt.tm_min = static_cast<int>(rem / 60 % 60);
  gt.tm_sec = static_cast<int>(rem % 60);
  // FloorDiv keeps the weekday within 0 to 6 before 1970 too: day -5 gives -1 + 7 = 6, a Saturday.
  gt.tm_wday = static_cast<int>(days + 4 - FloorDiv(days + 4, 7) * 7);  // 1970-01-01 was a Thursday
  gt.tm_yday = static_cast<int>(days - DaysFromCivil(y, 1, 1));
  char buf[128];
  // strftime returns 0 when the text does not fit the buffer, and the result is then empty.
  size_t n = std::strftime(buf, sizeof buf, layout, &gt);
  return std::string(buf, n);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time " + str::Quote(s) + " as RFC 3339: invalid format"); };
  // Reads exactly `n` digits within bounds; a sign or blank fails.
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The size test stands before the direct reads such as s[4], which depend on it. Twenty
  // characters is the shortest valid form, ending in "Z".
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days for February, so the leap year is checked separately.
  if (d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // `scale` reaches 0 after nine digits; later ones must still be digits but add nothing.
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Local time minus its offset is UTC: 03:02:03+02:00 becomes 01:02:03.
  int64_t sec =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  return Time::FromUnix(sec, nsec);
}

// Each round of the loop reads one number with its unit and adds it to `total`. The sign is
// applied last, since the magnitude of INT64_MIN, 2^63, fits only an unsigned value.
Result<Duration> ParseDuration(std::string_view text) {
  // Whole numbers in unsigned 64-bit arithmetic, so every nanosecond up to the
  // int64 limits is exact; only a fraction goes through a double.
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  std::string_view s = text;
  auto bad = [&] { return Fail("time: invalid duration " + str::Quote(text)); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return bad();
    size_t i = 0;
    uint64_t v = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      // Tested before multiplying, so that v * 10 plus a digit cannot wrap around.
      if (v > kLimit / 10) return bad();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return bad();
    }
    bool pre = i > 0, post = false;
    uint64_t f = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      bool overflow = false;
      for (; i < s.size() && digit(s[i]); ++i) {
        post = true;
        // Surplus digits are still consumed, otherwise they would be taken for the unit.
        if (overflow) continue;
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (f > (kLimit - 1) / 10 || y > kLimit) {
          overflow = true;  // further digits add no precision
          continue;
        }
        f = y;
        scale *= 10;
      }
    }
    if (!pre && !post) return bad();
    // The unit runs up to the next digit or point, so "1h30m" splits after "h", and a stray blank
    // shows up in the error as part of the unit.
    size_t u = i;
    while (u < s.size() && !digit(s[u]) && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    // Microseconds may be spelled with "u", the micro sign or the Greek letter mu.
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000;
    else if (unit == "m")
      mult = 60000000000;
    else if (unit == "h")
      mult = 3600000000000;
    else if (unit.empty())
      return Fail("time: missing unit in duration " + str::Quote(text));
    else
      return Fail("time: unknown unit " + str::Quote(unit) + " in duration " + str::Quote(text));
    // Dividing the limit avoids a product that wraps: for "h" the largest whole number is 2562047.
    if (v > kLimit / mult) return bad();
    v *= mult;
    if (f > 0) {
      // For "1.5h", `f` is 5 and `scale` 10, which adds 1800000000000 ns, or 30 minutes. Parts of
      // a nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kLimit) return bad();
    }
    total += v;
    if (total > kLimit) return bad();
    s.remove_prefix(u);
  }
  // Unsigned wraparound turns a total of 2^63 into INT64_MIN; a positive result must stay one
  // below that.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return bad();
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // INT64_MIN cannot be negated directly, so one is added first and given back afterwards: -5 goes
  // to 4, then 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // With three digits, 1500 gives "1" and "500", hence "1.5".
  auto frac = [](uint64_t v, int digits) {
    // v has `digits` fractional digits; drop trailing zeros.
    std::string whole = std::to_string(v / static_cast<uint64_t>(std::pow(10, digits)));
    uint64_t f = v % static_cast<uint64_t>(std::pow(10, digits));
    if (f == 0) return whole;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llu", digits, static_cast<unsigned long long>(f));
    std::string fs = buf;
    while (!fs.empty() && fs.back() == '0') fs.pop_back();
    return whole + "." + fs;
  };
  std::string out;
  if (u < 1000)
    out = std::to_string(u) + "ns";
  else if (u < 1000000)
    out = frac(u, 3) + "\xC2\xB5s";
  else if (u < 1000000000)
    out = frac(u, 6) + "ms";
  else {
    uint64_t h = u / 3600000000000ULL;
    uint64_t rest = u % 3600000000000ULL;
    uint64_t m = rest / 60000000000ULL;
    uint64_t s = rest % 60000000000ULL;
    // Minutes are written whenever hours are, even as zero, so the result reads "2h0m3s".
    if (h) out += std::to_string(h) + "h";
    if (h || m) out += std::to_string(m) + "m";
    out += frac(s, 9) + "s";
  }
  return neg ? "-" + out : out;
}

Result<Time> ParseHTTPDate(std::string_view text) {
  std::string v(text);
  char mon[4] = {};
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  // Six values are stored; the weekday is read over and not counted. `mon` has room for the three
  // letters and the terminator.
  if (std::sscanf(v.c_str(), "%*3s, %d %3s %d %d:%d:%d GMT", &d, mon, &y, &hh, &mm, &ss) != 6 || d < 1 || d > 31)
    return Fail("invalid HTTP date " + str::Quote(v));
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Month names must match in case; an unknown one falls through to the error below.
  for (unsigned m = 0; m < 12; ++m) {
    if (std::string_view(mon) == kMonths[m])
      return Time::FromUnix(DaysFromCivil(y, m + 1, static_cast<unsigned>(d)) * 86400 + hh * 3600 + mm * 60 + ss);
  }
  return Fail("invalid HTTP date " + str::Quote(v));
}

}  // namespace kb
