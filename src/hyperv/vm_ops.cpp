#include "hyperv/vm_ops.h"

#include <chrono>

#include "core/log.h"
#include "hyperv/errors.h"

namespace kb::hyperv {

std::pair<std::optional<CheckpointResult>, Error> ManageCheckpoint(PSRunner& ps, const std::string& vm_name,
                                                                   const std::string& action,
                                                                   const std::string& checkpoint_name) {
  if (vm_name.empty()) return {std::nullopt, Wrapf(ErrCheckpointFailed(), "vmName is required")};
  std::string cp = checkpoint_name;
  if (cp.empty()) {
    if (action != "create")
      return {std::nullopt, Wrapf(ErrCheckpointFailed(), "checkpointName is required for " + action)};
    auto now = std::chrono::system_clock::now().time_since_epoch();
    cp = "kavrin-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  }
  // The VM and an existing checkpoint are selected by pattern; a checkpoint
  // being created takes its name literally.
  std::string script;
  if (action == "create")
    script = "Checkpoint-VM -Name " + psPattern(vm_name) + " -SnapshotName " + psLiteral(cp);
  else if (action == "delete")
    script = "Remove-VMSnapshot -VMName " + psPattern(vm_name) + " -Name " + psPattern(cp);
  else if (action == "apply")
    script = "Restore-VMSnapshot -VMName " + psPattern(vm_name) + " -Name " + psPattern(cp) + " -Confirm:$false";
  else
    return {std::nullopt, Wrapf(ErrCheckpointFailed(),
                                "unsupported action " + str::Quote(action) + " (must be create, delete, or apply)")};
  log::Info("hyperv: managing checkpoint", "vm", vm_name, "action", action, "checkpoint", cp);
  CheckpointResult result{action, cp, vm_name, "completed", ""};
  if (auto out = ps.Run(script); !out) {
    result.Status = "failed";
    result.Error = out.error().Message();
    return {result, Wrapf(ErrCheckpointFailed(), out.error().Message())};
  }
  log::Info("hyperv: checkpoint operation completed", "vm", vm_name, "action", action);
  return {result, Error()};
}

std::pair<std::optional<VMStateResult>, Error> ChangeVMState(PSRunner& ps, const std::string& vm_name,
                                                             const std::string& target_state) {
  if (vm_name.empty()) return {std::nullopt, Error::New("vmName is required")};
  const std::string name = psPattern(vm_name);
  std::string script;
  if (target_state == "start")
    script = "Start-VM -Name " + name;
  else if (target_state == "stop")
    script = "Stop-VM -Name " + name + " -Force:$false";
  else if (target_state == "force_stop")
    script = "Stop-VM -Name " + name + " -Force -TurnOff";
  else if (target_state == "pause")
    script = "Suspend-VM -Name " + name;
  else if (target_state == "resume")
    script = "Resume-VM -Name " + name;
  else if (target_state == "save")
    script = "Save-VM -Name " + name;
  else
    return {std::nullopt, Error::New("unsupported target state: " + target_state)};
  log::Info("hyperv: changing VM state", "vm", vm_name, "targetState", target_state);
  VMStateResult result{vm_name, target_state, "completed", ""};
  if (auto out = ps.Run(script); !out) {
    result.Status = "failed";
    result.Error = out.error().Message();
    return {result, out.error()};
  }
  return {result, Error()};
}

}  // namespace kb::hyperv
