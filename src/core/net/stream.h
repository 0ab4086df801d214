// A byte stream with deadlines (the agent's pipe or socket), and the local
// listener the agent side serves. Implementations are the platform's.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace kb {

// No value means no deadline.
using Deadline = std::optional<Clock::time_point>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte; ErrEOF() at the end, an error wrapping ErrTimeout()
  // when the read deadline passes.
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
  // Writes every byte or fails (ErrTimeout() when the write deadline passes).
  virtual Error Write(const void* buf, size_t n) = 0;
  virtual Error SetReadDeadline(Deadline d) = 0;
  virtual Error SetWriteDeadline(Deadline d) = 0;
  Error SetDeadline(Deadline d) {
    if (auto e = SetReadDeadline(d); !e.ok()) return e;
    return SetWriteDeadline(d);
  }
  virtual Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Reads exactly n bytes: ErrEOF() when nothing came, ErrUnexpectedEOF() when
// the stream ended part-way; `got` reports the bytes read.
Error ReadFull(Stream& s, void* buf, size_t n, size_t* got = nullptr);

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for one client until the deadline.
  virtual Result<std::unique_ptr<Stream>> Accept(Deadline d) = 0;
  virtual Error Close() = 0;
  virtual std::string Address() const = 0;
};

// The agent's endpoint: a Unix-domain socket path on POSIX, a named pipe on Windows.
Result<std::unique_ptr<Stream>> DialLocal(const std::string& address, Clock::duration connect_timeout);
Result<std::unique_ptr<Listener>> ListenLocal(const std::string& address);
// A fresh address for ListenLocal: the socket `name` in `dir` on POSIX, a
// uniquely named pipe \\.\pipe\<name>-... on Windows.
std::string LocalAddressIn(const std::string& dir, const std::string& name);
// A connected pair in this process (tests).
Result<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> LocalPair();

}  // namespace kb
