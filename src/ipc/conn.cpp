#include "ipc/conn.h"

#include <algorithm>
#include <cstring>

#include "core/crypto/crypto.h"

namespace kb::ipc {

const Error& ErrMessageTooLarge() {
  static const Error e = Error::New("message too large");
  return e;
}

std::string ComputeHMAC(std::string_view key, std::string_view id, uint64_t seq, std::string_view type,
                        std::string_view payload) {
  crypto::HmacSha256 mac(key);
  mac.Update(id);
  mac.Update(std::to_string(seq));
  mac.Update(type);
  mac.Update(payload);
  return crypto::HexEncode(mac.Final());
}

std::string ComputeHMAC(std::string_view key, const Envelope& env) {
  return ComputeHMAC(key, env.ID, env.Seq, env.Type,
                     env.Payload.empty() ? std::string_view("null") : std::string_view(env.Payload.text));
}

Conn::Conn(std::unique_ptr<Stream> stream, std::string presession_key)
    : stream_(std::move(stream)), presession_key_(std::move(presession_key)) {}

void Conn::SetSessionKey(std::string key) {
  std::unique_lock lk(key_mu_);
  session_key_ = std::move(key);
  has_session_key_ = true;
}

std::string Conn::SessionKey() const {
  std::shared_lock lk(key_mu_);
  return session_key_;
}

std::string Conn::CurrentKey() const {
  std::shared_lock lk(key_mu_);
  return has_session_key_ ? session_key_ : presession_key_;
}

Error Conn::Poison(Error err) {
  {
    std::lock_guard lk(first_err_mu_);
    if (first_write_err_.ok()) first_write_err_ = err;
  }
  write_poisoned_ = true;
  return err;
}

Error Conn::SendRaw(std::string id, std::string type, std::string payload_json) {
  return SendFrame(
      id, type, {}, [&](json::Writer& w) { w.Raw(payload_json); }, nullptr);
}

Error Conn::Send(Envelope env, uint64_t* seq_out) {
  return SendFrame(
      env.ID, env.Type, env.Error, [&](json::Writer& w) { w.Raw(env.Payload.text); }, seq_out);
}

Error Conn::SendFrame(std::string_view id, std::string_view type, std::string_view error,
                      const std::function<void(json::Writer&)>& payload, uint64_t* seq_out) {
  if (write_poisoned_) {
    std::lock_guard lk(first_err_mu_);
    if (!first_write_err_.ok()) return Error::Wrap("ipc: connection poisoned by prior write error", first_write_err_);
    return Error::New("ipc: connection poisoned by prior write error");
  }
  std::lock_guard lk(mu_);
  uint64_t seq = ++send_seq_;
  if (seq_out) *seq_out = seq;
  // The keys of Envelope, in its order.
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.String(id);
  w.Key("seq");
  w.Uint(seq);
  w.Key("type");
  w.String(type);
  w.Key("payload");
  const size_t payload_at = w.Str().size();
  payload(w);
  const std::string_view signed_payload = std::string_view(w.Str()).substr(payload_at);
  std::string hmac = ComputeHMAC(CurrentKey(), id, seq, type, signed_payload);
  if (!error.empty()) {
    w.Key("error");
    w.String(error);
  }
  w.Key("hmac");
  w.String(hmac);
  w.EndObject();
  const std::string& body = w.Str();
  if (body.size() > kMaxFrameSize)
    return Error::WithCause(
        "ipc: message too large: " + std::to_string(body.size()) + " > " + std::to_string(kMaxFrameSize),
        ErrMessageTooLarge());
  int64_t t = write_timeout_ns_.load();
  auto timeout = t > 0 ? std::chrono::nanoseconds(t) : std::chrono::nanoseconds(kDefaultWriteTimeout);
  if (auto e = stream_->SetWriteDeadline(Clock::now() + timeout); !e.ok())
    return Error::Wrap("ipc: set write deadline", e);
  struct ClearDeadline {
    Stream* s;
    ~ClearDeadline() { static_cast<void>(s->SetWriteDeadline(std::nullopt)); }  // the frame's outcome stands
  } clear{stream_.get()};
  // Header and body leave in one write: one system call per frame, and the
  // reader never wakes for a header whose body has not been sent yet. A failed
  // write is the header's: the peer cannot count on any part of the frame.
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame.append(body);
  if (auto e = stream_->Write(frame.data(), frame.size()); !e.ok()) return Poison(Error::Wrap("ipc: write header", e));
  return Error();
}

Error Conn::WriteRaw(std::string_view bytes) {
  std::lock_guard lk(mu_);
  return stream_->Write(bytes.data(), bytes.size());
}

Error Conn::SetReadDeadline(Deadline d) {
  read_deadline_ = d;
  return stream_->SetReadDeadline(d);
}

Error Conn::SetDeadline(Deadline d) {
  if (auto e = SetReadDeadline(d); !e.ok()) return e;
  return SetWriteDeadline(d);
}

// Reads n bytes of a frame. Only the very first byte of a frame waits under
// the caller's deadline (the command loop's poll); once a frame has begun, the
// rest is read whole, each stretch of silence bounded by the frame time-out,
// so a poll that ends mid-frame can never leave the stream out of step.
Error Conn::ReadFrameBytes(char* buf, size_t n, bool first, const char* what) {
  size_t off = 0;
  while (off < n) {
    bool frame_begun = !first || off > 0;
    if (frame_begun) {
      if (Error e = stream_->SetReadDeadline(Clock::now() + frame_timeout_); !e.ok()) return Error::Wrap(what, e);
    }
    auto r = stream_->Read(buf + off, n - off);
    if (!r) {
      Error e = r.error();
      if (Is(e, ErrEOF()) && frame_begun) e = ErrUnexpectedEOF();
      if (frame_begun && Is(e, ErrTimeout())) {
        auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(frame_timeout_).count() / 1000.0;
        char t[32];
        std::snprintf(t, sizeof t, "%g", secs);
        e = Error::New(std::string("incomplete frame: no data for ") + t + "s");
      }
      return Error::Wrap(what, e);
    }
    off += *r;
  }
  return Error();
}

Result<Envelope> Conn::Recv() {
  unsigned char hdr[4];
  Error err = ReadFrameBytes(reinterpret_cast<char*>(hdr), 4, true, "ipc: read header");
  if (err.ok()) {
    uint32_t len = (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) | hdr[3];
    if (len > kMaxFrameSize) {
      err = Error::New("ipc: message too large: " + std::to_string(len) + " > " + std::to_string(kMaxFrameSize));
    } else if (len == 0) {
      err = Error::New("ipc: zero-length message");
    } else {
      // The body grows with the bytes that arrive (each stretch at most what
      // has come so far): a peer that declares a large frame and sends
      // little costs memory for what it sent, not for what it declared.
      std::string body;
      while (err.ok() && body.size() < len) {
        const size_t at = body.size();
        const size_t step = std::min<size_t>(len - at, std::max(kFirstBodyRead, at));
        body.resize(at + step);
        err = ReadFrameBytes(body.data() + at, step, false, "ipc: read payload");
      }
      if (err.ok()) {
        // The caller's deadline again; the frame is read whatever becomes of it.
        static_cast<void>(stream_->SetReadDeadline(read_deadline_));
        Envelope env;
        if (auto e = json::Decode(body, env); !e.ok()) return Fail(Error::Wrap("ipc: unmarshal envelope", e));
        std::string expected = ComputeHMAC(CurrentKey(), env);
        if (!crypto::ConstantTimeEqual(expected, env.HMAC)) return Fail("ipc: HMAC mismatch");
        if (env.Seq == 0) return Fail("ipc: invalid sequence number 0");
        uint64_t last = recv_seq_.load();
        if (env.Seq <= last)
          return Fail("ipc: sequence number " + std::to_string(env.Seq) + " <= last " + std::to_string(last) +
                      " (replay/duplicate)");
        recv_seq_ = env.Seq;
        return env;
      }
    }
  }
  static_cast<void>(stream_->SetReadDeadline(read_deadline_));  // the read's own error is the one to report
  return Fail(err);
}

}  // namespace kb::ipc
