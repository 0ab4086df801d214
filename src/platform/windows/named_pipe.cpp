// Named pipes in byte mode with overlapped I/O: the Windows transport between
// agent and helper. Every wait is bounded by the stream's deadline and wakes
// when the stream is closed.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/crypto/crypto.h"
#include "core/net/stream.h"
#include "platform/windows/win_util.h"

namespace kb {
namespace {

// Size hint for each direction of a pipe instance.
constexpr DWORD kBufferSize = 64 * 1024;

// Each wait lasts a second at most: 2500 ms left gives 1000, 40 ms left gives 41. The added
// millisecond makes up for the truncating cast, so that a wait does not end just short of the
// deadline. Callers check the clock themselves before each wait.
DWORD WaitSliceMs(const Deadline& d) {
  if (!d) return 1000;  // re-check periodically so deadline changes apply
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left + 1, 1000));
}

// In a read these codes mean that the other end is gone: Transfer then gives 0 bytes, which Read
// turns into ErrEOF. A write reports them as errors.
bool IsDisconnect(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA ||
         code == ERROR_HANDLE_EOF;
}

// A read and a write may run at the same time in different threads, each with its own OVERLAPPED
// and event. mu_ guards closed_, busy_ and the deadlines and is not held while a transfer waits;
// otherwise Close and the deadline setters would block behind it.
class PipeStream : public Stream {
 public:
  PipeStream(HANDLE h, std::string local, std::string remote)
      : h_(h), local_(std::move(local)), remote_(std::move(remote)) {}
  // Close comes first because it waits for running transfers, and these still wait on
  // closed_event_.
  ~PipeStream() override {
    static_cast<void>(Close());  // no one is left to tell
    CloseHandle(closed_event_);
  }

  // May return fewer than n bytes. Zero bytes for a non-empty request means the other end has
  // closed; a request for 0 bytes is not taken as the end.
  Result<size_t> Read(void* buf, size_t n) override {
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1 << 30));
    auto got = Transfer(true, buf, want);
    if (!got) return Fail(got.error());
    if (*got == 0 && n > 0) return Fail(ErrEOF());
    return static_cast<size_t>(*got);
  }

  // Returns after all n bytes are out or at the first error. After an error part of the data may
  // already have been sent, and the count is not reported. The deadline is a point in time, so it
  // bounds the whole loop and not each chunk.
  Error Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1 << 30));
      auto put = Transfer(false, const_cast<char*>(p), chunk);
      if (!put) return put.error();
      p += *put;
      n -= *put;
    }
    return Error();
  }

  // A read that is already waiting is not woken; it picks up the new deadline at its next slice,
  // after a second at most. An empty deadline means no limit.
  Error SetReadDeadline(Deadline d) override {
    std::lock_guard lk(mu_);
    read_deadline_ = d;
    return Error();
  }
  Error SetWriteDeadline(Deadline d) override {
    std::lock_guard lk(mu_);
    write_deadline_ = d;
    return Error();
  }

  Error Close() override {
    std::unique_lock lk(mu_);
    if (closed_) return Error();
    // Set under the lock before waiting, so no new transfer can start and busy_ can just fall to
    // 0.
    closed_ = true;
    SetEvent(closed_event_);
    // Running reads and writes see the event, cancel and leave; only then
    // may the handle go.
    idle_.wait(lk, [&] { return busy_ == 0; });
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return Error();
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  // One overlapped read or write; the bytes moved, or an error.
  Result<DWORD> Transfer(bool reading, void* buf, DWORD n) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return Fail(ErrClosed());
      // Counted under the same lock as the closed_ check: either Close sees this transfer and
      // waits for it, or the transfer sees closed_ and never touches the handle.
      ++busy_;
    }
    auto r = TransferLocked(reading, buf, n);
    {
      std::lock_guard lk(mu_);
      --busy_;
    }
    idle_.notify_all();
    return r;
  }

  // Despite its name it runs without mu_, which it takes itself to read the deadline; a caller
  // holding mu_ would deadlock. The caller must have raised busy_ so that h_ stays open.
  Result<DWORD> TransferLocked(bool reading, void* buf, DWORD n) {
    OVERLAPPED ov{};
    // One event per transfer, since a read and a write on the same handle could not tell whose
    // completion a shared one signals.
    win::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.Valid()) return Fail(win::LastError("create event"));
    ov.hEvent = event.get();
    const std::string op = reading ? "read " : "write ";
    BOOL ok = reading ? ReadFile(h_, buf, n, nullptr, &ov) : WriteFile(h_, buf, n, nullptr, &ov);
    if (!ok) {
      DWORD err = GetLastError();
      if (reading && IsDisconnect(err)) return 0;
      if (err != ERROR_IO_PENDING) return Fail(win::LastError(op + remote_, err));
      bool timed_out = false, closed = false;
      // If both are signaled the lower index is reported, so a finished transfer wins over a
      // close.
      HANDLE waits[2] = {ov.hEvent, closed_event_};
      for (;;) {
        Deadline d;
        {
          std::lock_guard lk(mu_);
          d = reading ? read_deadline_ : write_deadline_;
        }
        if (d && Clock::now() >= *d) {
          timed_out = true;
          break;
        }
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, WaitSliceMs(d));
        if (w == WAIT_OBJECT_0) break;
        if (w == WAIT_OBJECT_0 + 1) {
          closed = true;
          break;
        }
        if (w == WAIT_FAILED) return Fail(win::LastError("wait"));
      }
      // Cancelling is just a request. The system may still use ov and buf until the operation
      // ends, so the blocking result call below has to come before the return.
      if (timed_out || closed) CancelIoEx(h_, &ov);
      DWORD moved = 0;
      // Waits for the cancellation to finish: bytes that arrived meanwhile are kept.
      if (GetOverlappedResult(h_, &ov, &moved, TRUE)) return moved;
      err = GetLastError();
      // Bytes moved before the cancellation count as success, so a read cut off after 3 bytes
      // returns 3; the next call then meets the close or the deadline.
      if (err == ERROR_OPERATION_ABORTED) {
        if (moved > 0) return moved;
        if (closed) return Fail(ErrClosed());
        return Fail(Error::WithCause(op + remote_ + ": i/o timeout", ErrTimeout()));
      }
      if (reading && IsDisconnect(err)) return 0;
      return Fail(win::LastError(op + remote_, err));
    }
    DWORD moved = 0;
    if (!GetOverlappedResult(h_, &ov, &moved, TRUE)) {
      DWORD err = GetLastError();
      if (reading && IsDisconnect(err)) return 0;
      return Fail(win::LastError(op + remote_, err));
    }
    return moved;
  }

  HANDLE h_;
  // Manual reset: once set it stays set, so a blocked reader and a blocked writer both wake.
  HANDLE closed_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::mutex mu_;
  std::condition_variable idle_;
  int busy_ = 0;
  bool closed_ = false;
  Deadline read_deadline_, write_deadline_;
  std::string local_, remote_;
};

// With first set, creation fails if the name already exists, so a listener does not join another
// one's pipe. The caller owns the returned handle.
Result<HANDLE> NewInstance(const std::wstring& name, bool first) {
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE h = CreateNamedPipeW(name.c_str(), open_mode,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::LastError("listen " + win::Utf8(name)));
  return h;
}

// Holds one unconnected instance at a time. Accept gives it to the new stream, and the next Accept
// creates another.
class PipeListener : public Listener {
 public:
  PipeListener(std::string address, HANDLE pending) : address_(std::move(address)), pending_(pending) {}
  ~PipeListener() override { static_cast<void>(Close()); }  // no one is left to tell

  Result<std::unique_ptr<Stream>> Accept(Deadline d) override {
    if (!pending_.Valid()) {
      auto h = NewInstance(win::Wide(address_), false);
      if (!h) return Fail(h.error());
      pending_.Reset(*h);
    }
    OVERLAPPED ov{};
    win::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ov.hEvent = event.get();
    bool connected = ConnectNamedPipe(pending_.get(), &ov) != 0;
    if (!connected) {
      DWORD err = GetLastError();
      // The client connected between the creation of the instance and this call. That is a
      // success, and the usual case in LocalPair.
      if (err == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (err != ERROR_IO_PENDING) {
        return Fail(win::LastError("accept " + address_, err));
      }
    }
    if (!connected) {
      for (;;) {
        // On a time-out pending_ keeps its instance, so a later Accept can wait on it again.
        if (d && Clock::now() >= *d) {
          CancelIoEx(pending_.get(), &ov);
          DWORD ignored = 0;
          if (GetOverlappedResult(pending_.get(), &ov, &ignored, TRUE)) break;  // a client came after all
          return Fail(Error::WithCause("accept " + address_ + ": i/o timeout", ErrTimeout()));
        }
        if (WaitForSingleObject(ov.hEvent, WaitSliceMs(d)) == WAIT_OBJECT_0) {
          DWORD ignored = 0;
          if (!GetOverlappedResult(pending_.get(), &ov, &ignored, FALSE))
            return Fail(win::LastError("accept " + address_));
          break;
        }
      }
    }
    return std::unique_ptr<Stream>(new PipeStream(pending_.Release(), address_, "client"));
  }

  Error Close() override {
    pending_.Reset();
    return Error();
  }
  std::string Address() const override { return address_; }

 private:
  std::string address_;
  win::Handle pending_;
};

}  // namespace

// Pipe names do not live in a directory, so the first argument is ignored. The process id and
// random digits keep names apart between processes and within one.
std::string LocalAddressIn(const std::string&, const std::string& name) {
  return R"(\\.\pipe\)" + name + "-" + std::to_string(GetCurrentProcessId()) + "-" + crypto::RandomHex(6);
}

Result<std::unique_ptr<Stream>> DialLocal(const std::string& address, Clock::duration connect_timeout) {
  std::wstring name = win::Wide(address);
  auto deadline = Clock::now() + connect_timeout;
  // The agent may still be creating its pipe, or every instance may be busy:
  // retry until the time-out.
  for (;;) {
    // The identification level lets the server learn who the client is but not act in its name.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::unique_ptr<Stream>(new PipeStream(h, "client", address));
    DWORD err = GetLastError();
    bool retry = err == ERROR_FILE_NOT_FOUND || err == ERROR_PIPE_BUSY;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (!retry) return Fail(win::LastError("open", err));
    // Checked after the attempt, so even a time-out of 0 tries once.
    if (left <= 0) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(connect_timeout).count();
      return Fail(Error::WithCause("open: timed out after " + std::to_string(secs) + "s: " + win::ErrorText(err),
                                   ErrTimeout()));
    }
    // WaitNamedPipeW returns at once if the pipe does not exist, hence the plain sleep for that
    // case. left is at least 1 here; 0 would select the pipe's default wait.
    if (err == ERROR_PIPE_BUSY)
      WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::min<long long>(left, 50)));
    else
      Sleep(static_cast<DWORD>(std::min<long long>(left, 50)));
  }
}

Result<std::unique_ptr<Listener>> ListenLocal(const std::string& address) {
  auto h = NewInstance(win::Wide(address), true);
  if (!h) return Fail(h.error());
  return std::unique_ptr<Listener>(new PipeListener(address, *h));
}

// One thread is enough: ListenLocal has already created an instance, so the dial connects before
// Accept runs. The listener goes away on return, while each stream owns its handle.
Result<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> LocalPair() {
  auto listener = ListenLocal(LocalAddressIn("", "kavrin-pair"));
  if (!listener) return Fail(listener.error());
  auto client = DialLocal((*listener)->Address(), std::chrono::seconds(5));
  if (!client) return Fail(client.error());
  auto server = (*listener)->Accept(Clock::now() + std::chrono::seconds(5));
  if (!server) return Fail(server.error());
  return std::make_pair(std::move(*client), std::move(*server));
}

}  // namespace kb
