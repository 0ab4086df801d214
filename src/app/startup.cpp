/*
 * Takes the helper from process start to its exit code. RunBackupHelper connects to the agent,
 * authenticates, builds the backup and vault managers, announces its capabilities and then stays
 * in CommandLoop until that returns. A shutdown signal cancels one context that the handshake and
 * the loop share, and a shutdown noticed during start-up counts as a normal end, not a failure.
 */
#include "app/startup.h"

#include "app/command_loop.h"
#include "app/version.h"
#include "core/log.h"
#include "core/os/system.h"
#include "ipc/handshake.h"

namespace kb::app {

Result<std::unique_ptr<Stream>> DialIPC(const std::string& path) {
  auto s = DialLocal(path, kDialTimeout);
  if (!s) return Fail(Error::Wrap("dial pipe " + path, s.error()));
  return std::move(*s);
}

Result<std::shared_ptr<ipc::Conn>> DialAgent(const std::string& path, const std::string& presession_key) {
  auto s = DialIPC(path);
  if (!s) return Fail(Error::Wrap("dial " + path, s.error()));
  return std::make_shared<ipc::Conn>(std::move(*s), presession_key);
}

namespace {

// A shutdown requested before the loop runs: the helper ends as after the loop.
int ShutDownDuringStartUp() {
  log::Info("kavrin-backup exiting");
  return 0;
}

}  // namespace

int RunBackupHelper(const std::string& socket_arg) {
  log::Info("kavrin-backup starting", "version", kVersion, "pid", sys::ProcessId(), "platform", sys::PlatformName());
  // Watched from the start, so a signal during start-up (the agent silent in
  // the handshake, say) ends the helper as promptly as one during the loop.
  auto [loop_ctx, cancel_loop] = WithCancel(Context::Background());
  sys::OnShutdownSignal([cancel = cancel_loop] {
    log::Info("received shutdown signal");
    cancel();
  });
  std::string socket_path = socket_arg.empty() ? kDefaultPipePath : socket_arg;

  config::Config cfg;
  if (auto loaded = config::Load("")) {
    cfg = std::move(*loaded);
  } else {
    // A configuration that cannot be loaded is not fatal; the helper still connects and runs on
    // defaults.
    log::Warn("failed to load config, using defaults", "error", loaded.error());
    cfg = config::Default();
  }

  auto key = ipc::TakePresessionKey();
  if (!key) {
    log::Error("missing IPC pre-session key", "error", key.error());
    return 1;
  }

  auto conn = DialAgent(socket_path, *key);
  // Tested before the dial's own result, so a signal that arrives while a dial is failing still
  // gives exit code 0. DialAgent takes no context, so the signal is noticed here only once it
  // returns.
  if (loop_ctx.Done()) return ShutDownDuringStartUp();
  if (!conn) {
    log::Error("failed to connect to agent", "error", conn.error());
    return 1;
  }
  // Closes the connection on each return below, including the failures. It has to be a local
  // object: main ends with _Exit, which runs no static destructors.
  struct CloseOnExit {
    std::shared_ptr<ipc::Conn> c;
    ~CloseOnExit() { static_cast<void>(c->Close()); }  // closing on the way out: nothing is left to tell
  } closer{*conn};

  if (auto e = ipc::Authenticate(**conn, loop_ctx); !e.ok()) {
    if (loop_ctx.Done()) return ShutDownDuringStartUp();
    log::Error("authentication failed", "error", e);
    return 1;
  }

  auto manager = InitBackupManager(&cfg);
  auto vault = std::make_shared<VaultManagerRef>();
  // Needs the backup manager built first, because the vault may use its storage. The result can be
  // none, which the capabilities below report as no vault support.
  vault->Set(InitVaultManager(&cfg, manager));

  ipc::BackupCapabilities caps;
  caps.SupportsVSS = true;
  caps.SupportsMSSQL = true;
  caps.SupportsHyperV = true;
  caps.SupportsSystemState = true;
  caps.SupportsVault = vault->Get() != nullptr;
  caps.Providers = {"local", "s3", "azure", "gcs", "b2"};
  if (auto e = (*conn)->SendTyped("caps", std::string(ipc::kTypeBackupReady), caps); !e.ok()) {
    log::Error("failed to send capabilities", "error", e);
    return 1;
  }

  CommandLoop(loop_ctx, *conn, manager, vault, kIdleTimeout);

  // There may be no manager, as the configuration need not give one.
  if (manager) manager->Stop();
  log::Info("kavrin-backup exiting");
  return 0;
}

}  // namespace kb::app
