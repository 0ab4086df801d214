// Raw deflate of independent blocks that join into one stream: each block is
// compressed on its own (so blocks can be compressed side by side), and every
// block but the last ends on a byte boundary without the final-block flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.h"

namespace kb::storage {

// One compressed block and the CRC-32 of its uncompressed bytes.
struct DeflatedBlock {
  std::vector<uint8_t> data;
  size_t size = 0;  // bytes of `data` in use
  uint32_t crc = 0;
};

// Compresses `n` bytes at `in` into `out` (its buffer is reused between calls).
// With `last` false the block is left open for the next one to follow.
Error DeflateBlock(const uint8_t* in, size_t n, bool last, DeflatedBlock& out);

}  // namespace kb::storage
