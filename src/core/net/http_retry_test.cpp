/*
 * Drives the retry loop against real loopback servers and checks the delay arithmetic on its own.
 * The fixture's server takes one status per request from `script_`, so a test sets the script,
 * calls DoWithRetry and compares the final status with the number of requests that arrived. Log
 * lines and uploaded bodies are captured on the way, which shows what each attempt sent and what
 * was reported. Separate sockets supply the faults that an HTTP server cannot: a refused port and
 * a TLS peer with an untrusted certificate.
 */
#include "core/net/http_retry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/text/strings.h"

namespace kb::http {
namespace {

using std::chrono::milliseconds;

// A server that answers each request with the next status of a script
// (then 200), and can hold an answer back to make the client time out.
class RetryTest : public ::testing::Test {
 protected:
  // The routes are set before the server thread starts, and the port is bound first so that URL()
  // is valid. The loop on is_running() keeps a test from stopping a server that has not started
  // yet.
  void SetUp() override {
    srv_.Get("/obj", [this](const httplib::Request&, httplib::Response& res) { Answer(res); });
    srv_.Put("/obj", [this](const httplib::Request& rq, httplib::Response& res) {
      {
        // Handlers run on the server's threads, not on the test's, hence the lock.
        std::lock_guard lock(mu_);
        bodies_.push_back(rq.body);
      }
      Answer(res);
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(milliseconds(1));
    log::SetMinLevel(log::Level::Debug);
    // The sink captures the fixture, so TearDown must remove it before the fixture is destroyed.
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The flag is raised before stop() so that a stalled answer leaves its loop within about 50 ms;
  // the join comes last, while the members the handlers use still exist.
  void TearDown() override {
    log::SetSink(nullptr);
    log::SetMinLevel(log::Level::Info);
    stopping_ = true;
    srv_.stop();
    th_.join();
  }
  // Takes the next status under the lock but releases it before stalling or calling the hook, so a
  // held answer blocks neither the log sink nor other requests. An empty script means 200.
  void Answer(httplib::Response& res) {
    int status = 200;
    {
      std::lock_guard lock(mu_);
      ++requests_;
      if (!script_.empty()) {
        status = script_.front();
        script_.erase(script_.begin());
      }
    }
    if (status == 0) {  // stall: nothing for longer than the client waits
      // Holds the answer for up to 40 * 50 ms = 2 s, twice the stall limit of the client that
      // meets it.
      for (int i = 0; i < 40 && !stopping_; ++i) std::this_thread::sleep_for(milliseconds(50));
      status = 200;
    }
    // The hook runs before the answer is handed back to the server, so whatever it does happens
    // while the client still waits.
    if (on_answer_) on_answer_();
    res.status = status;
    if (status == 429) res.set_header("Retry-After", retry_after_);
    res.set_content("answer " + std::to_string(status), "text/plain");
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/obj"; }
  // Back-offs of at most 1 and 2 ms keep the tests quick; the three attempts and the 60 s cap on
  // Retry-After remain the defaults.
  static RetryPolicy Fast() { return RetryPolicy{.base_delay = milliseconds(1), .max_delay = milliseconds(5)}; }
  RequestBuilder Get() {
    return [this](int) -> Result<Request> { return Request{.url = URL()}; };
  }

  httplib::Server srv_;
  std::thread th_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> script_;
  std::vector<std::string> bodies_, lines_;
  int requests_ = 0;
  // Zero keeps a scripted 429 from slowing a test down; only the Retry-After test changes it.
  std::string retry_after_ = "0";
  std::function<void()> on_answer_;
  std::atomic<bool> stopping_{false};
};

TEST_F(RetryTest, RepeatsOnlyWhatIsSafeToRepeat) {
  // `want_requests` is checked against the server's count and against Response::attempts. For
  // {404, 503} the first answer ends the call, so one request is seen and the 503 is never served.
  struct Case {
    std::vector<int> script;
    int want_status, want_requests;
  } cases[] = {
      {{503, 503}, 200, 3},                        // two busy answers: the third attempt succeeds
      {{500, 502, 504}, 504, 3},                   // the budget is spent: the last answer is the caller's
      {{408, 429}, 200, 3},      {{403}, 403, 1},  // refusals are final
      {{404, 503}, 404, 1},      {{400}, 400, 1}, {{501}, 501, 1},
  };
  Client client;
  for (const auto& c : cases) {
    // Replaces the whole script, so statuses left over from the previous case do not leak into
    // this one.
    script_ = c.script;
    requests_ = 0;
    auto resp = DoWithRetry(client, Context::Background(), Fast(), Get());
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, c.want_status);
    EXPECT_EQ(requests_, c.want_requests);
    EXPECT_EQ(resp->attempts, c.want_requests);
  }
}

TEST_F(RetryTest, EachAttemptGetsAFreshBodyAndIsLogged) {
  script_ = {503, 503};
  Client client;
  int built = 0;
  auto resp = DoWithRetry(client, Context::Background(), Fast(), [&](int attempt) -> Result<Request> {
    // The builder's own counter must match the attempt number, which shows that it runs once per
    // attempt, in order and starting at 1.
    EXPECT_EQ(attempt, ++built);
    Request req{.method = "PUT", .url = URL(), .body_size = 5};
    req.body_open = [] {
      // The source hands out its five bytes on the first read and 0, the end of the body, on the
      // next. Each body_open call returns a new closure with `sent` false; a shared flag would
      // leave the second attempt with an empty body.
      return [sent = false](char* buf, size_t) mutable -> Result<size_t> {
        if (sent) return size_t{0};
        sent = true;
        std::memcpy(buf, "hello", 5);
        return size_t{5};
      };
    };
    return req;
  });
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
  // The server saw a full body three times, also in the two attempts it answered with 503.
  EXPECT_EQ(bodies_, (std::vector<std::string>{"hello", "hello", "hello"}));
  std::vector<std::string> retries;
  for (const auto& l : lines_) {
    if (str::Contains(l, "retrying request")) retries.push_back(l);
  }
  // Three attempts have two waits between them, and a line is logged per wait. The first names
  // attempt 2, the one about to be made.
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_TRUE(str::Contains(retries[0], "level=INFO")) << retries[0];
  EXPECT_TRUE(str::Contains(retries[0], "attempt=2 of=3 reason=\"status 503\"")) << retries[0];
  EXPECT_TRUE(str::Contains(retries[1], "attempt=3 ")) << retries[1];
}

TEST_F(RetryTest, TransportFaultsAreRetriedAndTheFinalErrorCountsAttempts) {
  // A port nobody listens on: refused every time.
  int closed = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back. The socket never listens, so a connection to that port is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    closed = ntohs(a.sin_port);
    ::close(fd);
  }
  Client client;
  auto resp = DoWithRetry(client, Context::Background(), Fast(), [&](int) -> Result<Request> {
    return Request{.url = "http://127.0.0.1:" + std::to_string(closed) + "/x"};
  });
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Message().ends_with(" (after 3 attempts)")) << resp.error().Message();
  // The attempt count is added by wrapping, so the original fault must still be found in the
  // chain.
  EXPECT_TRUE(Is(resp.error(), ErrTransportFault()));

  // A stalled answer times out and the next attempt gets through.
  script_ = {0};
  // The client gives up after 1 s without data while the server holds the answer for up to 2 s.
  // The script is empty by then, so the second attempt gets 200.
  Client impatient(ClientOptions{.stall_ms = 1000});
  auto late = DoWithRetry(impatient, Context::Background(), Fast(), Get());
  ASSERT_TRUE(late.has_value()) << late.error().Message();
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(late->attempts, 2);

  // Local faults are not the connection's: a body that cannot be read is final.
  requests_ = 0;
  auto local = DoWithRetry(client, Context::Background(), Fast(), [&](int) -> Result<Request> {
    Request req{.method = "PUT", .url = URL(), .body_size = 3};
    // The source fails on its first read. The missing "attempts" in the message below shows that
    // the error came back from the first attempt, without the suffix.
    req.body_open = [] { return [](char*, size_t) -> Result<size_t> { return Fail("read f: input/output error"); }; };
    return req;
  });
  ASSERT_FALSE(local.has_value());
  EXPECT_FALSE(str::Contains(local.error().Message(), "attempts")) << local.error().Message();
}

// A TLS server on loopback whose certificate was made just now (self-signed,
// so no client trusts it). Counts the connections it accepted.
class UntrustedTlsServer {
 public:
  // Makes a key and a certificate, then a listening socket, and starts the thread last, when the
  // context and the descriptor it uses are ready.
  UntrustedTlsServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // Valid for an hour from now, so expiry is not what the client objects to.
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name and the certificate is signed with its own key, so it
    // leads to no authority the client knows.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The SSL context holds its own references to both objects, so the local ones are released
    // here.
    X509_free(cert);
    EVP_PKEY_free(key);

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // shut down
        // Counted before the handshake, so a connection whose handshake fails is included.
        ++connections;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        SSL_accept(ssl);  // the client gives up on the certificate
        SSL_free(ssl);
        ::close(c);
      }
    });
  }
  // Shutting the socket down makes the blocked accept fail and ends the thread. Descriptor and SSL
  // context are released only after the join, because the thread uses both.
  ~UntrustedTlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port = 0;
  std::atomic<int> connections{0};

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::thread th_;
};

// TLS faults as the retry policy sees them: a handshake that breaks down is
// a fault of the connection and repeated; a certificate that does not verify
// is a refusal, reported at once. (scripts/windows/check-tls-and-hashes.ps1 shows the
// same on Windows, where Schannel makes the TLS errors.)
TEST_F(RetryTest, TlsFaults) {
  Client client;
  // A peer that speaks no TLS (the plain test server).
  std::string plain = "https://127.0.0.1:" + std::to_string(port_) + "/obj";
  auto broken =
      DoWithRetry(client, Context::Background(), Fast(), [&](int) -> Result<Request> { return Request{.url = plain}; });
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("GET " + plain + ": ")) << broken.error().Message();
  EXPECT_TRUE(broken.error().Message().ends_with(" (after 3 attempts)")) << broken.error().Message();
  EXPECT_TRUE(Is(broken.error(), ErrTransportFault()));

  UntrustedTlsServer tls;
  std::string untrusted = "https://127.0.0.1:" + std::to_string(tls.port) + "/obj";
  auto refused = DoWithRetry(client, Context::Background(), Fast(),
                             [&](int) -> Result<Request> { return Request{.url = untrusted}; });
  ASSERT_FALSE(refused.has_value());
  std::string msg = refused.error().Message();
  EXPECT_TRUE(msg.starts_with("GET " + untrusted + ": ")) << msg;
  EXPECT_TRUE(str::Contains(str::ToLower(msg), "certificate")) << msg;
  EXPECT_FALSE(str::Contains(msg, "attempts")) << msg;
  EXPECT_FALSE(Is(refused.error(), ErrTransportFault()));
  // One connection proves that no second attempt was made, which the message alone could not show.
  EXPECT_EQ(tls.connections, 1);
}

TEST_F(RetryTest, RetryAfterIsHonoured) {
  script_ = {429};
  retry_after_ = "1";
  Client client;
  auto policy = Fast();
  // The cap equals the one second the server asks for. The back-off itself rounds down to 0 ms
  // here, so the wait is min(1000, max(1000, 0)) = 1000 ms, the figure looked for in the log.
  policy.max_retry_after = milliseconds(1000);
  auto start = Clock::now();
  auto resp = DoWithRetry(client, Context::Background(), policy, Get());
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->attempts, 2);
  EXPECT_GE(Clock::now() - start, milliseconds(1000));
  bool logged = false;
  for (const auto& l : lines_) logged = logged || str::Contains(l, "delay_ms=1000");
  EXPECT_TRUE(logged);
}

TEST_F(RetryTest, CancellationEndsTheBackoffAtOnce) {
  script_ = {503, 503};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Runs on a server thread. Whether the client notices the cancellation during the transfer or
  // only in the back-off, the result is the same error.
  on_answer_ = [cancel = cancel] { cancel(); };  // cancelled while the first answer is on its way
  // Half of 30 s is fixed, so an uninterrupted back-off takes at least 15 s; finishing within 5 s
  // shows that it was cut short.
  RetryPolicy slow{.base_delay = milliseconds(30000), .max_delay = milliseconds(30000)};
  Client client;
  auto start = Clock::now();
  auto resp = DoWithRetry(client, ctx, slow, Get());
  EXPECT_LT(Clock::now() - start, milliseconds(5000));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), ErrCanceled())) << resp.error().Message();
  EXPECT_EQ(requests_, 1);
}

TEST(RetryPolicyTest, DelaysGrowWithJitterWithinTheirCaps) {
  RetryPolicy p{
      .base_delay = milliseconds(1000), .max_delay = milliseconds(3000), .max_retry_after = milliseconds(5000)};
  // `lo` and `hi` are half and all of the capped back-off: for attempt 4, 1000 << 2 = 4000 is
  // capped at 3000, giving 1500 to 3000. When Retry-After wins there is no jitter and both bounds
  // are equal.
  struct Case {
    int next;
    milliseconds retry_after, lo, hi;
  } cases[] = {
      {2, milliseconds(-1), milliseconds(500), milliseconds(1000)},
      {3, milliseconds(-1), milliseconds(1000), milliseconds(2000)},
      {4, milliseconds(-1), milliseconds(1500), milliseconds(3000)},     // capped
      {2, milliseconds(4000), milliseconds(4000), milliseconds(4000)},   // the service asks for longer
      {2, milliseconds(90000), milliseconds(5000), milliseconds(5000)},  // but not for ever
      {3, milliseconds(10), milliseconds(1000), milliseconds(2000)},     // shorter than the back-off: ignored
  };
  for (const auto& c : cases) {
    // The jitter is random, so each case is drawn repeatedly.
    for (int i = 0; i < 20; ++i) {
      auto d = p.Delay(c.next, c.retry_after);
      EXPECT_GE(d, c.lo) << c.next;
      EXPECT_LE(d, c.hi) << c.next;
    }
  }
}

TEST(RetryPolicyTest, RetryAfterForms) {
  auto with = [](std::string v) {
    Response r;
    r.headers = {{"Retry-After", std::move(v)}};
    return RetryAfter(r);
  };
  EXPECT_EQ(with("3"), milliseconds(3000));
  EXPECT_EQ(with(" 0 "), milliseconds(0));
  EXPECT_EQ(with("soon"), milliseconds(-1));
  // Parses as a number but is negative, and is no date either, so it counts as unreadable.
  EXPECT_EQ(with("-2"), milliseconds(-1));
  EXPECT_EQ(with("Sun, 06 Nov 1994 08:49:37 GMT"), milliseconds(0));  // in the past
  auto later = ParseHTTPDate("Fri, 01 Jan 2100 00:00:00 GMT");
  ASSERT_TRUE(later.has_value());
  // Pins the date parser itself, so that the clamp in the next check is known to act on a date far
  // in the future.
  EXPECT_EQ(later->unix_sec, 4102444800);
  EXPECT_EQ(with("Fri, 01 Jan 2100 00:00:00 GMT"), milliseconds(86400 * 1000));  // far off: a day at most
  EXPECT_EQ(RetryAfter(Response{}), milliseconds(-1));
}

// Default() reads the environment on each call, so changing the variable between calls takes
// effect. With 20 the cap is 20 * 20 = 400 ms; "fast" is no number and leaves the defaults.
TEST(RetryPolicyTest, TheBaseDelayIsASetting) {
  setenv("KAVRIN_HTTP_RETRY_BASE_MS", "20", 1);
  auto p = RetryPolicy::Default();
  EXPECT_EQ(p.base_delay, milliseconds(20));
  EXPECT_EQ(p.max_delay, milliseconds(400));
  setenv("KAVRIN_HTTP_RETRY_BASE_MS", "fast", 1);
  EXPECT_EQ(RetryPolicy::Default().base_delay, milliseconds(1000));
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // follow.
  unsetenv("KAVRIN_HTTP_RETRY_BASE_MS");
  EXPECT_EQ(RetryPolicy::Default().max_attempts, 3);
}

}  // namespace
}  // namespace kb::http
