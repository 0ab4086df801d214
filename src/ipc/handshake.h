// The helper's side of the handshake with the agent.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "ipc/conn.h"
#include "ipc/messages.h"

namespace kb::ipc {

inline constexpr const char* kPresessionKeyEnv = "KAVRIN_IPC_PRESESSION_KEY";
// Length of the session key the agent hands out (HMAC-SHA-256 key).
inline constexpr size_t kSessionKeySize = 32;
// How often the wait for the agent's answer looks at its context.
inline constexpr std::chrono::milliseconds kHandshakePoll{250};

// The pre-session key shared with the agent: 64 hexadecimal digits in
// KAVRIN_IPC_PRESESSION_KEY. The variable is removed from the environment once
// read, so tools the helper starts never inherit it.
Result<std::string> TakePresessionKey();

// SHA-256 of the running executable as 64 lower-case hexadecimal digits.
Result<std::string> ComputeSelfHash();
// Fills `sid` and `username` from the current account; leaves them empty on failure.
void FillPlatformIdentity(AuthRequest& req);
// Sends the auth request, checks the agent's answer and installs the session key.
// An accepted answer must carry a session key of kSessionKeySize bytes; without
// one the handshake fails ("auth accepted without a session key",
// "decode session key: want 32 bytes, got N").
// The answer is awaited until it comes or `ctx` ends (a shutdown during start-up:
// "recv auth response: context canceled").
Error Authenticate(Conn& conn, const Context& ctx = Context::Background());

}  // namespace kb::ipc
