/*
 * Receives envelopes from the agent, answers pings on the loop's own thread and hands each backup
 * command to a task, which decodes it, runs its handler and replies under the envelope's ID. Tasks
 * are detached and may outlive the loop, so they share the connection, canceller and running count
 * through shared pointers. The count rises before a task starts and falls after its reply;
 * together with the canceller it decides whether an idle loop may end.
 */
#include "app/command_loop.h"

#include <atomic>
#include <thread>

#include "core/log.h"
#include "core/os/system.h"

namespace kb::app {

void HandleBackupCommand(std::shared_ptr<ipc::Conn> conn, const ipc::Envelope& env,
                         std::shared_ptr<backup::BackupManager> manager, std::shared_ptr<VaultManagerRef> vault,
                         ActiveCommandCanceller* canceller, std::shared_ptr<std::atomic<int64_t>> in_progress) {
  ipc::BackupCommandRequest req;
  // An empty payload is read as null and leaves the request at its defaults. A payload that fails
  // to decode is answered without a command ID, so only the envelope ID ties the reply to it.
  if (auto e = json::Decode(env.Payload.empty() ? "null" : env.Payload.text, req); !e.ok()) {
    ipc::BackupCommandResult bad;
    bad.Stderr = "invalid request payload: " + e.Message();
    (void)conn->SendTyped(env.ID, std::string(ipc::kTypeBackupResult), bad);
    return;
  }
  auto start = Clock::now();
  CommandEnv cenv;
  cenv.commandId = req.CommandID;
  cenv.commandType = req.CommandType;
  // A view into `req`, valid only until this function returns; work that outlives the command
  // needs its own copy.
  cenv.payload = req.Payload.empty() ? std::string_view("null") : std::string_view(req.Payload.text);
  cenv.timeoutMs = req.TimeoutMs;
  cenv.manager = std::move(manager);
  cenv.vault = std::move(vault);
  cenv.conn = conn;
  cenv.canceller = canceller;
  cenv.inProgress = std::move(in_progress);

  // A command whose tracking must outlive its result (the restore) is tracked here.
  const CommandEntry* entry = FindCommand(req.CommandType);
  std::function<void()> finish;
  ipc::BackupCommandResult result;
  if (entry && entry->untrack_after_send && (cenv.manager || entry->runs_without_manager)) {
    // Registered before the handler runs, so backup_stop can reach it from the start; `finish` is
    // called only after the reply has been sent.
    auto [ctx, fin] = canceller->Track(req.CommandID);
    cenv.ctx = ctx;
    finish = fin;
    result = entry->handler(cenv);
  } else {
    result = ExecuteCommand(cenv);
  }
  result.CommandID = req.CommandID;
  result.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (auto e = conn->SendTyped(env.ID, std::string(ipc::kTypeBackupResult), result); !e.ok()) {
    log::Error("failed to send result", "commandId", req.CommandID, "error", e);
    // A result beyond the frame limit would leave the agent waiting forever:
    // it gets a failure that says why instead.
    if (Is(e, ipc::ErrMessageTooLarge())) {
      // A fresh result, so none of the oversized text is sent again.
      ipc::BackupCommandResult too_large;
      too_large.CommandID = result.CommandID;
      too_large.DurationMs = result.DurationMs;
      too_large.Stderr = "result too large to send: " + e.Message();
      if (auto e2 = conn->SendTyped(env.ID, std::string(ipc::kTypeBackupResult), too_large); !e2.ok())
        log::Error("failed to send result", "commandId", req.CommandID, "error", e2);
    }
  }
  if (finish) finish();
}

// Nothing joins the thread, so `task` must own whatever it uses.
void StartDetachedThread(std::function<void()> task) { std::thread(std::move(task)).detach(); }

namespace {

// Under a burst the system may refuse another thread: that command fails, the
// helper and the commands already running go on.
void FailToStart(ipc::Conn& conn, const ipc::Envelope& env, const std::string& reason) {
  // Decoded only for the command ID; if that fails, the reply goes out with an empty one.
  ipc::BackupCommandRequest req;
  (void)json::Decode(env.Payload.empty() ? "null" : env.Payload.text, req);
  ipc::BackupCommandResult result;
  result.CommandID = req.CommandID;
  result.Stderr = "failed to start command: " + reason;
  log::Error("failed to start command", "commandId", req.CommandID, "error", reason);
  if (auto e = conn.SendTyped(env.ID, std::string(ipc::kTypeBackupResult), result); !e.ok())
    log::Error("failed to send result", "commandId", req.CommandID, "error", e);
}

}  // namespace

void CommandLoop(const Context& ctx, std::shared_ptr<ipc::Conn> conn, std::shared_ptr<backup::BackupManager> manager,
                 std::shared_ptr<VaultManagerRef> vault, std::chrono::nanoseconds idle, const TaskStarter& start_task) {
  // Shared with command tasks that may outlive the loop.
  auto canceller = std::make_shared<ActiveCommandCanceller>();
  auto in_progress = std::make_shared<std::atomic<int64_t>>(0);
  auto idle_deadline = Clock::now() + idle;

  for (;;) {
    // Looked at once per pass, so a cancellation may wait up to kPollInterval for the receive to
    // time out.
    if (ctx.Done()) return;
    if (Clock::now() >= idle_deadline) {
      // Tracked work (a background sync included) keeps the helper up too.
      if (in_progress->load() == 0 && !canceller->Busy()) {
        log::Info("idle timeout reached, shutting down");
        return;
      }
      // Work is still running: look again after a whole further idle period.
      idle_deadline = Clock::now() + idle;
    }
    static_cast<void>(conn->SetReadDeadline(Clock::now() + kPollInterval));  // our streams keep any deadline
    auto env = conn->Recv();
    if (!env) {
      if (Is(env.error(), ErrTimeout())) continue;
      log::Error("IPC recv error", "error", env.error());
      return;
    }
    // An envelope of any type counts as traffic, even one ignored below.
    idle_deadline = Clock::now() + idle;
    const std::string& type = env->Type;
    if (type == ipc::kTypePing) {
      if (auto e = conn->SendRaw(env->ID, std::string(ipc::kTypePong), "null"); !e.ok()) {
        log::Error("IPC pong send failed, connection likely dead", "error", e);
        return;
      }
    } else if (type == ipc::kTypeBackupCommand) {
      // Counted before the start: a quick task could otherwise take the count to -1 and miss the
      // test for the last one.
      in_progress->fetch_add(1);
      // `type` refers into `*env` and must not be read after this move. The envelope is shared
      // because a failed start still needs it for the reply.
      auto e = std::make_shared<const ipc::Envelope>(std::move(*env));
      try {
        start_task([conn, e, manager, vault, canceller, in_progress] {
          HandleBackupCommand(conn, *e, manager, vault, canceller.get(), in_progress);
          // fetch_sub returns the old value: with two running, the first to end sees 2 and the
          // last sees 1.
          if (in_progress->fetch_sub(1) == 1) sys::ReleaseFreeMemory();  // the last one running ended
        });
      } catch (const std::exception& ex) {
        // The task never ran, so its share of the count is taken back here.
        in_progress->fetch_sub(1);
        FailToStart(*conn, *e, ex.what());
      }
    } else if (type == ipc::kTypeBackupShutdown) {
      log::Info("received shutdown command");
      return;
    }
  }
}

}  // namespace kb::app
