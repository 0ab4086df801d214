/*
 * Cleans, joins, splits and compares paths purely as text; nothing here asks the file system, so
 * links play no part. The rules type R supplies the separators, the length of the volume prefix
 * and the comparison of elements. Clean is the base: Join, Dir, Rel and Contains pass text through
 * it, and Rel's walk over elements needs its output, with one kind of separator and "." and ".."
 * resolved. Contains in turn judges the answer of Rel.
 */
#include "core/path.h"

#include "core/text/strings.h"

namespace kb::path {
namespace {

// Either slash matches either slash, and the prefix must cover whole elements: "\\.\UNCx" does not
// start with "\\.\UNC".
bool HasPrefixFold(std::string_view p, std::string_view prefix) {
  if (p.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = p[i], b = prefix[i];
    if (WindowsRules::IsSeparator(a) && WindowsRules::IsSeparator(b)) continue;
    if (!str::EqualFold(std::string_view(&a, 1), std::string_view(&b, 1))) return false;
  }
  // The prefix must end the path or be followed by a separator.
  return p.size() == prefix.size() || WindowsRules::IsSeparator(p[prefix.size()]);
}

// Finds the second separator at or after prefix_len, the one behind host and share. For
// "\\host\share\foo" and 2 that is index 12; with fewer separators the whole text is the volume.
size_t UncLen(std::string_view p, size_t prefix_len) {
  int count = 0;
  for (size_t i = prefix_len; i < p.size(); ++i) {
    if (WindowsRules::IsSeparator(p[i]) && ++count == 2) return i;
  }
  return p.size();
}

}  // namespace

size_t WindowsRules::VolumeNameLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.empty() || !IsSeparator(p[0])) return 0;
  // Tested before the general device prefixes, which would end the volume right after "UNC" and
  // leave host and share in the path. 8 counts the separator behind the prefix.
  if (HasPrefixFold(p, "\\\\.\\UNC")) return UncLen(p, 8);
  if (HasPrefixFold(p, "\\\\.") || HasPrefixFold(p, "\\\\?") || HasPrefixFold(p, "\\??")) {
    // substr(4) would throw on a text of three characters.
    if (p.size() == 3) return 3;
    std::string_view rest = p.substr(4);
    size_t i = 0;
    while (i < rest.size() && !IsSeparator(rest[i])) ++i;
    if (i == rest.size()) return p.size();
    return 4 + i;
  }
  if (p.size() >= 2 && IsSeparator(p[1])) return UncLen(p, 2);
  return 0;
}

bool WindowsRules::SameWord(std::string_view a, std::string_view b) { return str::EqualFold(a, b); }

template <class R>
std::string Flavor<R>::FromSlash(std::string_view p) {
  std::string out(p);
  if (R::kSeparator != '/')
    for (auto& c : out)
      if (c == '/') c = R::kSeparator;
  return out;
}

template <class R>
std::string Flavor<R>::ToSlash(std::string_view p) {
  std::string out(p);
  if (R::kSeparator != '/')
    for (auto& c : out)
      if (c == R::kSeparator) c = '/';
  return out;
}

// Copies element by element from p[r] into `out`. `dotdot` is the length of `out` that a later
// ".." may not remove: the root, or ".." elements already kept. In "c:abc\..\..\def" the first
// ".." removes "abc", the second finds nothing and is kept, giving "c:..\def".
template <class R>
std::string Flavor<R>::Clean(std::string_view original) {
  size_t vol_len = R::VolumeNameLen(original);
  std::string_view p = original.substr(vol_len);
  if (p.empty()) {
    // A bare UNC or "\\?\" volume is complete as it stands, whereas "c:" becomes "c:.", the
    // current folder of that drive.
    if (vol_len > 1 && R::IsSeparator(original[0]) && R::IsSeparator(original[1])) return FromSlash(original);
    return std::string(original) + ".";
  }
  const bool rooted = R::IsSeparator(p[0]);
  const size_t n = p.size();
  std::string out;
  out.reserve(n + 1);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += R::kSeparator;
    r = dotdot = 1;
  }
  while (r < n) {
    if (R::IsSeparator(p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || R::IsSeparator(p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || R::IsSeparator(p[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element together with the separator before it: "abc/def" becomes "abc".
        size_t w = out.size() - 1;
        while (w > dotdot && !R::IsSeparator(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += R::kSeparator;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += R::kSeparator;
      size_t start = r;
      while (r < n && !R::IsSeparator(p[r])) ++r;
      out += p.substr(start, r - start);
    }
  }
  if (out.empty()) out = ".";
  if constexpr (R::kSeparator == '\\') {
    // Cleaning must not turn a relative path into one with a volume: a
    // colon in the first element ("a/../c:" -> "c:") or a leading "\??\"
    // ("\a\..\??\c:" -> "\??\c:") would read as one. Text that cleaning
    // left as it was keeps its meaning and stays as it is.
    if (vol_len == 0 && std::string_view(out) != p.substr(0, out.size())) {
      // Only a colon in the first element can read as a volume. A rooted result has first_end 0,
      // so the colon test never holds for it.
      size_t first_end = 0;
      while (first_end < out.size() && !R::IsSeparator(out[first_end])) ++first_end;
      if (out.find(':') < first_end) {
        out.insert(0, ".\\");
      } else if (out.size() >= 3 && R::IsSeparator(out[0]) && out[1] == '?' && out[2] == '?') {
        out.insert(0, "\\.");
      }
    }
  }
  return FromSlash(std::string(original.substr(0, vol_len)) + out);
}

template <class R>
std::string Flavor<R>::Join(const std::vector<std::string_view>& elems) {
  std::string b;
  char last = 0;
  for (std::string_view e : elems) {
    // Nothing is put between "C:" and the next element: "C:" and "a" give "C:a", relative to the
    // drive's current folder, not "C:\a".
    if constexpr (R::kSeparator == '\\') {
      if (b.empty()) {
      } else if (R::IsSeparator(last)) {
        // Leading separators would make a UNC path out of plain elements.
        while (!e.empty() && R::IsSeparator(e[0])) e.remove_prefix(1);
        // "\" + "??" would read as a device path "\??\".
        if (b.size() == 1 && e.starts_with("??") && (e.size() == 2 || R::IsSeparator(e[2]))) b += ".\\";
      } else if (last == ':') {
      } else {
        b += '\\';
        // Noted even when `e` is empty, so "a", "", "b" gets one separator, not two.
        last = '\\';
      }
      if (!e.empty()) {
        b += e;
        last = e.back();
      }
    } else {
      if (e.empty()) continue;
      if (!b.empty()) b += '/';
      b += e;
    }
  }
  // Clean would turn the empty text into ".".
  if (b.empty()) return "";
  return Clean(b);
}

template <class R>
bool Flavor<R>::IsAbs(std::string_view p) {
  if constexpr (R::kSeparator == '/') {
    return !p.empty() && p[0] == '/';
  } else {
    size_t l = R::VolumeNameLen(p);
    if (l == 0) return false;
    // A volume that begins with two separators is absolute without a root behind it. A nonzero
    // volume length means at least two characters, so p[1] exists.
    if (R::IsSeparator(p[0]) && R::IsSeparator(p[1])) return true;
    p.remove_prefix(l);
    return !p.empty() && R::IsSeparator(p[0]);
  }
}

template <class R>
std::string Flavor<R>::Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && R::IsSeparator(p.back())) p.remove_suffix(1);
  p.remove_prefix(R::VolumeNameLen(p));
  size_t i = p.size();
  while (i > 0 && !R::IsSeparator(p[i - 1])) --i;
  p.remove_prefix(i);
  // Only a root or a bare volume is left with no name here; empty input has already returned ".".
  if (p.empty()) return std::string(1, R::kSeparator);
  return std::string(p);
}

template <class R>
std::string Flavor<R>::Dir(std::string_view p) {
  size_t vol = R::VolumeNameLen(p);
  size_t i = p.size();
  while (i > vol && !R::IsSeparator(p[i - 1])) --i;
  std::string dir = Clean(p.substr(vol, i - vol));
  // A bare "\\host\share" is its own folder, so no "." is appended; "c:" does become "c:.".
  if (dir == "." && vol > 2) return VolumeName(p);
  return VolumeName(p) + dir;
}

template <class R>
std::pair<std::string, std::string> Flavor<R>::Split(std::string_view p) {
  size_t vol = R::VolumeNameLen(p);
  size_t i = p.size();
  while (i > vol && !R::IsSeparator(p[i - 1])) --i;
  return {std::string(p.substr(0, i)), std::string(p.substr(i))};
}

template <class R>
std::string Flavor<R>::Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0 && !R::IsSeparator(p[i - 1]); --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

template <class R>
Result<std::string> Flavor<R>::Rel(std::string_view basepath, std::string_view targpath) {
  std::string base_vol = VolumeName(basepath);
  std::string targ_vol = VolumeName(targpath);
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (R::SameWord(targ, base)) return std::string(".");
  base = base.substr(base_vol.size());
  targ = targ.substr(targ_vol.size());
  // An empty base makes the target come back whole. A bare volume such as "\\host\share" counts as
  // its root instead, or it would not match a target below it.
  if (base == ".")
    base.clear();
  else if (base.empty() && R::VolumeNameLen(base_vol) > 2)
    base = std::string(1, R::kSeparator);
  const bool base_slashed = !base.empty() && base[0] == R::kSeparator;
  const bool targ_slashed = !targ.empty() && targ[0] == R::kSeparator;
  auto fail = [&] {
    return Fail("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  };
  if (base_slashed != targ_slashed || !R::SameWord(base_vol, targ_vol)) return fail();
  const size_t bl = base.size(), tl = targ.size();
  // b0 and t0 mark where the current elements start, bi and ti where they end. From "ab/cd" to
  // "ab/cde", "ab" matches and both starts move to 3; "cd" and "cde" differ, so the result is
  // "../cde".
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != R::kSeparator) ++bi;
    while (ti < tl && targ[ti] != R::kSeparator) ++ti;
    if (!R::SameWord(std::string_view(targ).substr(t0, ti - t0), std::string_view(base).substr(b0, bi - b0))) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // Climbing back out of ".." would need the name of a folder the text does not give.
  if (base.substr(b0, bi - b0) == "..") return fail();
  // One ".." for each base element left: "c/d" has one separator and gives "../..".
  if (b0 != bl) {
    size_t seps = 0;
    for (size_t i = b0; i < bl; ++i)
      if (base[i] == R::kSeparator) ++seps;
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) {
      out += R::kSeparator;
      out += "..";
    }
    if (t0 != tl) {
      out += R::kSeparator;
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

template <class R>
bool Flavor<R>::Contains(std::string_view root, std::string_view p) {
  auto rel = Rel(Clean(root), Clean(p));
  if (!rel) return false;
  const std::string& r = *rel;
  if (r == "..") return false;
  // The separator is required so that a name like "..foo" still counts as inside.
  if (r.size() >= 3 && r[0] == '.' && r[1] == '.' && R::IsSeparator(r[2])) return false;
  // Below "dst", the path "dst\c:\x" leaves "c:\x", which would be read as a place on another
  // volume.
  return !IsAbs(r) && R::VolumeNameLen(r) == 0;
}

// The header declares these two extern, so files that include it rely on the code generated here.
template struct Flavor<PosixRules>;
template struct Flavor<WindowsRules>;

}  // namespace kb::path
