// gzip (RFC 1952) for ".gz" keys: one member per file, written at level 6
// and read back with a bound on the expanded size.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "core/path.h"
#include "storage/file_io.h"
#include "storage/gzip_writer.h"
#include "storage/lease_pool.h"
#include "storage/local.h"

namespace kb::storage {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // deflate window, gzip wrapper
// Objects up to this size whose expansion fits kWholeOutputMax are expanded in
// one call; larger ones stream through zlib.
constexpr size_t kWholeInputMax = kCopyBufferSize;
constexpr size_t kWholeOutputMax = size_t{8} << 20;

// The header's MTIME: seconds since 1970 in 32 bits, 0 when not representable.
uint32_t HeaderTime(const Time& t) {
  return t.unix_sec > 0 && t.unix_sec <= int64_t{0xFFFFFFFF} ? static_cast<uint32_t>(t.unix_sec) : 0;
}

Error ZlibError(const z_stream& zs, int ret) {
  if (ret == Z_MEM_ERROR) return Error::New("gzip: out of memory");
  std::string msg = zs.msg ? zs.msg : "error " + std::to_string(ret);
  if (msg == "incorrect header check" || msg == "unknown compression method") {
    return Error::New("gzip: invalid header");
  }
  if (msg == "incorrect data check" || msg == "incorrect length check") return Error::New("gzip: invalid checksum");
  return Error::New("gzip: corrupt data: " + msg);
}

// Reads until `buf` holds the fixed 10-byte header, then checks its magic and
// method, so that non-gzip data is refused before anything is written.
Result<size_t> ReadHeader(Reader& in, char* buf) {
  size_t have = 0;
  while (have < 10) {
    auto n = in.Read(buf + have, kCopyBufferSize - have);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(have == 0 ? ErrEOF() : ErrUnexpectedEOF());
    have += *n;
  }
  auto b = reinterpret_cast<const unsigned char*>(buf);
  if (b[0] != 0x1f || b[1] != 0x8b || b[2] != Z_DEFLATED) return Fail("gzip: invalid header");
  return have;
}

// Inflates every member of the stream into `out`, `have` bytes of which are
// already in `ibuf`. More than `limit` expanded bytes is an error.
Error InflateAll(Reader& in, char* ibuf, size_t have, const ContentSink& out, int64_t limit) {
  z_stream zs{};
  if (int ret = inflateInit2(&zs, kGzipWindowBits); ret != Z_OK) return ZlibError(zs, ret);
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, inflateEnd);
  auto obuf = CopyBuffers().Take();
  if (!obuf) return Error::New("gzip: out of memory");
  zs.next_in = reinterpret_cast<Bytef*>(ibuf);
  zs.avail_in = static_cast<uInt>(have);
  int64_t total = 0;
  bool member_ended = false;
  for (;;) {
    if (zs.avail_in == 0) {
      auto n = in.Read(ibuf, kCopyBufferSize);
      if (!n) return n.error();
      if (*n == 0) return member_ended ? Error() : ErrUnexpectedEOF();
      zs.next_in = reinterpret_cast<Bytef*>(ibuf);
      zs.avail_in = static_cast<uInt>(*n);
    }
    if (member_ended) {  // more data: it must be another member
      inflateReset(&zs);
      member_ended = false;
    }
    zs.next_out = reinterpret_cast<Bytef*>(obuf->data());
    zs.avail_out = static_cast<uInt>(kCopyBufferSize);
    int ret = inflate(&zs, Z_NO_FLUSH);
    if (ret != Z_OK && ret != Z_STREAM_END && !(ret == Z_BUF_ERROR && zs.avail_in == 0)) {
      return ZlibError(zs, ret);
    }
    size_t produced = kCopyBufferSize - zs.avail_out;
    total += static_cast<int64_t>(produced);
    if (total > limit) {
      return Error::New("decompressed size exceeds the limit of " + std::to_string(limit) + " bytes");
    }
    if (produced) {
      if (auto e = out(obuf->data(), produced); !e.ok()) return e;
    }
    if (ret == Z_STREAM_END) member_ended = true;
  }
}

// The whole object is in `buf`: a single member whose trailer gives its size
// is expanded in one call. False when the object needs the streaming reader,
// which also gives the precise error for damaged data.
bool InflateWhole(const char* buf, size_t n, const ContentSink& out, int64_t limit, Error& err) {
  if (n < 18) return false;
  auto b = reinterpret_cast<const unsigned char*>(buf);
  const size_t size = b[n - 4] | b[n - 3] << 8 | b[n - 2] << 16 | size_t{b[n - 1]} << 24;
  if (size > kWholeOutputMax || static_cast<int64_t>(size) > limit) return false;
  struct Inflater {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<char> obuf;
    ~Inflater() { libdeflate_free_decompressor(d); }
  };
  static auto* pool = new LeasePool<Inflater>([] {
    auto i = std::make_unique<Inflater>();
    return i->d ? std::move(i) : nullptr;
  });
  auto lease = pool->Take();
  if (!lease) return false;
  std::vector<char>& obuf = lease->obuf;
  obuf.resize(std::max<size_t>(size, 1));
  size_t in_used = 0, produced = 0;
  if (libdeflate_gzip_decompress_ex(lease->d, buf, n, obuf.data(), size, &in_used, &produced) != LIBDEFLATE_SUCCESS ||
      in_used != n || produced != size) {
    return false;
  }
  err = out(obuf.data(), size);
  return true;
}

}  // namespace

Error CompressFileContext(const Context& ctx, const std::string& src, const std::string& dst, UploadedContent* content,
                          bool unpublished) {
  auto in = OpenCopySource(src);
  if (!in) return in.error();
  auto out = CreateCopyDestination(dst, unpublished);
  if (!out) return out.error();

  HashingReader hashing(*in->file);
  ContextReader reader(ctx, content ? static_cast<Reader&>(hashing) : *in->file);
  // The time is the source's as it stood once read (a small file is read whole by then).
  auto mtime = [&]() -> uint32_t {
    auto state = in->file->State();
    return state ? HeaderTime(state->mod_time) : 0;
  };
  Error copy_err = WriteGzip(reader, **out, path::Native::Base(src), mtime);
  Error out_close = (*out)->Close();
  Error in_close = in->file->Close();
  for (const Error& e : {copy_err, out_close, in_close}) {
    if (!e.ok()) return Error::Wrap("failed to compress file", e);
  }
  if (auto e = (*out)->Commit(); !e.ok()) return Error::Wrap("failed to compress file", e);
  if (content) {
    *content = hashing.Finish();
    if (const fs::FileInfo* end = in->file->AtEnd()) content->source = *end;
  }
  return Error();
}

Error DecompressTo(const Context& ctx, const std::string& src, const ContentSink& sink, int64_t limit) {
  auto in = InputFile::Open(src);
  if (!in) return Error::Wrap("failed to open source file", in.error());
  ContextReader reader(ctx, **in);
  auto buf = CopyBuffers().Take();
  if (!buf) return Error::New("failed to decompress file: out of memory");
  char* ibuf = buf->data();
  auto have = ReadHeader(reader, ibuf);
  if (!have) return Error::Wrap("failed to create gzip reader", have.error());

  // Fill the buffer: a small object is then whole in memory.
  while (*have < kWholeInputMax) {
    auto n = reader.Read(ibuf + *have, kWholeInputMax - *have);
    if (!n) return Error::Wrap("failed to decompress file", n.error());
    if (*n == 0) break;
    *have += *n;
  }
  Error copy_err;
  if (*have == kWholeInputMax || !InflateWhole(ibuf, *have, sink, limit, copy_err)) {
    copy_err = InflateAll(reader, ibuf, *have, sink, limit);
  }
  Error in_close = (*in)->Close();
  for (const Error& e : {copy_err, in_close}) {
    if (!e.ok()) return Error::Wrap("failed to decompress file", e);
  }
  return Error();
}

Error DecompressFile(const Context& ctx, const std::string& src, const std::string& dst, int64_t limit) {
  // The destination is made only once the source is known to be gzip data.
  std::unique_ptr<ReplacementFile> out;
  Error out_err;
  auto sink = [&](const char* data, size_t n) -> Error {
    if (!out) {
      auto made = CreateCopyDestination(dst);
      if (!made) return out_err = made.error();
      out = std::move(*made);
    }
    return out->Write(data, n);
  };
  Error err = DecompressTo(ctx, src, sink, limit);
  if (!out_err.ok()) return out_err;
  if (err.ok() && !out) {  // nothing came out: an empty file
    auto made = CreateCopyDestination(dst);
    if (!made) return made.error();
    out = std::move(*made);
  }
  if (!err.ok()) return err;
  if (auto e = out->Close(); !e.ok()) return Error::Wrap("failed to decompress file", e);
  if (auto e = out->Commit(); !e.ok()) return Error::Wrap("failed to decompress file", e);
  return Error();
}

}  // namespace kb::storage
