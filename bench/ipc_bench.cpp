// Signed frame throughput (encode + HMAC + write, read + verify) and ping/pong
// round trips through the real command loop over a Unix socket.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "app/command_loop.h"
#include "core/log.h"
#include "ipc/conn.h"

namespace {

const std::string kKey(32, 'k');

void BM_FrameSendRecv(benchmark::State& state) {
  auto pair = kb::LocalPair();
  kb::ipc::Conn tx(std::move(pair->first), kKey), rx(std::move(pair->second), kKey);
  // A JSON string payload of the requested size.
  std::string payload = "\"" + std::string(static_cast<size_t>(state.range(0)) - 2, 'x') + "\"";
  // A sender that keeps the socket full; the timed loop receives and verifies.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop && tx.SendRaw("id", "t", payload).ok()) {
    }
  });
  for (auto _ : state) {
    auto env = rx.Recv();
    if (!env) state.SkipWithError(env.error().Message().c_str());
  }
  stop = true;
  static_cast<void>(rx.Close());  // ends the sender's writes; the figures are taken
  sender.join();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameSendRecv)->Arg(1024)->Arg(1 << 20)->UseRealTime();

void BM_PingPongRoundTrip(benchmark::State& state) {
  kb::log::SetSink([](std::string_view) {});
  auto pair = kb::LocalPair();
  auto helper = std::make_shared<kb::ipc::Conn>(std::move(pair->first), kKey);
  kb::ipc::Conn agent(std::move(pair->second), kKey);
  auto [ctx, cancel] = kb::WithCancel(kb::Context::Background());
  std::thread loop([&, c = ctx] {
    kb::app::CommandLoop(c, helper, nullptr, std::make_shared<kb::app::VaultManagerRef>(), std::chrono::minutes(30));
  });
  for (auto _ : state) {
    (void)agent.SendRaw("p", "ping", "null");
    auto pong = agent.Recv();
    if (!pong) state.SkipWithError(pong.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  (void)agent.SendRaw("s", "backup_shutdown", "null");
  loop.join();
  cancel();
}
BENCHMARK(BM_PingPongRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
