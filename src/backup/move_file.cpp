#include "backup/move_file.h"

#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/os/fs.h"
#include "storage/file_io.h"

namespace kb::backup {
namespace stdfs = std::filesystem;
namespace {

// Copies `src` under a temporary name beside `dst` (the storage layer's
// replacement file: created new, never truncated) and renames it over `dst`.
Error CopyReplace(const std::string& src, const std::string& dst) {
  auto in = storage::InputFile::Open(src);
  if (!in) return Error::Wrap("open source", in.error());
  auto out = storage::ReplacementFile::Create(dst);
  if (!out) return Error::Wrap("create destination", out.error());
  Error err = storage::CopyAll(**in, **out);
  Error close_out = (*out)->Close();
  Error close_in = (*in)->Close();
  if (err.ok()) err = close_out;
  if (err.ok()) err = close_in;
  if (err.ok()) {
    // Same permissions as a rename would have kept.
    std::error_code ec;
    auto st = stdfs::status(fs::FsPath(src), ec);
    if (!ec) stdfs::permissions(fs::FsPath((*out)->TempPath()), st.permissions(), ec);
    err = (*out)->Commit();
  }
  if (!err.ok()) return Error::Wrap("copy file", err);  // the temporary goes with `out`
  return Error();
}

}  // namespace

Error MoveFile(const std::string& src, const std::string& dst) {
  if (fs::Rename(src, dst).ok()) return Error();
  if (auto err = CopyReplace(src, dst); !err.ok()) return err;
  std::error_code ec;
  stdfs::remove(fs::FsPath(src), ec);
  if (ec) log::Warn("failed to remove staging file after copy", "path", src, "error", ec.message());
  return Error();
}

}  // namespace kb::backup
