// What a backup records of a file besides its content, and how a restore puts
// it back. Each manifest entry carries what the platform that made it keeps:
//   "modTime"     every entry: the modification time, to the file system's precision;
//   "mode"        POSIX: the permission bits as four octal digits, "0640";
//   "attributes"  Windows: the names of the attributes set among readonly,
//                 hidden, system and archive, comma-separated in that order
//                 ("readonly,hidden"), or "normal" for none of them.
// "mode" and "attributes" are left out when empty (older manifests), and each
// is applied only on a platform that keeps it. Owners, access lists and other
// times are not recorded. Content (sha256) stays the only integrity check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/snapshot.h"
#include "core/os/fs.h"
#include "storage/file_io.h"
#include "storage/provider.h"

namespace kb::backup {

// "0640": four octal digits of `mode` & 07777.
std::string FormatMode(uint32_t mode);
// The bits of one to four octal digits; nullopt for anything else.
std::optional<uint32_t> ParseMode(std::string_view text);
// "readonly,hidden", or "normal" when none of the fs::FileAttribute bits is set.
std::string FormatAttributes(uint32_t attributes);
// The fs::FileAttribute bits named; names it does not know are skipped (a
// later version may record more). nullopt when the text names none it knows
// and is not "normal".
std::optional<uint32_t> ParseAttributes(std::string_view text);

// Sets the entry's mode and attributes from what the walk found.
void RecordFileMeta(const fs::FileInfo& info, SnapshotFile& f);

// The permission bits a restore gives the entry's file: the recorded ones
// without set-user-id, set-group-id and sticky; nullopt when none were recorded.
std::optional<uint32_t> RestoredMode(const SnapshotFile& f);

// Gives a restored file at `path` the modification time it was backed up
// with. Failure: "chtimes <path>: <reason>".
Error KeepModTime(const SnapshotFile& f, const std::string& path);

// Puts back, on the restored file at `path` whose bytes are in place, what the
// entry records: the modification time, then the permission bits (RestoredMode:
// a file never comes back more open than it was, nor with set-id bits), then
// the attributes, so that read-only comes last and cannot block the time. A
// step that fails is one warning ("<what> not kept for <source path>: <error>");
// the file stays restored.
std::vector<std::string> KeepFileMeta(const SnapshotFile& f, const std::string& path);
// KeepFileMeta in two halves: the time and the permission bits, which a
// restore sets on the staged copy before it moves into place (a rename keeps
// both), and the attributes, set once it is there.
std::vector<std::string> KeepTimeAndMode(const SnapshotFile& f, const std::string& path);
// The same on a copy still being written, through its open handle (once its
// content is complete).
std::vector<std::string> KeepTimeAndMode(const SnapshotFile& f, storage::ReplacementFile& out);
std::vector<std::string> KeepAttributes(const SnapshotFile& f, const std::string& path);

}  // namespace kb::backup
