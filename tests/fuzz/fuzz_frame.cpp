// Feeds arbitrary bytes to the receiving side of a connection.
#include <cstddef>
#include <cstdint>
#include <thread>

#include "ipc/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pair = kb::LocalPair();
  if (!pair) return 0;
  auto writer = std::move(pair->first);
  kb::ipc::Conn conn(std::move(pair->second), std::string(32, 'k'));
  conn.SetFrameTimeout(std::chrono::milliseconds(20));
  std::thread feed([&] {
    writer->Write(data, size);
    writer->Close();
  });
  for (int i = 0; i < 64; ++i) {
    conn.SetReadDeadline(kb::Clock::now() + std::chrono::milliseconds(20));
    auto env = conn.Recv();
    if (!env) break;
  }
  feed.join();
  return 0;
}
