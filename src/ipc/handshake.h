// The helper's side of the handshake with the agent.
#pragma once

#include <string>

#include "core/error.h"
#include "ipc/conn.h"
#include "ipc/messages.h"

namespace kb::ipc {

inline constexpr const char* kPresessionKeyEnv = "KAVRIN_IPC_PRESESSION_KEY";

// The pre-session key shared with the agent: 64 hexadecimal digits in
// KAVRIN_IPC_PRESESSION_KEY. The variable is removed from the environment once
// read, so tools the helper starts never inherit it.
Result<std::string> TakePresessionKey();

// SHA-256 of the running executable as 64 lower-case hexadecimal digits.
Result<std::string> computeSelfHash();
// Fills `sid` and `username` from the current account; leaves them empty on failure.
void fillPlatformIdentity(AuthRequest& req);
// Sends the auth request, checks the agent's answer and installs the session key.
Error authenticate(Conn& conn);

}  // namespace kb::ipc
