/*
 * Builds log lines and delivers each to a sink function or, when none is set, to a standard
 * stream. Levelled records pass through FormatLine, which quotes where needed, and then Write
 * sends them to stream 1; Plain only prefixes a stamp and sends to stream 2. Both channels share
 * one mutex, held during delivery, so lines from different threads do not mix.
 */
#include "core/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/os/system.h"
#include "core/text/strings.h"

namespace kb::log {
namespace {

// Function-local statics are built at first use, so code that logs during static initialization
// finds them ready.
std::mutex& SinkMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> s;
  return s;
}
std::function<void(std::string_view)>& PlainSinkFn() {
  static std::function<void(std::string_view)> s;
  return s;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

bool NeedsQuoting(std::string_view v) {
  // An empty value becomes "", which keeps it visible after the equals sign.
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp = str::DecodeRune(v, i, len);
    // A length of 1 with U+FFFD marks an undecodable byte; a genuine U+FFFD takes three bytes and
    // stays bare. C1 controls, the no-break space and the line and paragraph separators force
    // quotes too.
    if ((cp == 0xFFFD && len == 1) || cp <= 0x9F || cp == 0xA0 || cp == 0x2028 || cp == 0x2029) return true;
    i += len;
  }
  return false;
}

}  // namespace

std::string ToText(Duration d) { return FormatDuration(d); }
std::string ToText(double v) { return str::FormatDouble(v); }

std::string FormatValue(std::string_view v) { return NeedsQuoting(v) ? str::Quote(v) : std::string(v); }

std::string FormatLine(const Time& t, Level level, std::string_view msg, const std::vector<Attr>& fixed,
                       const std::vector<Attr>& attrs) {
  std::string line = "time=" + FormatLocalRFC3339Millis(t) + " level=" + LevelName(level) + " msg=" + FormatValue(msg);
  // Fixed attributes come first, and a key present in both lists is written twice.
  for (const auto* list : {&fixed, &attrs}) {
    for (const auto& a : *list) {
      line += ' ';
      line += FormatValue(a.key);
      line += '=';
      line += FormatValue(a.value);
    }
  }
  return line;
}

namespace {
// INFO and above unless a test asks for more.
std::atomic<int> min_level{static_cast<int>(Level::Info)};
}  // namespace

Level Logger::MinLevel() { return static_cast<Level>(min_level.load(std::memory_order_relaxed)); }

void SetMinLevel(Level level) { min_level.store(static_cast<int>(level), std::memory_order_relaxed); }

void Logger::Write(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  std::string line = FormatLine(Time::Now(), level, msg, fixed_, attrs);
  // The line is already formatted, so the lock covers delivery only. The sink runs under this
  // non-recursive mutex and must not log or replace a sink itself.
  std::lock_guard lk(SinkMu());
  if (Sink()) {
    Sink()(line);
    return;
  }
  line += '\n';
  sys::WriteStd(1, line);
}

const Logger& Default() {
  // Never deleted, so the returned reference stays valid during static destruction.
  static const Logger* logger = new Logger();
  return *logger;
}

Logger L(std::string_view component) { return Logger({Attr{"component", std::string(component)}}); }

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(SinkMu());
  Sink() = std::move(sink);
}

void SetPlainSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(SinkMu());
  PlainSinkFn() = std::move(sink);
}

void Plain(std::string_view text) {
  std::string line = FormatLocalStamp(Time::Now()) + " " + std::string(text);
  std::lock_guard lk(SinkMu());
  if (PlainSinkFn()) {
    PlainSinkFn()(line);
    return;
  }
  line += '\n';
  sys::WriteStd(2, line);
}

}  // namespace kb::log
