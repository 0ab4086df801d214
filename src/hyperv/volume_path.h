// Where a file of a snapshot lands on a restored volume. Source paths are
// absolute paths of the backed-up Windows computer (a drive letter, a share,
// a "\\?\" path or a path inside a shadow copy); on the new volume the
// backed-up drive's tree sits at the root, so C:\Windows becomes <root>\Windows.
// Restore as a VM, instant boot and its background sync all use this one mapping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kb::hyperv {

// The elements of a relative path ("/" and "\" both separate), with "." and
// ".." resolved. Refused: a path that climbs above its start ("path traversal
// blocked") and elements that Windows would read differently ("unsafe path
// element blocked"): ":" (an alternate data stream), < > " | ? *, and control
// characters.
Result<std::vector<std::string>> SafeElements(std::string_view rel);

// The source path below its volume: the shadow-copy device prefix, "\\?\",
// "\\.\", a drive, a share or a leading separator dropped, then SafeElements.
Result<std::vector<std::string>> VolumeRelativeElements(std::string_view source_path);

// The native path below `root` for `source_path`; always inside `root`.
Result<std::string> MapToVolume(const std::string& root, std::string_view source_path);

}  // namespace kb::hyperv
