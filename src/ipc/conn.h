// A connection of whole messages over a byte stream: length-framed JSON
// envelopes, HMAC-SHA-256 signed and numbered against replay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/net/stream.h"
#include "core/text/json_record.h"
#include "ipc/envelope.h"

namespace kb::ipc {

inline constexpr uint32_t kMaxFrameSize = 16 * 1024 * 1024;
// A frame body is read in stretches: the first this long, each later one as
// long as what has arrived, up to the declared length.
inline constexpr size_t kFirstBodyRead = 64 * 1024;
inline constexpr std::chrono::seconds kDefaultWriteTimeout{30};
// Once the first byte of a frame has arrived, the rest must follow within this
// time of the previous bytes; otherwise the stream counts as broken.
inline constexpr std::chrono::seconds kDefaultFrameTimeout{30};

// Identity of the error of a Send whose envelope exceeds the frame limit.
const Error& ErrMessageTooLarge();

// The HMAC of an envelope as 64 lower-case hexadecimal digits.
std::string ComputeHMAC(std::string_view key, const Envelope& env);
std::string ComputeHMAC(std::string_view key, std::string_view id, uint64_t seq, std::string_view type,
                        std::string_view payload);

// Threads: any number of threads may send at once (Send, SendTyped, SendRaw,
// WriteRaw): frames are written whole under the write lock, numbered in the
// order they are written, and after a failed or timed-out write every later
// send fails with that first error (Poisoned). One thread at a time receives
// (Recv, SetReadDeadline and SetFrameTimeout belong to that thread), while
// others send. The session key may be set from one thread while others send
// or receive; a frame is signed with the key current when it is built.
// Close only once no other thread uses the connection: a receiver blocked in
// Recv ends at its read deadline, not at a Close from another thread.
class Conn {
 public:
  Conn(std::unique_ptr<Stream> stream, std::string presession_key);

  // `seq_out`, when given, receives the sequence number the frame carried.
  Error Send(Envelope env, uint64_t* seq_out = nullptr);
  // The payload record is encoded straight into the frame: one text per message.
  template <class T>
  Error SendTyped(std::string_view id, std::string_view type, const T& payload) {
    return SendFrame(
        id, type, {}, [&](json::Writer& w) { json::Write(w, payload); }, nullptr);
  }
  // A payload that is already JSON text (empty sends null).
  Error SendRaw(std::string id, std::string type, std::string payload_json);
  Result<Envelope> Recv();

  void SetSessionKey(std::string key);
  std::string SessionKey() const;
  void SetWriteTimeout(std::chrono::nanoseconds d) { write_timeout_ns_ = d.count(); }
  // How long a begun frame may stall (tests shorten it).
  void SetFrameTimeout(std::chrono::nanoseconds d) { frame_timeout_ = d; }

  Error Close() { return stream_->Close(); }
  std::string LocalAddr() const { return stream_->LocalAddr(); }
  std::string RemoteAddr() const { return stream_->RemoteAddr(); }
  Error SetDeadline(Deadline d);
  Error SetReadDeadline(Deadline d);
  Error SetWriteDeadline(Deadline d) { return stream_->SetWriteDeadline(d); }

  bool Poisoned() const { return write_poisoned_.load(); }

  // For test peers that build frames by hand: take the next sequence number,
  // and write bytes as they stand under the write lock.
  uint64_t ReserveSeq() { return ++send_seq_; }
  Error WriteRaw(std::string_view bytes);

 private:
  // Builds the envelope's JSON in one text, `payload` writing its value in
  // place and the HMAC taken over that span, then writes the frame.
  Error SendFrame(std::string_view id, std::string_view type, std::string_view error,
                  const std::function<void(json::Writer&)>& payload, uint64_t* seq_out);
  std::string CurrentKey() const;
  Error Poison(Error err);
  Error ReadFrameBytes(char* buf, size_t n, bool first, const char* what);

  std::unique_ptr<Stream> stream_;
  const std::string presession_key_;
  std::string session_key_;
  bool has_session_key_ = false;
  mutable std::shared_mutex key_mu_;
  std::atomic<uint64_t> send_seq_{0};
  std::atomic<uint64_t> recv_seq_{0};
  std::mutex mu_;  // the write lock
  std::atomic<int64_t> write_timeout_ns_{0};
  std::atomic<bool> write_poisoned_{false};
  std::mutex first_err_mu_;
  Error first_write_err_;
  Deadline read_deadline_;  // the caller's; restored after a frame completes
  std::chrono::nanoseconds frame_timeout_ = kDefaultFrameTimeout;
};

}  // namespace kb::ipc
