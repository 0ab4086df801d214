/*
 * Turns a restore's progress into JSON and back. A save fills a temporary file and renames it over
 * the stored one only once written and closed, so a save that fails earlier leaves the previous
 * state loadable.
 */
#include "backup/resume_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/os/fs.h"
#include "core/path.h"

namespace kb::backup {
namespace stdfs = std::filesystem;

Result<std::optional<ResumeState>> LoadResumeState(const std::string& staging_dir) {
  std::string file = path::Native::Join(staging_dir, kResumeStateFile);
  std::error_code ec;
  // A failed check sets `ec` and goes on to the read, so an unreadable directory isn't mistaken
  // for a fresh start.
  if (!stdfs::exists(fs::FsPath(file), ec) && !ec) return std::optional<ResumeState>();
  auto text = fs::ReadFile(file);
  if (!text) return Fail(Error::Wrap("read resume state", text.error()));
  ResumeState state;
  if (auto err = json::Decode(*text, state); !err.ok()) return Fail(Error::Wrap("decode resume state", err));
  return std::optional<ResumeState>(std::move(state));
}

Error SaveResumeState(const std::string& staging_dir, const ResumeState& state) {
  std::string text = json::Encode(state);
  // Created beside the target, as a rename can't cross filesystems.
  auto tmp = fs::CreateTemp(staging_dir, "resume-state-*.tmp");
  if (!tmp) return Error::Wrap("create temp resume state", tmp.error());
  std::error_code ec;
  std::FILE* f = fs::OpenFile(*tmp, "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    // Taken before the cleanup calls, which may overwrite errno.
    Error err = Error::New(std::strerror(errno));
    if (f) std::fclose(f);
    stdfs::remove(fs::FsPath(*tmp), ec);
    return Error::Wrap("write resume state", err);
  }
  // Buffered bytes may reach the disk only here, so a full disk can first show now.
  if (std::fclose(f) != 0) {
    Error err = Error::New(std::strerror(errno));
    stdfs::remove(fs::FsPath(*tmp), ec);
    return Error::Wrap("close resume state", err);
  }
  if (Error err = fs::Rename(*tmp, path::Native::Join(staging_dir, kResumeStateFile)); !err.ok()) {
    stdfs::remove(fs::FsPath(*tmp), ec);
    return Error::Wrap("rename resume state", err);
  }
  return Error();
}

}  // namespace kb::backup
