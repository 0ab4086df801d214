/*
 * Turns the mode and attribute bits of a walked file into manifest text and, on restore, turns
 * that text back into bits and applies them. RecordFileMeta serves the backup; KeepFileMeta, or
 * its two halves, serves the restore. Both KeepTimeAndMode overloads run the same template and
 * differ only in the setters they pass. In these functions unreadable text or a failing setter
 * becomes a warning and the next step still runs, while KeepModTime returns its error.
 */
#include "backup/file_meta.h"

#include <array>
#include <utility>

#include "core/path.h"
#include "core/text/strings.h"

namespace kb::backup {
namespace {

// The order here is the order in which FormatAttributes writes the names, so moving a row changes
// the manifest text.
constexpr std::array<std::pair<uint32_t, std::string_view>, 4> kAttributeNames{{
    {fs::kAttrReadOnly, "readonly"},
    {fs::kAttrHidden, "hidden"},
    {fs::kAttrSystem, "system"},
    {fs::kAttrArchive, "archive"},
}};
constexpr std::string_view kNoAttributes = "normal";
// Set-user-id, set-group-id and sticky: never given back by a restore.
constexpr uint32_t kPermissionBits = 0777;

}  // namespace

// Fills the digits from the right, three bits at a time: 04755 yields 5, 5, 7, then 4, giving
// "4755".
std::string FormatMode(uint32_t mode) {
  std::string out(4, '0');
  mode &= 07777;
  for (int i = 3; i >= 0; --i, mode >>= 3) out[i] = static_cast<char>('0' + (mode & 7));
  return out;
}

std::optional<uint32_t> ParseMode(std::string_view text) {
  // Four digits at most keep the result within 07777, so the sum below cannot overflow.
  if (text.empty() || text.size() > 4) return std::nullopt;
  uint32_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<uint32_t>(c - '0');
  }
  return mode;
}

std::string FormatAttributes(uint32_t attributes) {
  std::string out;
  for (const auto& [bit, name] : kAttributeNames) {
    if (!(attributes & bit)) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out.empty() ? std::string(kNoAttributes) : out;
}

std::optional<uint32_t> ParseAttributes(std::string_view text) {
  if (str::TrimSpace(text) == kNoAttributes) return 0u;
  // Stays nullopt until a known name matches, which keeps "nothing readable" apart from the 0 that
  // "normal" gives.
  std::optional<uint32_t> out;
  for (const std::string& part : str::Split(text, ',')) {
    std::string name = str::ToLower(str::TrimSpace(part));
    for (const auto& [bit, known] : kAttributeNames)
      if (name == known) out = out.value_or(0) | bit;
  }
  return out;
}

// An absent value is recorded as empty text, whereas a mode of 0 is still recorded, as "0000".
void RecordFileMeta(const fs::FileInfo& info, SnapshotFile& f) {
  f.mode = info.mode ? FormatMode(*info.mode) : "";
  f.attributes = info.attributes ? FormatAttributes(*info.attributes) : "";
  f.changeTime = info.change_time;
}

std::optional<uint32_t> RestoredMode(const SnapshotFile& f) {
  if (f.mode.empty()) return std::nullopt;
  auto mode = ParseMode(f.mode);
  if (!mode) return std::nullopt;
  return *mode & kPermissionBits;
}

Error KeepModTime(const SnapshotFile& f, const std::string& path) {
  // A zero time means none was recorded: the file keeps the time it has, and that counts as
  // success.
  if (f.modTime.IsZero()) return Error();
  return fs::SetModTime(path, f.modTime);
}

namespace {

// "<what> not kept for <source path>: <why>"
void WarnNotKept(std::vector<std::string>& warnings, const SnapshotFile& f, std::string_view what,
                 const std::string& why) {
  warnings.push_back(std::string(what) + " not kept for " + f.sourcePath + ": " + why);
}

}  // namespace

// The time, then the permission bits, through the given setters.
template <class SetTime, class SetMode>
std::vector<std::string> TimeAndMode(const SnapshotFile& f, SetTime set_time, SetMode set_mode) {
  std::vector<std::string> warnings;
  if (!f.modTime.IsZero()) {
    if (Error err = set_time(f.modTime); !err.ok()) WarnNotKept(warnings, f, "modification time", err.Message());
  }
  if (!f.mode.empty()) {
    // The text is not empty here, so nullopt can only mean that ParseMode refused it.
    if (auto mode = RestoredMode(f)) {
      if (Error err = set_mode(*mode); !err.ok()) WarnNotKept(warnings, f, "mode", err.Message());
    } else {
      WarnNotKept(warnings, f, "mode", "unreadable mode " + str::Quote(f.mode));
    }
  }
  return warnings;
}

std::vector<std::string> KeepTimeAndMode(const SnapshotFile& f, const std::string& path) {
  return TimeAndMode(
      f, [&](Time t) { return fs::SetModTime(path, t); }, [&](uint32_t m) { return fs::SetMode(path, m); });
}

std::vector<std::string> KeepTimeAndMode(const SnapshotFile& f, storage::ReplacementFile& out) {
  return TimeAndMode(
      f, [&](Time t) { return out.SetModTime(t); }, [&](uint32_t m) { return out.SetMode(m); });
}

std::vector<std::string> KeepAttributes(const SnapshotFile& f, const std::string& path) {
  std::vector<std::string> warnings;
  // Nothing recorded means nothing to apply, so the file's attributes stay untouched and no
  // warning is given.
  if (f.attributes.empty()) return warnings;
  if (auto attrs = ParseAttributes(f.attributes)) {
    if (Error err = fs::SetAttributes(path, *attrs); !err.ok()) WarnNotKept(warnings, f, "attributes", err.Message());
  } else {
    WarnNotKept(warnings, f, "attributes", "unreadable attributes " + str::Quote(f.attributes));
  }
  return warnings;
}

std::vector<std::string> KeepFileMeta(const SnapshotFile& f, const std::string& path) {
  std::vector<std::string> warnings = KeepTimeAndMode(f, path);
  // The attributes are tried even when the time or the mode failed, and their warnings follow the
  // earlier ones.
  for (std::string& w : KeepAttributes(f, path)) warnings.push_back(std::move(w));
  return warnings;
}

}  // namespace kb::backup
