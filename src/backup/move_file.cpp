#include "backup/move_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"

namespace kb::backup {
namespace stdfs = std::filesystem;
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Error Errno() { return Error::New(std::strerror(errno)); }

// Closes the file and reports a failure of the final flush.
Error CloseFile(File& f) {
  std::FILE* raw = f.release();
  if (std::fclose(raw) != 0) return Errno();
  return Error();
}

// Streams `in` into `out` in fixed-size pieces.
Error CopyStream(std::FILE* in, std::FILE* out) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), in);
    if (n > 0 && std::fwrite(buf.data(), 1, n, out) != n) return Errno();
    if (n < buf.size()) {
      if (std::ferror(in)) return Errno();
      return Error();
    }
  }
}

Error copyReplace(const std::string& src, const std::string& dst) {
  File in(fs::OpenFile(src, "rb"));
  if (!in) return Error::Wrap("open source", Errno());
  auto [dir, base] = path::Native::Split(dst);
  auto tmp = fs::CreateTemp(dir.empty() ? "." : dir, fs::TempPatternBeside(base));
  if (!tmp) return Error::Wrap("create destination", tmp.error());
  std::error_code ec;
  File out(fs::OpenFile(*tmp, "wb"));
  if (!out) {
    Error err = Errno();
    stdfs::remove(fs::FsPath(*tmp), ec);
    return Error::Wrap("create destination", err);
  }
  Error err = CopyStream(in.get(), out.get());
  Error close_out = CloseFile(out);
  Error close_in = CloseFile(in);
  if (!err) err = close_out;
  if (!err) err = close_in;
  if (!err) {
    // Same permissions as a rename would have kept.
    auto st = stdfs::status(fs::FsPath(src), ec);
    if (!ec) stdfs::permissions(fs::FsPath(*tmp), st.permissions(), ec);
    err = fs::Rename(*tmp, dst);
  }
  if (err) {
    stdfs::remove(fs::FsPath(*tmp), ec);
    return Error::Wrap("copy file", err);
  }
  return Error();
}

}  // namespace

Error moveFile(const std::string& src, const std::string& dst) {
  if (!fs::Rename(src, dst)) return Error();
  if (auto err = copyReplace(src, dst)) return err;
  std::error_code ec;
  stdfs::remove(fs::FsPath(src), ec);
  if (ec) log::Warn("failed to remove staging file after copy", "path", src, "error", ec.message());
  return Error();
}

}  // namespace kb::backup
