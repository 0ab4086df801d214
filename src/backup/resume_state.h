// The resume state of a restore, kept as "resume-state.json" in its staging
// directory so that a repeated restore skips files already in place.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "core/error.h"
#include "core/text/json_record.h"

namespace kb::backup {

inline constexpr std::string_view kResumeStateFile = "resume-state.json";

struct ResumeState {
  std::string snapshotId;
  std::map<std::string, bool> completedFiles;  // storage keys moved into place
  int64_t bytesRestored = 0;                   // manifest sizes of those files

  static constexpr auto Fields() {
    return std::make_tuple(json::F("snapshotId", &ResumeState::snapshotId),
                           json::F("completedFiles", &ResumeState::completedFiles),
                           json::F("bytesRestored", &ResumeState::bytesRestored));
  }
};

// The stored state; no value (and no error) when there is none.
Result<std::optional<ResumeState>> LoadResumeState(const std::string& staging_dir);
// Replaces the stored state atomically: readers see the old or the new one.
Error SaveResumeState(const std::string& staging_dir, const ResumeState& state);

}  // namespace kb::backup
