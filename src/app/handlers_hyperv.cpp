// The Hyper-V commands: discovery, backup and restore of VM exports as
// snapshots, checkpoints, run states, restore of a file snapshot as a VM,
// instant boot and the sizing estimate.
#include <map>
#include <thread>

#include "app/handlers.h"
#include "app/job_admission.h"
#include "hyperv/discover.h"
#include "hyperv/estimate.h"
#include "hyperv/host.h"
#include "hyperv/instant_boot.h"
#include "hyperv/restore_vm.h"
#include "hyperv/snapshot_store.h"
#include "hyperv/vm_ops.h"

namespace kb::app {
namespace {

struct BackupPayload {
  std::string VMName, ConsistencyType;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("vmName", &BackupPayload::VMName),
                           json::F("consistencyType", &BackupPayload::ConsistencyType));
  }
};

// Without generateNewId in the payload, the flag stays false.
struct RestorePayload {
  std::string SnapshotID, VMName;
  bool GenerateNewID = false;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("snapshotId", &RestorePayload::SnapshotID),
                           json::F("vmName", &RestorePayload::VMName),
                           json::F("generateNewId", &RestorePayload::GenerateNewID));
  }
};

// Action stays plain text here and is interpreted by hyperv::ManageCheckpoint, so a new action
// needs no change in this struct.
struct CheckpointPayload {
  std::string VMName, Action, CheckpointName;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("vmName", &CheckpointPayload::VMName), json::F("action", &CheckpointPayload::Action),
                           json::F("checkpointName", &CheckpointPayload::CheckpointName));
  }
};

struct StatePayload {
  std::string VMName, TargetState;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("vmName", &StatePayload::VMName),
                           json::F("targetState", &StatePayload::TargetState));
  }
};

// vm_restore_from_backup and vm_instant_boot; workDir names the folder for
// the new VM's disks in both (empty: the host's default disk folder).
struct NewVMPayload {
  std::string SnapshotID, VMName;
  // Zero is the starting value of the three sizes, so a field that was not sent looks the same as
  // one sent as 0.
  int64_t MemoryMB = 0;
  int CPUCount = 0;
  int64_t DiskSizeGB = 0;
  std::string SwitchName, WorkDir;
  static constexpr auto Fields() {
    using R = NewVMPayload;
    return std::make_tuple(json::F("snapshotId", &R::SnapshotID), json::F("vmName", &R::VMName),
                           json::F("memoryMb", &R::MemoryMB), json::F("cpuCount", &R::CPUCount),
                           json::F("diskSizeGb", &R::DiskSizeGB), json::F("switchName", &R::SwitchName),
                           json::F("workDir", &R::WorkDir));
  }
  // The values are matched by position, so their order must follow the members of NewVMShape.
  // SwitchName is not part of the shape; ExecVMRestoreFromBackup passes it separately.
  hyperv::NewVMShape Shape() const { return {VMName, MemoryMB, CPUCount, DiskSizeGB, WorkDir}; }
};

struct EstimatePayload {
  std::string SnapshotID;
  static constexpr auto Fields() { return std::make_tuple(json::F("snapshotId", &EstimatePayload::SnapshotID)); }
};

// The host's PowerShell and drives, shared by every command.
const hyperv::Host& HypervHost() {
  // LocalHost runs once, on first use, and later calls return the same object, so references to it
  // stay valid for the rest of the program.
  static const hyperv::Host host = hyperv::LocalHost();
  return host;
}

// Gives the configured provider itself, not the vault pair of ResolveRestoreProvider, so the
// Hyper-V commands that use it do not read through the vault. A non-null return also proves that
// env.manager is set, which the handlers rely on when they ask it for the staging folder.
std::shared_ptr<storage::BackupProvider> Provider(const CommandEnv& env) {
  return env.manager ? env.manager->Config().Provider : nullptr;
}

template <class P>
std::optional<ipc::BackupCommandResult> Decode(const CommandEnv& env, P& p, const char* prefix) {
  // The meaning is inverted from a usual success value: a filled optional is the finished failure
  // answer to return at once, and nullopt means that p can be used. The prefix must bring its own
  // colon and space.
  if (auto e = json::Decode(env.payload, p); !e.ok()) return FailResult(prefix + e.Message());
  return std::nullopt;
}

// Expects text that is already encoded, such as the output of BackupAnswer.
ipc::BackupCommandResult Success(std::string json_text) {
  ipc::BackupCommandResult r;
  r.Success = true;
  r.Stdout = std::move(json_text);
  return r;
}

// The answer of hyperv_backup; its objects have their keys in alphabetical order.
std::string BackupAnswer(const hyperv::HypervBackupOutcome& out) {
  const auto& m = out.manifest;
  const auto& x = out.exported;
  using Obj = std::map<std::string, json::RawJson>;
  // Encoding each value to JSON text first lets one map type hold strings, numbers, lists and
  // nested objects. The alphabetical order comes from std::map sorting its keys, not from the
  // order in which they are written below.
  auto raw = [](const auto& v) { return json::RawJson{json::Encode(v)}; };
  // Stays unset when there are no warnings, so metadata does not carry an empty list. With
  // warnings "a" and "b", metadata holds both as a list, while the top-level "warning" holds them
  // as one string on two lines; with none, that string is empty.
  std::optional<std::vector<std::string>> warnings;
  if (!x.Warnings.empty()) warnings = x.Warnings;
  Obj metadata{{"backupKind", raw(std::string("hyperv_export"))},
               {"consistencyType", raw(x.ConsistencyType)},
               {"durationMs", raw(x.DurationMs)},
               {"exportArtifactId", raw(m.ID)},
               {"exportRoot", raw(m.ExportRoot)},
               {"storagePrefix", raw(backup::SnapshotPrefix(m.ID))},
               {"vmName", raw(x.VMName)},
               {"warnings", raw(warnings)}};
  Obj snapshot{{"files", raw(m.Files)},
               {"id", raw(m.ID)},
               {"size", raw(m.Size)},
               {"timestamp", raw(FormatUTC(m.Timestamp, "%Y-%m-%dT%H:%M:%SZ"))}};
  // Several fields repeat manifest values and must stay in step: the id appears as snapshotId,
  // snapshot.id and metadata.exportArtifactId, and bytesBackedUp equals snapshot.size. The file
  // count is taken from the manifest's list.
  Obj answer{{"backupType", raw(std::string("application"))},
             {"bytesBackedUp", raw(m.Size)},
             {"filesBackedUp", raw(static_cast<int64_t>(m.Files.size()))},
             {"metadata", raw(metadata)},
             {"snapshot", raw(snapshot)},
             {"snapshotId", raw(m.ID)},
             {"warning", raw(str::Join(x.Warnings, "\n"))}};
  return json::Encode(answer);
}

}  // namespace

// Touches neither manager nor provider, which is why the command table can let it run without a
// manager.
ipc::BackupCommandResult ExecHypervDiscover(CommandEnv& env) {
  auto vms = hyperv::DiscoverVMs(*HypervHost().ps, env.ctx);
  if (!vms) return FailResult(vms.error().Message());
  return MarshalResult(*vms, Error());
}

ipc::BackupCommandResult ExecHypervBackup(CommandEnv& env) {
  BackupPayload p;
  if (auto bad = Decode(env, p, "invalid Hyper-V backup payload: ")) return *bad;
  auto provider = Provider(env);
  if (!provider) return FailResult("backup not configured");
  // Admission comes before the export, so a refused job starts no work on the VM. The backup then
  // runs under job->ctx rather than env.ctx.
  auto job = AdmitBackupJob(env, *provider);
  if (!job) return FailResult(job.error().Message());
  auto out = hyperv::BackupVMToStorage(job->ctx, *HypervHost().ps, *provider, env.manager->GetStagingDir(), p.VMName,
                                       p.ConsistencyType);
  if (!out) return FailResult(out.error().Message());
  return Success(BackupAnswer(*out));
}

ipc::BackupCommandResult ExecHypervRestore(CommandEnv& env) {
  RestorePayload p;
  if (auto bad = Decode(env, p, "invalid Hyper-V restore payload: ")) return *bad;
  auto provider = Provider(env);
  if (!provider) return FailResult("backup not configured");
  // env.manager is used without a test of its own because a non-null provider implies it.
  auto out = hyperv::RestoreVMFromStorage(env.ctx, *HypervHost().ps, *provider, env.manager->GetStagingDir(),
                                          p.SnapshotID, p.VMName, p.GenerateNewID);
  if (!out) return FailResult(out.error().Message());
  return MarshalResult(*out, Error());
}

ipc::BackupCommandResult ExecHypervCheckpoint(CommandEnv& env) {
  CheckpointPayload p;
  if (auto bad = Decode(env, p, "invalid Hyper-V checkpoint payload: ")) return *bad;
  // No context is passed, so cancelling env.ctx does not reach this call. The same holds for
  // ChangeVMState below.
  auto [result, err] = hyperv::ManageCheckpoint(*HypervHost().ps, p.VMName, p.Action, p.CheckpointName);
  return MarshalResult(result, err);
}

ipc::BackupCommandResult ExecHypervVMState(CommandEnv& env) {
  StatePayload p;
  if (auto bad = Decode(env, p, "invalid Hyper-V VM state payload: ")) return *bad;
  auto [result, err] = hyperv::ChangeVMState(*HypervHost().ps, p.VMName, p.TargetState);
  return MarshalResult(result, err);
}

ipc::BackupCommandResult ExecVMRestoreFromBackup(CommandEnv& env) {
  NewVMPayload p;
  if (auto bad = Decode(env, p, "invalid VM restore payload: ")) return *bad;
  // Derived from the tracked env.ctx, so the restore is bounded by both a backup_stop and the
  // two-hour limit, whichever comes first.
  auto [ctx, cancel] = WithTimeout(env.ctx, std::chrono::hours(2));
  auto provider = Provider(env);
  auto [result, err] = hyperv::RestoreAsVM(ctx, HypervHost(), provider.get(), p.SnapshotID, p.Shape(), p.SwitchName);
  // Must stay after RestoreAsVM has returned, since it ends the context that the restore works
  // under.
  cancel();
  return MarshalResult(result, err);
}

ipc::BackupCommandResult ExecInstantBoot(CommandEnv& env) {
  NewVMPayload p;
  if (auto bad = Decode(env, p, "invalid instant boot payload: ")) return *bad;
  // The 30 minutes cover the InstantBoot call; the background sync has a context of its own and is
  // not bound by them.
  auto [ctx, cancel] = WithTimeout(env.ctx, std::chrono::minutes(30));
  // The sync of the remaining files outlives this command: it is tracked on
  // its own, so backup_stop cancels it and the idle stop waits for it.
  hyperv::BackgroundStarter start_sync = [canceller = env.canceller,
                                          id = env.commandId](std::function<void(const Context&)> task) {
    // Starts from a fresh background context, not from ctx: the cancel at the end of this handler
    // would otherwise stop the sync as soon as the VM is up.
    Context sync_ctx = Context::Background();
    // Does nothing unless a canceller replaces it, so the thread can call finish without a test.
    std::function<void()> finish = [] {};
    // The suffix keeps the two registrations apart: for command "c7" the sync is tracked as
    // "c7/background-sync" and stays so after ExecuteCommand has released "c7".
    if (canceller) std::tie(sync_ctx, finish) = canceller->Track(id + "/background-sync");
    // The detached thread can outlive this handler, so it owns the task and holds its own copies
    // of the context and of finish; capturing by reference would leave it with dead locals.
    std::thread([task = std::move(task), sync_ctx, finish] {
      task(sync_ctx);
      // Called after the task has returned, so the sync counts as running for its whole length.
      finish();
    }).detach();
  };
  auto [result, err] =
      hyperv::InstantBoot(ctx, HypervHost(), Provider(env), p.SnapshotID, p.Shape(), std::move(start_sync));
  cancel();
  return MarshalResult(result, err);
}

ipc::BackupCommandResult ExecVMRestoreEstimate(CommandEnv& env) {
  EstimatePayload p;
  if (auto bad = Decode(env, p, "invalid VM estimate payload: ")) return *bad;
  auto provider = Provider(env);
  if (!provider) return FailResult("backup not configured");
  // Runs directly on env.ctx with no time limit added here, unlike the two commands that create a
  // VM.
  auto estimate = hyperv::EstimateVM(env.ctx, *provider, p.SnapshotID);
  if (!estimate) return FailResult(estimate.error().Message());
  return MarshalResult(*estimate, Error());
}

}  // namespace kb::app
