/*
 * Turns checkpoint and power state requests into PowerShell pipelines on a VM selected by exact
 * name. Both functions check the request, choose a command, run it and report the outcome. A
 * request refused before the script runs carries an error and no result, while a failed script
 * carries both, with the message repeated in the result.
 */
#include "hyperv/vm_ops.h"

#include <chrono>

#include "core/log.h"
#include "hyperv/errors.h"

namespace kb::hyperv {

Partial<std::optional<CheckpointResult>> ManageCheckpoint(PSRunner& ps, const std::string& vm_name,
                                                          const std::string& action,
                                                          const std::string& checkpoint_name) {
  if (vm_name.empty()) return {std::nullopt, Wrapf(ErrCheckpointFailed(), "vmName is required")};
  std::string cp = checkpoint_name;
  // Only "create" can do without a name and gets one from the Unix time, such as
  // "kavrin-1700000000"; calls within the same second get the same name. This check precedes the
  // one on the action, so an unknown action without a name is reported as lacking the name.
  if (cp.empty()) {
    if (action != "create")
      return {std::nullopt, Wrapf(ErrCheckpointFailed(), "checkpointName is required for " + action)};
    auto now = std::chrono::system_clock::now().time_since_epoch();
    cp = "kavrin-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  }
  // The VM and an existing checkpoint are selected by exact name; a
  // checkpoint being created takes its name as given.
  const std::string existing = PsRequire("cp", PsNamed(PsNamed("Get-VM", vm_name) + " | Get-VMSnapshot", cp),
                                         "no checkpoint named " + str::Quote(cp) + " on VM " + str::Quote(vm_name));
  // Delete and apply start with the lookup that fills `$cp`, so a missing checkpoint ends the
  // script before anything is removed or restored.
  std::string script;
  if (action == "create")
    script = PsOnVMNamed(vm_name, "Checkpoint-VM -SnapshotName " + PsLiteral(cp));
  else if (action == "delete")
    script = existing + "$cp | Remove-VMSnapshot";
  else if (action == "apply")
    script = existing + "$cp | Restore-VMSnapshot -Confirm:$false";
  else
    return {std::nullopt, Wrapf(ErrCheckpointFailed(),
                                "unsupported action " + str::Quote(action) + " (must be create, delete, or apply)")};
  log::Info("hyperv: managing checkpoint", "vm", vm_name, "action", action, "checkpoint", cp);
  // Filled in as completed beforehand; a failed run overwrites the status and adds the message.
  CheckpointResult result{action, cp, vm_name, "completed", ""};
  if (auto out = ps.Run(script); !out) {
    result.Status = "failed";
    result.Error = out.error().Message();
    return {result, Wrapf(ErrCheckpointFailed(), out.error().Message())};
  }
  log::Info("hyperv: checkpoint operation completed", "vm", vm_name, "action", action);
  return {result, Error()};
}

Partial<std::optional<VMStateResult>> ChangeVMState(PSRunner& ps, const std::string& vm_name,
                                                    const std::string& target_state) {
  if (vm_name.empty()) return {std::nullopt, Error::New("vmName is required")};
  // Plain "stop" asks the guest to shut down, while "force_stop" cuts its power and can lose
  // unsaved data. "pause" keeps the VM in memory; "save" writes its state to disk.
  std::string action;
  if (target_state == "start")
    action = "Start-VM";
  else if (target_state == "stop")
    action = "Stop-VM -Force:$false";
  else if (target_state == "force_stop")
    action = "Stop-VM -Force -TurnOff";
  else if (target_state == "pause")
    action = "Suspend-VM";
  else if (target_state == "resume")
    action = "Resume-VM";
  else if (target_state == "save")
    action = "Save-VM";
  else
    return {std::nullopt, Error::New("unsupported target state: " + target_state)};
  log::Info("hyperv: changing VM state", "vm", vm_name, "targetState", target_state);
  VMStateResult result{vm_name, target_state, "completed", ""};
  if (auto out = ps.Run(PsOnVMNamed(vm_name, action)); !out) {
    result.Status = "failed";
    result.Error = out.error().Message();
    // The script's error is returned as it is, without the wrapping that checkpoint errors get.
    return {result, out.error()};
  }
  return {result, Error()};
}

}  // namespace kb::hyperv
