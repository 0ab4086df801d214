/*
 * Exercises the HTTP client against servers on loopback: what it sends, where the answer's body
 * goes, and how it reports failures. The fixture runs one server with a route per behaviour, such
 * as echoing, stalling or dripping bytes, and handlers copy what they received into response
 * headers so that the test can inspect it. Faults that a well-behaved server cannot produce come
 * from raw sockets. Error tests compare message text, since callers see the method, the URL
 * without its query and the cause.
 */
#include "core/net/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/text/strings.h"

namespace kb::http {
namespace {

// A cpp-httplib server on a loopback port, run on its own thread.
class HttpTest : public ::testing::Test {
 protected:
  // Routes come first, then the port, then the thread; the final loop waits until the server
  // accepts requests, so a test can send at once.
  void SetUp() override {
    srv_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Test", "yes");
      res.set_content("hello world", "text/plain");
    });
    srv_.Put("/echo", [](const httplib::Request& rq, httplib::Response& res) {
      // Returns the length the client announced, which lets a test tell a declared length from the
      // body that arrived.
      res.set_header("X-Len", rq.get_header_value("Content-Length"));
      res.set_header("X-Method", rq.method);
      res.set_content(rq.body, "application/octet-stream");
    });
    srv_.Post("/echo", [](const httplib::Request& rq, httplib::Response& res) {
      res.set_header("X-Method", rq.method);
      res.set_content(rq.body, "application/octet-stream");
    });
    srv_.Delete("/thing", [](const httplib::Request& rq, httplib::Response& res) {
      res.status = 204;
      res.set_header("X-Method", rq.method);
    });
    srv_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<Error><Code>NoSuchKey</Code></Error>", "application/xml");
    });
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Stalls for up to 100 * 50 ms = 5 s without sending anything, but ends early once TearDown
      // raises the flag.
      for (int i = 0; i < 100 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      res.set_content("late", "text/plain");
    });
    srv_.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
      // One byte every 50 ms: never stalled, never done.
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        // Lasts at most 400 * 50 ms = 20 s. A failed write means that the client has gone, and
        // returning false ends the answer.
        for (int i = 0; i < 400 && !stopping_; ++i) {
          if (!sink.write("x", 1)) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        sink.done();
        return true;
      });
    });
    srv_.Get("/headers", [](const httplib::Request& rq, httplib::Response& res) {
      // Reports whether a smuggled header arrived as a header of its own.
      res.set_content(rq.has_header("X-Injected") ? "injected" : "clean", "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    client_.reset();  // closes kept-alive connections so the server stops at once
    // Raised before stop(), so that the /slow and /drip handlers leave their loops and the join
    // does not wait for their full run.
    stopping_ = true;
    srv_.stop();
    th_.join();
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  httplib::Server srv_;
  std::thread th_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  // Held by pointer so that TearDown can destroy the client before it stops the server.
  std::unique_ptr<Client> client_ = std::make_unique<Client>();
};

TEST_F(HttpTest, CollectsBodyAndHeaders) {
  auto r = client_->Do(Context::Background(), Request{.url = Url("/hello?x=1")});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->Header("x-test"), "yes");  // names compare without regard to case
}

TEST_F(HttpTest, MethodsAndBodies) {
  // Memory body, streamed body of known length, and a body-less DELETE.
  auto put = client_->Do(Context::Background(), Request{.method = "PUT", .url = Url("/echo"), .body = "abc"});
  ASSERT_TRUE(put.has_value()) << put.error().Message();
  EXPECT_EQ(put->body, "abc");
  EXPECT_EQ(put->Header("X-Len"), "3");

  // 3 MiB is meant to need many reads of the source. The marks are 4093 bytes apart, which does
  // not divide evenly into power-of-two buffers, so a lost, repeated or swapped block would show
  // in the comparison.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  Request streamed{.method = "PUT", .url = Url("/echo")};
  streamed.body_open = [&]() -> BodySource {
    // `off` lives in the source, so each body_open starts again at byte 0; `big` is only
    // referenced and must outlive the request.
    return [&big, off = size_t{0}](char* buf, size_t n) mutable -> Result<size_t> {
      // The last piece is whatever remains; after that k is 0, which marks the end of the body.
      size_t k = std::min(n, big.size() - off);
      std::memcpy(buf, big.data() + off, k);
      off += k;
      return k;
    };
  };
  // With the size given, the server must see it as Content-Length, as checked below.
  streamed.body_size = static_cast<int64_t>(big.size());
  std::string sunk;
  streamed.sink = [&](const char* d, size_t n) {
    sunk.append(d, n);
    // An empty Error tells the client to go on.
    return Error();
  };
  auto s = client_->Do(Context::Background(), streamed);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Header("X-Len"), std::to_string(big.size()));
  EXPECT_TRUE(s->body.empty());  // went to the sink
  EXPECT_EQ(sunk, big);

  // A POST without a body must still go out as a POST.
  auto post = client_->Do(Context::Background(), Request{.method = "POST", .url = Url("/echo")});
  ASSERT_TRUE(post.has_value()) << post.error().Message();
  EXPECT_EQ(post->Header("X-Method"), "POST");

  auto del = client_->Do(Context::Background(), Request{.method = "DELETE", .url = Url("/thing")});
  ASSERT_TRUE(del.has_value()) << del.error().Message();
  EXPECT_EQ(del->status, 204);
  EXPECT_EQ(del->Header("X-Method"), "DELETE");
}

TEST_F(HttpTest, ErrorResponseBodyIsCollectedNotSunk) {
  bool sink_called = false, headers_seen = false;
  Request req{.url = Url("/missing")};
  // The sink is meant for the wanted content, such as a file being written; an error document must
  // not end up in it.
  req.sink = [&](const char*, size_t) {
    sink_called = true;
    return Error();
  };
  // Unlike the sink, this hook does run for an error status, before the caller gets the response.
  req.on_headers = [&](const Response& r) {
    headers_seen = true;
    EXPECT_EQ(r.status, 404);
    return Error();
  };
  auto r = client_->Do(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(headers_seen);
  EXPECT_FALSE(sink_called);
  EXPECT_TRUE(str::Contains(r->body, "NoSuchKey"));
}

// A loopback port that nobody listens on.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Serves one connection: announces 100 bytes of body, sends 10 and closes.
class CuttingServer {
 public:
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns.
  CuttingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd_, 1);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The request is read before the answer goes out: closing a socket with unread data can
      // reset the connection, and the client might then lose the ten bytes it is meant to get.
      [[maybe_unused]] auto got = read(c, buf, sizeof buf);
      // 100 bytes are announced and 10 follow, so the close leaves the client 90 short despite the
      // status 200.
      std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
      [[maybe_unused]] auto sent = write(c, reply.data(), reply.size());
      close(c);
    });
  }
  // The thread ends once its one connection is served, so a client has to connect during the
  // object's life; the descriptor is closed only after accept has finished with it.
  ~CuttingServer() {
    th_.join();
    close(fd_);
  }
  int port = 0;

 private:
  int fd_;
  std::thread th_;
};

TEST_F(HttpTest, TransportFailuresAreClearErrors) {
  // Closed mid-body: an error, never a short body reported as complete.
  {
    CuttingServer cutter;
    std::string url = "http://127.0.0.1:" + std::to_string(cutter.port) + "/cut";
    auto cut = client_->Do(Context::Background(), Request{.url = url});
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().Message().starts_with("GET " + url + ": ")) << cut.error().Message();
  }

  // Nobody listening: the message names the refusal, and the query (which may
  // carry signatures) is never shown.
  int free_port = FreePort();
  std::string signed_url = "http://127.0.0.1:" + std::to_string(free_port) + "/x?X-Amz-Signature=s3cr3t";
  auto refused = client_->Do(Context::Background(), Request{.url = signed_url});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(str::Contains(str::ToLower(refused.error().Message()), "refused")) << refused.error().Message();
  EXPECT_FALSE(str::Contains(refused.error().Message(), "s3cr3t"));

  // A failing source or sink stops the transfer with its own error.
  Request bad_src{.method = "PUT", .url = Url("/echo")};
  // Opening the body succeeds and the first read fails, so the error arises while the request is
  // being sent.
  bad_src.body_open = [] { return [](char*, size_t) -> Result<size_t> { return Fail("disk on fire"); }; };
  bad_src.body_size = 10;
  auto e1 = client_->Do(Context::Background(), bad_src);
  ASSERT_FALSE(e1.has_value());
  // Compared in full: the source's own words follow the method and URL, not a general transport
  // message that would hide the cause.
  EXPECT_EQ(e1.error().Message(), "PUT " + Url("/echo") + ": disk on fire");

  Request bad_sink{.url = Url("/hello")};
  bad_sink.sink = [](const char*, size_t) { return Error::New("no space left"); };
  auto e2 = client_->Do(Context::Background(), bad_sink);
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().Message(), "GET " + Url("/hello") + ": no space left");

  // The handle dropped after those failures does not spoil the next request.
  auto ok = client_->Do(Context::Background(), Request{.url = Url("/hello")});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
}

TEST_F(HttpTest, ContextCancellationStopsTransfer) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread owns a copy of the cancel function. It fires after 200 ms, while /slow stays silent
  // for up to 5 s, so the transfer is still under way.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  auto r = client_->Do(ctx, Request{.url = Url("/slow")});
  // Joined before the first assertion, because a failing ASSERT returns at once and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled())) << r.error().Message();

  // Already cancelled: nothing is sent.
  auto again = client_->Do(ctx, Request{.url = Url("/hello")});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrCanceled()));
}

// URLs and headers may come from configuration or a server: only http(s) is
// spoken, header lines cannot be split, and no request runs forever.
TEST_F(HttpTest, RefusesOtherSchemesAndHeaderInjection) {
  // `want` is the end of the expected message; the part before it differs with the URL.
  struct Case {
    std::string url;
    Headers headers;
    std::string want;
  };
  // The scheme is matched without regard to case and reported in lower case, and a URL without one
  // is reported as "". The NUL case gives its length explicitly, since a plain literal would stop
  // at "v". A refused name appears with its CR and LF escaped, so the message itself stays on one
  // line.
  const Case cases[] = {
      {"file:///etc/hostname", {}, "unsupported URL scheme \"file\""},
      {"FILE:///etc/hostname", {}, "unsupported URL scheme \"file\""},
      {"dict://127.0.0.1:1/x", {}, "unsupported URL scheme \"dict\""},
      {"127.0.0.1:1/x", {}, "unsupported URL scheme \"\""},
      {Url("/headers"), {{"X-A", "v\r\nX-Injected: 1"}}, "invalid value of header \"X-A\": holds CR, LF or NUL"},
      {Url("/headers"), {{"X-A", "v\nX-Injected: 1"}}, "invalid value of header \"X-A\": holds CR, LF or NUL"},
      {Url("/headers"), {{"X-A", std::string("v\0w", 3)}}, "invalid value of header \"X-A\": holds CR, LF or NUL"},
      {Url("/headers"), {{"X-Injected: 1\r\nX-B", "v"}}, "invalid header name \"X-Injected: 1\\r\\nX-B\""},
      {Url("/headers"), {{"Bad Name", "v"}}, "invalid header name \"Bad Name\""},
      {Url("/headers"), {{"", "v"}}, "invalid header name \"\""},
  };
  for (const auto& c : cases) {
    auto r = client_->Do(Context::Background(), Request{.url = c.url, .headers = c.headers});
    // On failure this prints what the server answered, which tells whether an injected header got
    // through.
    ASSERT_FALSE(r.has_value()) << c.url << " answered " << r->status << " " << r->body;
    EXPECT_TRUE(r.error().Message().ends_with(": " + c.want)) << r.error().Message();
  }
  // The counterpart to the refusals: an ordinary header with a space in its value is accepted and
  // the request reaches the server.
  auto ok = client_->Do(Context::Background(), Request{.url = Url("/headers"), .headers = {{"X-A", "plain value"}}});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->body, "clean");
}

TEST_F(HttpTest, ATricklingPeerMeetsTheOverallTimeOut) {
  // A byte arrives about every 50 ms, so a limit on silence would not end this transfer; only the
  // 300 ms limit on the whole request does, long before the 20 s the route can last.
  Client quick(ClientOptions{.total_timeout_ms = 300});
  auto r = quick.Do(Context::Background(), Request{.url = Url("/drip")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "GET " + Url("/drip") + ": request timed out after 0.3s");
}

TEST(HttpEscape, Table) {
  // Escaping works on bytes: the two UTF-8 bytes of one accented letter become %C3%A9. A space
  // turns into %20 and a plus into %2B, so neither can be mistaken for the other, and `keep_slash`
  // decides whether '/' stays a separator or becomes %2F.
  struct Case {
    std::string in;
    bool keep_slash;
    std::string want;
  } cases[] = {
      {"a-b_c.d~e", false, "a-b_c.d~e"},
      {"snapshots/2024 01/f+x.txt", true, "snapshots/2024%2001/f%2Bx.txt"},
      {"a/b", false, "a%2Fb"},
      {"\xc3\xa9=", false, "%C3%A9%3D"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in, c.keep_slash), c.want) << c.in;
}

}  // namespace
}  // namespace kb::http
