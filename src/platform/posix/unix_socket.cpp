// Unix-domain stream sockets: the POSIX transport between agent and helper.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/net/stream.h"

namespace kb {
namespace {

Error Errno(const std::string& op) { return Error::New(op + ": " + std::strerror(errno)); }

// Turns a deadline into one poll interval of at most a second; callers loop and check the deadline
// themselves. With 5 s left it gives 1000. With 2.6 ms left the cast gives 2 and the added 1 makes
// it 3, so poll wakes after the deadline, not just before it.
int PollTimeoutMs(const Deadline& d) {
  if (!d) return 1000;  // re-check periodically so deadline changes apply
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, 1000));
}

// A stream over a non-blocking socket that it owns. Read and Write try the call first and go to
// Wait only when the socket is not ready, so an expired deadline does not hold back bytes that can
// move at once. mu_ guards the two deadlines, which may be changed while another thread is
// waiting.
class UnixStream : public Stream {
 public:
  UnixStream(int fd, std::string local, std::string remote)
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {
    // The existing flags are read and kept; setting O_NONBLOCK alone would clear the others.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  }
  ~UnixStream() override { static_cast<void>(Close()); }  // no one is left to tell

  Result<size_t> Read(void* buf, size_t n) override {
    for (;;) {
      if (closed_) return Fail(ErrClosed());
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return Fail(ErrEOF());
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errno("read " + remote_));
      if (auto e = Wait(POLLIN, true); !e.ok()) return Fail(e);
    }
  }

  // Returns success only when all n bytes are handed to the socket. After an error some of them
  // may already have gone out, and the count is not reported, so the caller can't resume the
  // message.
  Error Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    size_t off = 0;
    while (off < n) {
      if (closed_) return ErrClosed();
      ssize_t w = ::send(fd_, p + off, n - off, MSG_NOSIGNAL);
      if (w > 0) {
        off += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Errno("write " + remote_);
      if (auto e = Wait(POLLOUT, false); !e.ok()) return e;
    }
    return Error();
  }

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
    // The exchange lets only the first caller close the descriptor. A second close could hit an
    // unrelated file that has since been given the same number.
    if (closed_.exchange(true)) return Error();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    return Error();
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  // Blocks until the socket is ready, the deadline for that direction passes or the stream is
  // closed.
  Error Wait(short events, bool reading) {
    for (;;) {
      Deadline d;
      {
        // Read again on each pass, so a deadline set by another thread takes effect within about a
        // second. The lock is released before poll so that the setters never wait for it.
        std::lock_guard lk(mu_);
        d = reading ? read_deadline_ : write_deadline_;
      }
      if (d && Clock::now() >= *d) {
        return Error::WithCause(std::string(reading ? "read " : "write ") + remote_ + ": i/o timeout", ErrTimeout());
      }
      pollfd pfd{fd_, events, 0};
      int r = ::poll(&pfd, 1, PollTimeoutMs(d));
      // Tested before the poll result because the shutdown in Close also makes the socket look
      // ready.
      if (closed_) return ErrClosed();
      // Hang-ups and socket errors count as ready too; the recv or send that follows reports them.
      if (r > 0) return Error();
      if (r < 0 && errno != EINTR) return Errno("poll");
    }
  }

  int fd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  Deadline read_deadline_, write_deadline_;
  std::string local_, remote_;
};

// Owns the listening socket and the file at path_; Close removes both, and fd_ at -1 makes a
// repeated Close do nothing.
class UnixListener : public Listener {
 public:
  UnixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~UnixListener() override { static_cast<void>(Close()); }  // no one is left to tell

  Result<std::unique_ptr<Stream>> Accept(Deadline d) override {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      // A pending connection is taken even if the deadline has passed. The accepted stream gives
      // the listener's path as its local address and "@" as its remote one.
      if (c >= 0) return std::unique_ptr<Stream>(new UnixStream(c, path_, "@"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Errno("accept " + path_));
      if (d && Clock::now() >= *d) return Fail(Error::WithCause("accept " + path_ + ": i/o timeout", ErrTimeout()));
      pollfd pfd{fd_, POLLIN, 0};
      ::poll(&pfd, 1, PollTimeoutMs(d));
    }
  }
  Error Close() override {
    if (fd_ < 0) return Error();
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    return Error();
  }
  std::string Address() const override { return path_; }

 private:
  int fd_;
  std::string path_;
};

Result<sockaddr_un> MakeAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminator must fit as well, hence >=. With a 108-byte sun_path the longest path is 107
  // bytes.
  if (path.size() >= sizeof addr.sun_path) return Fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

// Tries at least once, even with a zero time-out, since the deadline is checked after a failed
// attempt. Each attempt uses a new socket.
Result<std::unique_ptr<Stream>> DialLocal(const std::string& path, Clock::duration connect_timeout) {
  auto addr = MakeAddr(path);
  if (!addr) return Fail(addr.error());
  auto deadline = Clock::now() + connect_timeout;
  // The agent may still be creating its socket: retry until the time-out.
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Errno("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0)
      return std::unique_ptr<Stream>(new UnixStream(fd, "@", path));
    // Saved because close may overwrite errno; it is put back below for Errno to read.
    int err = errno;
    ::close(fd);
    // ENOENT means the socket file does not exist yet, and ECONNREFUSED that it exists but nobody
    // listens. Errors outside this list, such as a permission failure, end the loop at once.
    bool retry = err == ENOENT || err == ECONNREFUSED || err == EAGAIN || err == EINTR;
    if (!retry || Clock::now() >= deadline) {
      errno = err;
      if (retry)
        return Fail(Error::WithCause(
            "connect: timed out after " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(connect_timeout).count()) +
                "s: " + std::strerror(err),
            ErrTimeout()));
      return Fail(Errno("connect"));
    }
    ::usleep(50 * 1000);
  }
}

std::string LocalAddressIn(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// A socket file left at path is removed before bind, which would otherwise fail with EADDRINUSE.
// The returned listener owns the descriptor and the new file.
Result<std::unique_ptr<Listener>> ListenLocal(const std::string& path) {
  auto addr = MakeAddr(path);
  if (!addr) return Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("socket"));
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 4) != 0) {
    auto e = Errno("listen " + path);
    ::close(fd);
    return Fail(e);
  }
  return std::unique_ptr<Listener>(new UnixListener(fd, path));
}

// Makes two streams already connected to each other, with no file involved; the address names are
// swapped so that one end's local is the other's remote.
Result<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> LocalPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Fail(Errno("socketpair"));
  return std::make_pair(std::unique_ptr<Stream>(new UnixStream(fds[0], "a", "b")),
                        std::unique_ptr<Stream>(new UnixStream(fds[1], "b", "a")));
}

}  // namespace kb
