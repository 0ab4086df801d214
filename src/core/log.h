// Structured log records as text lines on standard output, and the plain
// progress line channel on standard error.
//
//   log::Info("kavrin-backup starting", "version", kVersion, "pid", pid);
//   log::L("config").Warn("config validation", "error", err);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace kb::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr {
  std::string key;
  std::string value;
};

// The text of an attribute value.
inline std::string ToText(const std::string& v) { return v; }
inline std::string ToText(std::string_view v) { return std::string(v); }
inline std::string ToText(const char* v) { return v; }
inline std::string ToText(const Error& e) { return e.Message(); }
inline std::string ToText(bool v) { return v ? "true" : "false"; }
std::string ToText(Duration d);
std::string ToText(double v);
template <class T>
requires std::is_integral_v<T> std::string ToText(T v) { return std::to_string(v); }

class Logger {
 public:
  Logger() = default;
  explicit Logger(std::vector<Attr> fixed) : fixed_(std::move(fixed)) {}

  template <class... A>
  void Debug(std::string_view msg, const A&... kv) const {
    Emit(Level::Debug, msg, kv...);
  }
  template <class... A>
  void Info(std::string_view msg, const A&... kv) const {
    Emit(Level::Info, msg, kv...);
  }
  template <class... A>
  void Warn(std::string_view msg, const A&... kv) const {
    Emit(Level::Warn, msg, kv...);
  }
  template <class... A>
  void Error(std::string_view msg, const A&... kv) const {
    Emit(Level::Error, msg, kv...);
  }

  template <class... A>
  void Emit(Level level, std::string_view msg, const A&... kv) const {
    static_assert(sizeof...(A) % 2 == 0, "attributes come in key/value pairs");
    if (level < MinLevel()) return;
    std::vector<Attr> attrs;
    attrs.reserve(sizeof...(A) / 2);
    Collect(attrs, kv...);
    Write(level, msg, attrs);
  }

  void Write(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;

 private:
  static void Collect(std::vector<Attr>&) {}
  template <class K, class V, class... Rest>
  static void Collect(std::vector<Attr>& out, const K& k, const V& v, const Rest&... rest) {
    out.push_back(Attr{std::string(k), ToText(v)});
    Collect(out, rest...);
  }
  static Level MinLevel();
  std::vector<Attr> fixed_;
};

// The process-wide default logger.
const Logger& Default();
// A logger that adds `component` to each record.
Logger L(std::string_view component);

template <class... A>
void Debug(std::string_view msg, const A&... kv) {
  Default().Debug(msg, kv...);
}
template <class... A>
void Info(std::string_view msg, const A&... kv) {
  Default().Info(msg, kv...);
}
template <class... A>
void Warn(std::string_view msg, const A&... kv) {
  Default().Warn(msg, kv...);
}
template <class... A>
void Error(std::string_view msg, const A&... kv) {
  Default().Error(msg, kv...);
}

// One record as a line (without the trailing line feed).
std::string FormatLine(const Time& t, Level level, std::string_view msg, const std::vector<Attr>& fixed,
                       const std::vector<Attr>& attrs);
// A value as written in a line: bare when a simple token, else quoted.
std::string FormatValue(std::string_view v);

// The lowest level written; INFO unless tests ask for DEBUG records.
void SetMinLevel(Level level);

// Redirects where lines go (tests); nullptr restores standard output / error.
void SetSink(std::function<void(std::string_view line)> sink);
void SetPlainSink(std::function<void(std::string_view line)> sink);

// "[backup] ..." progress lines on standard error with a local time stamp.
void Plain(std::string_view line);

}  // namespace kb::log
