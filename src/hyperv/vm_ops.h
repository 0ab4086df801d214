// Checkpoints and run-state changes of an existing VM.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/error.h"
#include "core/partial.h"
#include "core/text/json_record.h"
#include "hyperv/powershell.h"

namespace kb::hyperv {

struct CheckpointResult {
  std::string Action;
  std::string CheckpointID;  // the checkpoint name used, a generated one included
  std::string VMName;
  std::string Status;  // "completed" or "failed"
  std::string Error;
  static constexpr auto Fields() {
    using R = CheckpointResult;
    return std::make_tuple(json::F("action", &R::Action), json::F("checkpointId", &R::CheckpointID),
                           json::F("vmName", &R::VMName), json::F("status", &R::Status),
                           json::F("error", &R::Error, json::kOmitEmpty));
  }
};

struct VMStateResult {
  std::string VMName;
  std::string State;  // the requested target state
  std::string Status;
  std::string Error;
  static constexpr auto Fields() {
    using R = VMStateResult;
    return std::make_tuple(json::F("vmName", &R::VMName), json::F("state", &R::State), json::F("status", &R::Status),
                           json::F("error", &R::Error, json::kOmitEmpty));
  }
};

// "create" (a missing name becomes "kavrin-<unix seconds>"), "delete" or
// "apply" a checkpoint. Input errors give no result; a failed script gives
// the "failed" result together with the error. Errors wrap
// ErrCheckpointFailed: "vmName is required", "checkpointName is required for
// <action>", "unsupported action <action quoted> (must be create, delete, or
// apply)", the runner's error.
Partial<std::optional<CheckpointResult>> ManageCheckpoint(PSRunner& ps, const std::string& vm_name,
                                                          const std::string& action,
                                                          const std::string& checkpoint_name);

// "start", "stop", "force_stop", "pause", "resume" or "save". Errors:
// "vmName is required", "unsupported target state: <state>", the runner's
// error (with the "failed" result).
Partial<std::optional<VMStateResult>> ChangeVMState(PSRunner& ps, const std::string& vm_name,
                                                    const std::string& target_state);

}  // namespace kb::hyperv
