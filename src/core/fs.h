// File helpers: whole-file reads, atomic replacement, temporary names.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kb::fs {

// The system temporary directory.
std::string TempDir();
// A new directory in `dir` (TempDir() when empty) named from `pattern`, whose
// "*" (or, without one, the end) takes a unique random part.
Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern);
// A new empty file, created exclusively, named like MkdirTemp.
Result<std::string> CreateTemp(const std::string& dir, std::string_view pattern);

Result<std::string> ReadFile(const std::string& path);
// Writes `data` under a temporary name beside `path`, flushes it and renames
// it over `path`, so readers never see a half-written file.
Error WriteFileAtomic(const std::string& path, std::string_view data);
bool Exists(const std::string& path);
// Removes a file or a whole tree; a missing path is not an error.
Error RemoveAll(const std::string& path);

}  // namespace kb::fs
