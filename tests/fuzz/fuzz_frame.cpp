// Feeds arbitrary bytes to the receiving side of a connection, as the agent's
// side of the pipe would deliver them: frames are read until the first error.
// The bytes come from memory, not a socket, so each input costs microseconds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ipc/conn.h"

namespace {

// A stream over one input: reads hand out the bytes in pieces of varying
// size (the pipe does not keep frame boundaries), then the end of the stream.
class InputStream : public kb::Stream {
 public:
  InputStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  kb::Result<size_t> Read(void* buf, size_t n) override {
    if (off_ >= size_) return kb::Fail(kb::ErrEOF());
    size_t k = std::min({n, size_ - off_, size_t{1} + (off_ * 7919 % 97)});
    std::memcpy(buf, data_ + off_, k);
    off_ += k;
    return k;
  }
  kb::Error Write(const void*, size_t) override { return kb::Error(); }
  kb::Error SetReadDeadline(kb::Deadline) override { return kb::Error(); }
  kb::Error SetWriteDeadline(kb::Deadline) override { return kb::Error(); }
  kb::Error Close() override { return kb::Error(); }
  std::string LocalAddr() const override { return "fuzz"; }
  std::string RemoteAddr() const override { return "fuzz"; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the key: the pre-session key, or a session key set as
  // after the handshake (frames signed with it then verify and are numbered).
  const std::string pre(32, 'k');
  kb::ipc::Conn conn(std::make_unique<InputStream>(data, size), pre);
  if (size > 0 && (data[0] & 1)) conn.SetSessionKey(std::string(32, 's'));
  for (int i = 0; i < 64; ++i) {
    auto env = conn.Recv();
    if (!env) break;
    // What the command loop does with every envelope it accepts.
    if (env->Type == "ping") (void)conn.SendRaw(env->ID, "pong", "null");
  }
  return 0;
}
