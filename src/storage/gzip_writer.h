// The gzip writer behind ".gz" keys: one member per file, its blocks
// compressed on every core and joined in order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"
#include "storage/file_io.h"

namespace kb::storage {

// Uncompressed bytes per independently compressed block.
inline constexpr size_t kGzipBlockSize = 1 << 19;

// Writes everything `in` gives to `out` as one gzip member whose header
// carries `name` and `mtime` (seconds since 1970, 0 when unknown). `mtime` is
// asked once the first block is read: a small file is read whole by then.
// Fails with the first error of reading, compressing or writing.
Error WriteGzip(Reader& in, ReplacementFile& out, const std::string& name, const std::function<uint32_t()>& mtime);

}  // namespace kb::storage
