#include "ipc/handshake.h"

#include <fstream>

#include "core/crypto/crypto.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/os/system.h"

namespace kb::ipc {

Result<std::string> TakePresessionKey() {
  if (!sys::HasEnv(kPresessionKeyEnv)) return Fail(std::string(kPresessionKeyEnv) + " is not set");
  std::string hex = sys::GetEnv(kPresessionKeyEnv);
  sys::UnsetEnv(kPresessionKeyEnv);
  if (hex.size() != 64) {
    return Fail(std::string(kPresessionKeyEnv) + " must hold 64 hexadecimal digits (32 bytes), got " +
                std::to_string(hex.size()) + " characters");
  }
  auto key = crypto::HexDecode(hex);
  if (!key) return Fail(std::string(kPresessionKeyEnv) + " is not hexadecimal: " + key.error().Message());
  return *key;
}

Result<std::string> ComputeSelfHash() {
  auto exe = sys::ExecutablePath();
  if (!exe) return Fail(exe.error());
  std::ifstream in(fs::FsPath(*exe), std::ios::binary);
  if (!in) return Fail("open " + *exe + ": cannot read");
  crypto::Sha256 h;
  std::string buf(1 << 16, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.Update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return Fail("read " + *exe + ": read error");
  return crypto::HexEncode(h.Final());
}

void FillPlatformIdentity(AuthRequest& req) {
  auto acct = sys::CurrentAccount();
  if (!acct) return;
  req.SID = acct->sid;
  req.Username = acct->username;
}

namespace {

// The agent's answer, waited for in short polls so that the end of `ctx` (a
// shutdown signal during start-up) is noticed within one poll.
Result<Envelope> RecvUntilDone(Conn& conn, const Context& ctx) {
  for (;;) {
    if (auto e = ctx.Err(); !e.ok()) return Fail(e);
    if (Error e = conn.SetReadDeadline(Clock::now() + kHandshakePoll); !e.ok()) return Fail(e);
    auto env = conn.Recv();
    if (!env && Is(env.error(), ErrTimeout())) continue;
    static_cast<void>(conn.SetReadDeadline(std::nullopt));  // the answer stands whatever becomes of the poll
    return env;
  }
}

}  // namespace

Error Authenticate(Conn& conn, const Context& ctx) {
  AuthRequest req;
  req.ProtocolVersion = 1;
  req.UID = 0;
  req.PID = sys::ProcessId();
  req.SessionID = "backup-" + std::to_string(req.PID);
  req.HelperRole = "backup";
  if (auto hash = ComputeSelfHash()) req.BinaryHash = *hash;
  FillPlatformIdentity(req);

  if (auto e = conn.SendTyped("auth", std::string(kTypeAuthRequest), req); !e.ok())
    return Error::Wrap("send auth request", e);
  auto env = RecvUntilDone(conn, ctx);
  if (!env) return Error::Wrap("recv auth response", env.error());
  if (env->Type != kTypeAuthResponse) return Error::New("expected auth_response, got " + env->Type);
  AuthResponse resp;
  if (auto e = json::Decode(env->Payload.empty() ? "null" : env->Payload.text, resp); !e.ok())
    return Error::Wrap("decode auth response", e);
  if (!resp.Accepted) return Error::New("auth rejected: " + resp.Reason);
  // An accepted answer without a usable key would leave frames signed with an
  // empty or guessable key: anyone able to write to the pipe could forge commands.
  if (resp.SessionKey.empty()) return Error::New("auth accepted without a session key");
  auto key = crypto::HexDecode(resp.SessionKey);
  if (!key) return Error::Wrap("decode session key", key.error());
  if (key->size() != kSessionKeySize)
    return Error::New("decode session key: want " + std::to_string(kSessionKeySize) + " bytes, got " +
                      std::to_string(key->size()));
  conn.SetSessionKey(std::move(*key));
  log::Info("authenticated with agent", "sessionID", req.SessionID);
  return Error();
}

}  // namespace kb::ipc
