/*
 * Makes uniquely named temporaries, reads and hashes whole files, and replaces files atomically,
 * resting on primitives such as CreateNew, MkdirPrivate and CommitFile. The four makers of
 * temporaries share one pattern: Named proposes a random name, a create step tries it, a name
 * already taken leads to another draw, up to 100, and a real failure ends the loop at once.
 * WriteFileAtomic draws its name the same way but leaves creation to CommitFile. Paths travel as
 * UTF-8 strings and become file system paths only at the standard library calls.
 */
#include "core/os/fs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/os/system.h"
#include "core/path.h"
#include "core/text/strings.h"

namespace kb::fs {
namespace stdfs = std::filesystem;

namespace {

// Replaces the last star only, so one in the caller's own file name survives: the pattern
// ".a*b.tmp-*" keeps "a*b" and takes the random digits after ".tmp-".
std::string Named(const std::string& dir, std::string_view pattern) {
  std::string random = crypto::RandomHex(6);
  std::string name(pattern);
  auto star = name.rfind('*');
  if (star == std::string::npos)
    name += random;
  else
    name.replace(star, 1, random);
  return path::Native::Join(dir.empty() ? TempDir() : dir, name);
}

std::string ErrText(const std::error_code& ec) { return ec.message(); }

}  // namespace

stdfs::path FsPath(const std::string& p) {
  return stdfs::path(std::u8string(reinterpret_cast<const char8_t*>(p.data()), p.size()));
}

std::string FromFsPath(const stdfs::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

Result<std::string> MkdirTemp(const std::string& dir, std::string_view pattern) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string p = Named(dir, pattern);
    std::error_code ec;
    // False without an error means a directory already has this name; that case alone draws again.
    if (stdfs::create_directory(FsPath(p), ec)) return p;
    if (ec) return Fail("mkdirtemp " + p + ": " + ErrText(ec));
  }
  return Fail("mkdirtemp: too many attempts in " + dir);
}

Result<std::string> MkdirPrivateTemp(const std::string& dir, std::string_view pattern) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string p = Named(dir, pattern);
    // MkdirPrivate accepts an existing directory of ours, so without this check a folder already
    // in use could be handed out as new.
    if (Exists(p)) continue;
    // A folder another account planted under this name meanwhile is refused.
    if (Error err = MkdirPrivate(p); !err.ok()) return Fail(err);
    return p;
  }
  return Fail("mkdirtemp: too many attempts in " + dir);
}

Result<std::string> CreateTemp(const std::string& dir, std::string_view pattern, unsigned perm) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string p = Named(dir, pattern);
    auto created = CreateNew(p, perm);
    if (!created) return Fail("createtemp " + p + ": " + created.error().Message());
    if (*created) return p;
  }
  return Fail("createtemp: too many attempts in " + dir);
}

Result<TempFile> CreateTempFile(const std::string& dir, std::string_view pattern, unsigned perm) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string p = Named(dir, pattern);
    auto created = CreateNewFile(p, perm);
    if (!created) return Fail("createtemp " + p + ": " + created.error().Message());
    // The caller now owns the open stream and has to close it.
    if (*created) return TempFile{p, *created};
  }
  return Fail("createtemp: too many attempts in " + dir);
}

Error MkdirPrivateBelow(const std::string& base, const std::string& p) {
  using P = path::Native;
  // `base` itself is refused too, compared in cleaned form so that spelling does not hide the
  // equality.
  if (!P::Contains(base, p) || P::Clean(base) == P::Clean(p)) return Error::New("mkdir " + p + ": not below " + base);
  auto rel = P::Rel(base, p);
  if (!rel) return rel.error();
  // Works from the top down because MkdirPrivate needs an existing parent: base "/a" and path
  // "/a/b/c" give "/a/b", then "/a/b/c". A failure leaves the folders already made.
  std::string dir = P::Clean(base);
  for (const auto& part : str::Split(P::ToSlash(*rel), '/')) {
    if (part.empty() || part == ".") continue;
    dir = P::Join(dir, part);
    if (auto e = MkdirPrivate(dir); !e.ok()) return e;
  }
  return Error();
}

std::string_view CutName(std::string_view name, size_t max, bool from_end) {
  if (name.size() <= max) return name;
  // UTF-8 continuation bytes have the form 10xxxxxx. In "aéb" (61 C3 A9 62) with `max` 2, both
  // cuts land on A9: the one from the start backs up and gives "a", the one from the end moves on
  // and gives "b".
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  if (from_end) {
    size_t start = name.size() - max;
    while (start < name.size() && continuation(name[start])) ++start;
    return name.substr(start);
  }
  size_t end = max;
  while (end > 0 && continuation(name[end])) --end;
  return name.substr(0, end);
}

std::string TempPatternBeside(std::string_view base) {
  // "." + base + ".tmp-" + 12 random hexadecimal digits.
  constexpr size_t kExtra = 1 + 5 + 12;
  // Leaves 255 - 18 = 237 bytes for `base`; the star is not counted, since the digits replace it.
  return "." + std::string(CutName(base, kMaxNameBytes - kExtra)) + ".tmp-*";
}

Result<std::string> ReadFile(const std::string& p) {
  const auto path = FsPath(p);
  std::ifstream in;
  // Unbuffered: the reads below go straight into the text, so the stream
  // needs no buffer of its own to allocate and copy through.
  in.rdbuf()->pubsetbuf(nullptr, 0);
  // Opened after pubsetbuf, because a file buffer may ignore the request once its file is open.
  in.open(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!stdfs::exists(path, ec)) return Fail("open " + p + ": no such file or directory");
    return Fail("open " + p + ": cannot read");
  }
  // In large pieces (a character at a time is slow for manifests of many
  // megabytes). The first asks for the file's size and one byte more, so a
  // file that does not grow meanwhile is read with one allocation.
  constexpr size_t kChunk = 64 << 10;
  std::error_code ec;
  const auto size = stdfs::file_size(path, ec);
  // A 10-byte file is asked for 11, gets 10 and ends the loop. A file reported as empty that has
  // contents fills its single byte and goes on in chunks.
  size_t want = ec ? kChunk : static_cast<size_t>(size) + 1;
  std::string data;
  for (;;) {
    const size_t have = data.size();
    size_t got = 0;
    data.resize_and_overwrite(have + want, [&](char* buf, size_t) {
      in.read(buf + have, static_cast<std::streamsize>(want));
      got = static_cast<size_t>(in.gcount());
      return have + got;
    });
    if (got < want) break;
    want = kChunk;
  }
  // Reaching the end also sets the fail bit, so only the bad bit tells a real read error.
  if (in.bad()) return Fail("read " + p + ": read error");
  return data;
}

Result<std::string> FileSha256(const std::string& p) {
  std::ifstream in(FsPath(p), std::ios::binary);
  if (!in) return Fail("open " + p + ": cannot read");
  crypto::Sha256 h;
  // Small enough to come from the heap's pool and left unfilled: a check of
  // many small files would otherwise map, zero and unmap a large buffer each.
  constexpr size_t kChunk = 64 << 10;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  // The last, short piece makes the read fail, yet gcount still counts its bytes: 100000 bytes
  // come as 65536 and 34464.
  while (in.read(buf.get(), static_cast<std::streamsize>(kChunk)) || in.gcount() > 0) {
    h.Update(buf.get(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return Fail("read " + p + ": read error");
  return crypto::HexEncode(h.Final());
}

Error WriteFileAtomic(const std::string& p, std::string_view data, unsigned perm) {
  auto [dir, base] = path::Native::Split(p);
  // An empty folder must become "." here: Named would take TempDir() instead, possibly on another
  // file system, where a rename cannot replace the target.
  return CommitFile(Named(dir.empty() ? "." : dir, TempPatternBeside(base)), p, data, perm);
}

// Links are followed, so a dangling one counts as missing, and so does a path whose status cannot
// be read.
bool Exists(const std::string& p) {
  std::error_code ec;
  return stdfs::exists(FsPath(p), ec);
}

Error RemoveAll(const std::string& p) {
  std::error_code ec;
  stdfs::remove_all(FsPath(p), ec);
  if (ec) return Error::New("remove " + p + ": " + ErrText(ec));
  return Error();
}

}  // namespace kb::fs
