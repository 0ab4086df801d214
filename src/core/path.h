// Path flavours: pure functions over path text with Windows or POSIX rules.
// `path::Native` is the flavour of the platform being built; the other flavour
// stays available so Windows rules are testable everywhere.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "native_path.h"

namespace kb::path {

struct PosixRules {
  static constexpr char kSeparator = '/';
  static bool IsSeparator(char c) { return c == '/'; }
  static size_t VolumeNameLen(std::string_view) { return 0; }
  static bool SameWord(std::string_view a, std::string_view b) { return a == b; }
};

struct WindowsRules {
  static constexpr char kSeparator = '\\';
  static bool IsSeparator(char c) { return c == '\\' || c == '/'; }
  // "C:", "\\server\share", "\\?\GLOBALROOT", "\\.\UNC\server\share".
  static size_t VolumeNameLen(std::string_view p);
  static bool SameWord(std::string_view a, std::string_view b);
};

template <class R>
struct Flavor {
  static constexpr char kSeparator = R::kSeparator;
  static bool IsSeparator(char c) { return R::IsSeparator(c); }

  // Shortest equivalent path: "." and ".." elements and repeated separators resolved.
  static std::string Clean(std::string_view p);
  // Non-empty elements joined by the separator, then cleaned; "" when all are empty.
  static std::string Join(const std::vector<std::string_view>& elems);
  template <class... S>
  static std::string Join(const S&... elems) {
    return Join(std::vector<std::string_view>{std::string_view(elems)...});
  }
  static bool IsAbs(std::string_view p);
  // The leading volume ("C:", "\\host\share"), with the flavour's separators.
  static std::string VolumeName(std::string_view p) { return FromSlash(p.substr(0, R::VolumeNameLen(p))); }
  static std::string Base(std::string_view p);
  static std::string Dir(std::string_view p);
  // Splits after the last separator: dir keeps its trailing separator.
  static std::pair<std::string, std::string> Split(std::string_view p);
  static std::string Ext(std::string_view p);
  // `target` relative to `base`; an error when it cannot be expressed.
  static Result<std::string> Rel(std::string_view base, std::string_view target);
  // Replaces "/" with the separator, and back.
  static std::string FromSlash(std::string_view p);
  static std::string ToSlash(std::string_view p);
  // True when `p` is lexically inside `root` (or equal to it), after cleaning both.
  static bool Contains(std::string_view root, std::string_view p);
};

using Posix = Flavor<PosixRules>;
using Windows = Flavor<WindowsRules>;
using Native = Flavor<NativeRules>;  // the running platform's rules (native_path.h)

extern template struct Flavor<PosixRules>;
extern template struct Flavor<WindowsRules>;

}  // namespace kb::path
