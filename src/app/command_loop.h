// The command loop: the only receiver on the agent connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app/command_env.h"
#include "core/context.h"
#include "ipc/conn.h"

namespace kb::app {

inline constexpr std::chrono::minutes kIdleTimeout{30};
inline constexpr std::chrono::seconds kPollInterval{1};

// Starts a command's task; throws std::system_error when no thread can be had.
// Tests replace it to see a start that fails.
using TaskStarter = std::function<void(std::function<void()>)>;
void StartDetachedThread(std::function<void()> task);

// Serves envelopes until a shutdown command, a cancelled context, a receive
// error, a failed pong or `idle` without traffic while no command runs. A
// command whose task cannot be started is answered with a failed result
// ("failed to start command: <reason>"); the loop goes on.
void CommandLoop(const Context& ctx, std::shared_ptr<ipc::Conn> conn, std::shared_ptr<backup::BackupManager> manager,
                 std::shared_ptr<VaultManagerRef> vault, std::chrono::nanoseconds idle,
                 const TaskStarter& start_task = StartDetachedThread);

// Runs one "backup_command" envelope and sends its result.
void HandleBackupCommand(std::shared_ptr<ipc::Conn> conn, const ipc::Envelope& env,
                         std::shared_ptr<backup::BackupManager> manager, std::shared_ptr<VaultManagerRef> vault,
                         ActiveCommandCanceller* canceller,
                         std::shared_ptr<std::atomic<int64_t>> in_progress = nullptr);

}  // namespace kb::app
