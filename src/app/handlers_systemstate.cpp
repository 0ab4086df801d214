// The system-state commands: a collection on its own, and the hardware profile.
// Both run whether or not backup is configured on the device.
#include "app/handlers.h"
#include "systemstate/collector.h"
#include "systemstate/hardware.h"

namespace kb::app {
namespace {

struct SystemStateCollectResult {
  int64_t Artifacts = 0;
  systemstate::SystemStateManifest Manifest;
  std::string StagingDir;
  static constexpr auto Fields() {
    using R = SystemStateCollectResult;
    return std::make_tuple(json::F("artifacts", &R::Artifacts), json::F("manifest", &R::Manifest),
                           json::F("stagingDir", &R::StagingDir));
  }
};

}  // namespace

// The staging folder stays on disk for the agent to pick up; it carries the
// protected access list that the collector gives it.
ipc::BackupCommandResult ExecSystemStateCollect(CommandEnv& env) {
  auto collected = systemstate::WindowsCollector().CollectSystemState(env.ctx);
  if (!collected) return FailResult(collected.error().Message());
  SystemStateCollectResult r;
  r.Artifacts = static_cast<int64_t>(collected->manifest.Artifacts.size());
  r.Manifest = std::move(collected->manifest);
  r.StagingDir = std::move(collected->stagingDir);
  return MarshalResult(r, Error());
}

ipc::BackupCommandResult ExecHardwareProfile(CommandEnv& env) {
  auto profile = systemstate::CollectHardwareOnly(env.ctx);
  if (!profile) return FailResult(profile.error().Message());
  return MarshalResult(*profile, Error());
}

}  // namespace kb::app
