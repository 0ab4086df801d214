// A stand-in for the helper that misbehaves on purpose, for agent-sim's own
// tests: KB_FAKE_HELPER_MODE "linger" stays alive after a rejected handshake;
// "unsolicited" sends a result nobody asked for, then serves pings until shut down.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/crypto/crypto.h"
#include "core/net/stream.h"
#include "ipc/conn.h"
#include "ipc/handshake.h"
#include "ipc/messages.h"

int main(int argc, char** argv) {
  using namespace kb;
  if (argc < 3) return 3;
  std::string mode = std::getenv("KB_FAKE_HELPER_MODE") ? std::getenv("KB_FAKE_HELPER_MODE") : "";
  auto key = ipc::TakePresessionKey();
  auto stream = DialLocal(argv[2], std::chrono::seconds(5));
  if (!key || !stream) return 3;
  ipc::Conn conn(std::move(*stream), *key);
  Error auth = ipc::Authenticate(conn);
  if (!auth.ok() && mode == "linger") std::this_thread::sleep_for(std::chrono::seconds(60));
  if (!auth.ok()) return 1;
  (void)conn.SendRaw("caps", std::string(ipc::kTypeBackupReady), "{}");
  if (mode == "unsolicited") {
    (void)conn.SendRaw("vault-auto-sync-snap-1", std::string(ipc::kTypeBackupResult),
                       R"({"commandId":"","success":true,"stdout":"{\"synced\":1}","stderr":"","durationMs":0})");
  }
  for (;;) {
    auto env = conn.Recv();
    if (!env || env->Type == ipc::kTypeBackupShutdown) return 0;
    if (env->Type == ipc::kTypePing) (void)conn.SendRaw(env->ID, std::string(ipc::kTypePong), "null");
  }
}
