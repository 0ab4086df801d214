// gzip (RFC 1952) for ".gz" keys: one member per file, written at zlib's
// level 6 and read back with a bound on the expanded size.
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/path.h"
#include "storage/file_io.h"
#include "storage/local.h"

namespace kb::storage {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // deflate window, gzip wrapper
constexpr int kLevel = 6;                 // the usual default: gzip -6
constexpr int kOsUnknown = 255;

// The header's MTIME: seconds since 1970 in 32 bits, 0 when not representable.
uLong headerTime(std::filesystem::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  return sec > 0 && sec <= int64_t{0xFFFFFFFF} ? static_cast<uLong>(sec) : 0;
}

Error zlibError(const z_stream& zs, int ret) {
  if (ret == Z_MEM_ERROR) return Error::New("gzip: out of memory");
  std::string msg = zs.msg ? zs.msg : "error " + std::to_string(ret);
  if (msg == "incorrect header check" || msg == "unknown compression method") {
    return Error::New("gzip: invalid header");
  }
  if (msg == "incorrect data check" || msg == "incorrect length check") return Error::New("gzip: invalid checksum");
  return Error::New("gzip: corrupt data: " + msg);
}

// Deflates everything `in` gives into `out`. `copy_err` is set for failures
// while data flows, `finish_err` for those while the stream is ended.
struct DeflateOutcome {
  Error copy_err, finish_err;
};

DeflateOutcome deflateAll(Reader& in, ReplacementFile& out, const std::string& name, uLong mtime) {
  z_stream zs{};
  if (int ret = deflateInit2(&zs, kLevel, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY); ret != Z_OK) {
    return {zlibError(zs, ret), Error()};
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, deflateEnd);
  gz_header header{};
  header.time = mtime;
  header.os = kOsUnknown;
  header.name = reinterpret_cast<Bytef*>(const_cast<char*>(name.c_str()));
  deflateSetHeader(&zs, &header);

  std::unique_ptr<char[]> ibuf(new char[kCopyBufferSize]);
  std::unique_ptr<char[]> obuf(new char[kCopyBufferSize]);
  for (;;) {
    auto n = in.Read(ibuf.get(), kCopyBufferSize);
    if (!n) return {n.error(), Error()};
    const int flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(ibuf.get());
    zs.avail_in = static_cast<uInt>(*n);
    int ret;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(obuf.get());
      zs.avail_out = static_cast<uInt>(kCopyBufferSize);
      ret = deflate(&zs, flush);
      if (ret == Z_STREAM_ERROR) return {zlibError(zs, ret), Error()};
      size_t have = kCopyBufferSize - zs.avail_out;
      if (Error e = have ? out.Write(obuf.get(), have) : Error()) {
        return flush == Z_FINISH ? DeflateOutcome{Error(), e} : DeflateOutcome{e, Error()};
      }
    } while (zs.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
    if (flush == Z_FINISH) return {};
  }
}

// Reads until `buf` holds the fixed 10-byte header, then checks its magic and
// method, so that non-gzip data is refused before anything is written.
Result<size_t> readHeader(Reader& in, char* buf) {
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
Error inflateAll(Reader& in, char* ibuf, size_t have, ReplacementFile& out, int64_t limit) {
  z_stream zs{};
  if (int ret = inflateInit2(&zs, kGzipWindowBits); ret != Z_OK) return zlibError(zs, ret);
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, inflateEnd);
  std::unique_ptr<char[]> obuf(new char[kCopyBufferSize]);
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
    zs.next_out = reinterpret_cast<Bytef*>(obuf.get());
    zs.avail_out = static_cast<uInt>(kCopyBufferSize);
    int ret = inflate(&zs, Z_NO_FLUSH);
    if (ret != Z_OK && ret != Z_STREAM_END && !(ret == Z_BUF_ERROR && zs.avail_in == 0)) {
      return zlibError(zs, ret);
    }
    size_t produced = kCopyBufferSize - zs.avail_out;
    total += static_cast<int64_t>(produced);
    if (total > limit) {
      return Error::New("decompressed size exceeds the limit of " + std::to_string(limit) + " bytes");
    }
    if (produced) {
      if (auto e = out.Write(obuf.get(), produced)) return e;
    }
    if (ret == Z_STREAM_END) member_ended = true;
  }
}

}  // namespace

Error compressFileContext(const Context& ctx, const std::string& src, const std::string& dst) {
  auto in = OpenCopySource(src);
  if (!in) return in.error();
  auto out = CreateCopyDestination(dst);
  if (!out) return out.error();

  contextReader reader(ctx, *in->file);
  auto [copy_err, finish_err] = deflateAll(reader, **out, path::Native::Base(src), headerTime(in->mod_time));
  Error out_close = (*out)->Close();
  Error in_close = in->file->Close();
  for (const Error& e : {copy_err, finish_err, out_close, in_close}) {
    if (e) return Error::Wrap("failed to compress file", e);
  }
  if (auto e = (*out)->Commit()) return Error::Wrap("failed to compress file", e);
  return Error();
}

Error decompressFile(const std::string& src, const std::string& dst, int64_t limit) {
  auto in = InputFile::Open(src);
  if (!in) return Error::Wrap("failed to open source file", in.error());
  std::unique_ptr<char[]> ibuf(new char[kCopyBufferSize]);
  auto have = readHeader(**in, ibuf.get());
  if (!have) return Error::Wrap("failed to create gzip reader", have.error());
  auto out = CreateCopyDestination(dst);
  if (!out) return out.error();

  Error copy_err = inflateAll(**in, ibuf.get(), *have, **out, limit);
  Error out_close = (*out)->Close();
  Error in_close = (*in)->Close();
  for (const Error& e : {copy_err, out_close, in_close}) {
    if (e) return Error::Wrap("failed to decompress file", e);  // the partial file goes with `out`
  }
  if (auto e = (*out)->Commit()) return Error::Wrap("failed to decompress file", e);
  return Error();
}

}  // namespace kb::storage
