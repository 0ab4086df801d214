// What a command handler receives, and the shape of the dispatch table.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/canceller.h"
#include "app/vault_holder.h"
#include "backup/manager.h"
#include "core/context.h"
#include "core/text/json_record.h"
#include "ipc/conn.h"
#include "ipc/messages.h"

namespace kb::app {

struct CommandEnv {
  Context ctx = Context::Background();  // tracked commands get their tracked context
  std::string commandId;
  std::string_view payload;                        // raw JSON of the request's payload
  int64_t timeoutMs = 0;                           // carried, never applied
  std::shared_ptr<backup::BackupManager> manager;  // absent without backup configured
  std::shared_ptr<VaultManagerRef> vault;
  std::shared_ptr<ipc::Conn> conn;
  ActiveCommandCanceller* canceller = nullptr;
  std::string commandType;
  // The loop's count of running work: work a command leaves running (the
  // automatic vault sync) counts too, so the idle stop never cuts it off.
  std::shared_ptr<std::atomic<int64_t>> inProgress;
};

using Handler = std::function<ipc::BackupCommandResult(CommandEnv&)>;

struct CommandEntry {
  std::string_view type;
  Handler handler;
  bool tracked = false;             // cancellable by backup_stop
  bool untrack_after_send = false;  // tracking ends once the result is sent
  bool runs_without_manager = false;
};

// The table of command types whose handlers exist.
const std::vector<CommandEntry>& CommandTable();
const CommandEntry* FindCommand(std::string_view type);

inline constexpr const char* kNotConfigured = "backup not configured on this device";

// The room an answer's stdout may take in its message once escaped: the frame
// less what the envelope and the other result fields need, identifiers included.
inline constexpr size_t kAnswerRoom = ipc::kMaxFrameSize - 64 * 1024;

// Sets `r`'s stdout to the JSON of `value`. An answer whose escaped text would
// not fit in `room` is written again without its per-item lists and says so
// (ListsOmitted); the full text is never built beyond `room`.
template <class T>
void SetAnswer(ipc::BackupCommandResult& r, const T& value, size_t room = kAnswerRoom) {
  json::Writer full(room);
  json::Write(full, value);
  if (!full.Full() && json::QuotedLength(full.Str()) <= room) {
    r.ListsOmitted = full.ListsLeftOut();  // lists a record did not hold
    r.Stdout = full.Take();
    return;
  }
  json::Writer lean;
  lean.LeaveListsOut(true);
  json::Write(lean, value);
  r.Stdout = lean.Take();
  r.ListsOmitted = lean.ListsLeftOut();
}

// Success with `value` as JSON text, or the error's text.
template <class T>
ipc::BackupCommandResult MarshalResult(const T& value, const Error& err) {
  ipc::BackupCommandResult r;
  if (!err.ok()) {
    r.Stderr = err.Message();
    return r;
  }
  r.Success = true;
  SetAnswer(r, value);
  return r;
}
ipc::BackupCommandResult FailResult(const std::string& message);

// Runs one command through the table.
ipc::BackupCommandResult ExecuteCommand(CommandEnv& env);

}  // namespace kb::app
