// What the end-to-end tests read out of command results, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "backup/snapshot.h"
#include "core/os/fs.h"
#include "core/text/json_record.h"
#include "ipc/messages.h"
#include "sim_run.h"

namespace kb::e2e {

// The parts of a backup job record the tests read.
struct JobView {
  std::string Status;
  int FilesBackedUp = 0;
  std::optional<backup::Snapshot> Snapshot;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("Status", &JobView::Status), json::F("FilesBackedUp", &JobView::FilesBackedUp),
                           json::F("Snapshot", &JobView::Snapshot));
  }
};

// The i-th backup_result agent-sim printed, decoded.
inline ipc::BackupCommandResult Result(const SimRun& run, size_t i) {
  ipc::BackupCommandResult r;
  EXPECT_LT(i, run.results.size()) << run.stdout_text << run.stderr_text;
  if (i < run.results.size()) {
    EXPECT_TRUE(json::Decode(run.results[i], r).ok()) << run.results[i];
  }
  return r;
}

// The payload of the i-th backup_result, decoded; the command must have succeeded.
template <class T>
T Answer(const SimRun& run, size_t i) {
  auto r = Result(run, i);
  EXPECT_TRUE(r.Success) << r.Stderr;
  T v{};
  EXPECT_TRUE(json::Decode(r.Stdout, v).ok()) << r.Stdout << r.Stderr;
  return v;
}

// Writes `data` to `path`, creating missing folders.
inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::path p = fs::FsPath(path);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Every regular file under `root` by relative path, with its content.
inline std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    auto data = fs::ReadFile(e.path().string());
    out[std::filesystem::relative(e.path(), root).string()] = data ? *data : "<unreadable>";
  }
  return out;
}

}  // namespace kb::e2e
