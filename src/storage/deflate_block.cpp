#include "storage/deflate_block.h"

#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <vector>

#include "storage/lease_pool.h"

namespace kb::storage {
namespace {

constexpr int kLevel = 6;              // the usual default: gzip -6
constexpr size_t kSyncMarkerSize = 5;  // at most one byte of block header and padding, then LEN and NLEN

// Compressors are costly to allocate and serve one call at a time: they are lent from a pool.
struct Compressor {
  libdeflate_compressor* c = libdeflate_alloc_compressor(kLevel);
  ~Compressor() { libdeflate_free_compressor(c); }
};

LeasePool<Compressor>& Compressors() {
  static auto* pool = new LeasePool<Compressor>([] {
    auto c = std::make_unique<Compressor>();
    return c->c ? std::move(c) : nullptr;
  });
  return *pool;
}

LeasePool<std::vector<uint8_t>>& ScratchBuffers() {
  static auto* pool = new LeasePool<std::vector<uint8_t>>([] { return std::make_unique<std::vector<uint8_t>>(); });
  return *pool;
}

// libdeflate always ends its stream with a final block. Walking the blocks
// with zlib, which stops at each block boundary, gives the bit where the final
// block starts (its flag is cleared) and the bit where it ends; an empty stored
// block after it brings the stream to a byte boundary, as a sync flush would.
Error OpenEnd(DeflatedBlock& b, size_t decompressed_size) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return Error::New("gzip: out of memory");
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, inflateEnd);
  auto lease = ScratchBuffers().Take();
  std::vector<uint8_t>& scratch = *lease;
  scratch.resize(decompressed_size + 1);
  zs.next_in = b.data.data();
  zs.avail_in = static_cast<uInt>(b.size);
  size_t header_bit = 0, end_bit = 0;
  for (;;) {
    zs.next_out = scratch.data();
    zs.avail_out = static_cast<uInt>(scratch.size());
    int ret = inflate(&zs, Z_BLOCK);
    if (ret != Z_OK) return Error::New("gzip: compressed block does not decode (" + std::to_string(ret) + ")");
    if (zs.data_type & 128) {
      size_t at = static_cast<size_t>(zs.next_in - b.data.data()) * 8 - (zs.data_type & 7);
      if (zs.data_type & 64) {
        end_bit = at;
        break;
      }
      header_bit = at;
    }
  }
  b.data[header_bit / 8] &= static_cast<uint8_t>(~(1u << (header_bit % 8)));
  b.size = (end_bit + 7) / 8;
  const size_t unused = b.size * 8 - end_bit;
  if (unused) b.data[b.size - 1] &= static_cast<uint8_t>((1u << (8 - unused)) - 1);
  // Header bits 000 (not final, stored), padding, LEN 0, NLEN 0xffff.
  if (unused < 3) b.data[b.size++] = 0;
  for (uint8_t v : {0x00, 0x00, 0xff, 0xff}) b.data[b.size++] = v;
  return Error();
}

}  // namespace

Error DeflateBlock(const uint8_t* in, size_t n, bool last, DeflatedBlock& out) {
  auto lease = Compressors().Take();
  if (!lease) return Error::New("gzip: out of memory");
  libdeflate_compressor* c = lease->c;
  const size_t bound = libdeflate_deflate_compress_bound(c, n) + kSyncMarkerSize;
  if (out.data.size() < bound) out.data.resize(bound);
  out.size = libdeflate_deflate_compress(c, in, n, out.data.data(), bound);
  if (out.size == 0) return Error::New("gzip: compressed block exceeds its bound");
  out.crc = libdeflate_crc32(0, in, n);
  return last ? Error() : OpenEnd(out, n);
}

}  // namespace kb::storage
