/*
 * Turns a source path of a Windows computer into a path below a chosen root.
 * VolumeRelativeElements strips what names the volume, SafeElements splits the rest and resolves
 * or refuses its elements, and MapToVolume joins them to the root and checks containment. A
 * refusal in one stage ends the mapping, so its error comes back instead of a path.
 */
#include "hyperv/volume_path.h"

#include "core/path.h"
#include "core/text/strings.h"

namespace kb::hyperv {
namespace {

// The bytes are compared as unsigned: a UTF-8 byte such as 0xE2 would be negative in a signed char
// and count as a control character.
bool UnsafeElement(std::string_view e) {
  for (unsigned char c : e)
    if (c < 0x20 || c == 0x7F || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
      return true;
  return false;
}

// Drops `prefix` (any letter case) and one separator after it.
bool DropPrefix(std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size() || !str::EqualFold(std::string_view(s).substr(0, prefix.size()), prefix)) return false;
  s.erase(0, prefix.size());
  return true;
}

// Drops the next `n` elements of a "\"-separated path.
void DropElements(std::string& s, int n) {
  for (int i = 0; i < n; ++i) {
    size_t sep = s.find('\\');
    // With no separator left the whole rest goes, so a bare share maps to the root itself.
    s.erase(0, sep == std::string::npos ? s.size() : sep + 1);
  }
}

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

Result<std::vector<std::string>> SafeElements(std::string_view rel) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&]() -> Error {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      // For "a\..\..\x" the first ".." removes "a" and the second finds nothing left, which is the
      // climb above the start.
      if (out.empty()) return Error::New("path traversal blocked");
      out.pop_back();
    } else if (UnsafeElement(cur)) {
      return Error::New("unsafe path element blocked");
    } else {
      out.push_back(cur);
    }
    cur.clear();
    return Error();
  };
  for (char c : rel) {
    if (c == '/' || c == '\\') {
      if (auto e = flush(); !e.ok()) return Fail(e);
    } else {
      cur += c;
    }
  }
  // The last element has no separator after it; a trailing separator leaves it empty, and it is
  // skipped.
  if (auto e = flush(); !e.ok()) return Fail(e);
  return out;
}

Result<std::vector<std::string>> VolumeRelativeElements(std::string_view source_path) {
  std::string s = str::ReplaceAll(source_path, "/", "\\");
  // Longer prefixes come first: "\\?\" would also match these paths and leave GLOBALROOT or UNC
  // behind as an element.
  if (DropPrefix(s, "\\\\?\\GLOBALROOT\\Device\\")) {
    DropElements(s, 1);  // HarddiskVolumeShadowCopyN (or another device)
  } else if (DropPrefix(s, "\\\\?\\UNC\\") || DropPrefix(s, "\\\\.\\UNC\\")) {
    DropElements(s, 2);  // server\share
  } else if (DropPrefix(s, "\\\\?\\") || DropPrefix(s, "\\\\.\\") || DropPrefix(s, "\\??\\")) {
  } else if (s.starts_with("\\\\")) {
    s.erase(0, 2);
    DropElements(s, 2);  // server\share
  }
  if (s.size() >= 2 && IsDriveLetter(s[0]) && s[1] == ':') s.erase(0, 2);
  return SafeElements(s);
}

Result<std::string> MapToVolume(const std::string& root, std::string_view source_path) {
  auto elems = VolumeRelativeElements(source_path);
  if (!elems) return Fail(elems.error());
  std::vector<std::string_view> parts{root};
  for (const auto& e : *elems) parts.push_back(e);
  std::string target = path::Native::Join(parts);
  if (!path::Native::Contains(root, target)) return Fail("path traversal blocked");
  return target;
}

}  // namespace kb::hyperv
