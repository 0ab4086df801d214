// Wall-clock times as exchanged in JSON and logs, and duration texts.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kb {

// Seconds from 1970-01-01 to 0001-01-01, the "zero" time of stored records.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

struct Time {
  int64_t unix_sec = kZeroTimeUnix;
  int32_t nsec = 0;  // 0..999,999,999

  static Time Now();
  static Time FromUnix(int64_t sec, int32_t nsec = 0);
  static Time FromUnixNano(int64_t ns);
  bool IsZero() const { return unix_sec == kZeroTimeUnix && nsec == 0; }
  int64_t UnixNano() const { return unix_sec * 1000000000 + nsec; }
  auto operator<=>(const Time&) const = default;
};

using Duration = std::chrono::nanoseconds;

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped:
// 2026-12-15T01:02:03.5Z.
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 with an offset ("Z" or "+hh:mm"); the result is normalised to UTC.
Result<Time> ParseRFC3339(std::string_view text);
// An HTTP date in its preferred form, "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110).
Result<Time> ParseHTTPDate(std::string_view text);
// Local time with milliseconds and the local offset (log lines).
std::string FormatLocalRFC3339Millis(const Time& t);
// Local "2006/01/02 15:04:05" (plain progress lines).
std::string FormatLocalStamp(const Time& t);
// UTC in a caller-chosen layout of strftime fields.
std::string FormatUTC(const Time& t, const char* strftime_layout);

Time operator+(const Time& t, Duration d);
Duration operator-(const Time& a, const Time& b);

// Duration texts such as "30s", "1h30m", "1.5h", "250ms", "-2m".
Result<Duration> ParseDuration(std::string_view text);
// "1h30m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace kb
