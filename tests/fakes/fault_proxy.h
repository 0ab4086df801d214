// A loopback HTTP proxy that stands in front of an object store (an emulator
// or a fake) and makes the first requests of every object meet the faults of
// real networks (see Fault). Everything else is forwarded unchanged (the Host
// header too, so signatures still match). Client connections are kept alive
// between requests, as a service's and a load balancer's are, so a client
// meets a kept-alive connection that the peer closed; each forwarded request
// takes an upstream connection of its own.
//
// An object is a request's method, path and query plus the B2 file name and
// part number headers and the range asked for: each part of a multipart
// upload, and each range of a download, is an object of its own.
//
// Another process drives the proxy through requests to the reserved paths
// under kControlPath, which never reach the upstream and never meet a fault:
//   POST <URL>/kb-fault-control/arm?fault=NAME&n=N[&match=M][&except=E][&stall_ms=MS]
//   POST <URL>/kb-fault-control/disarm
//   GET  <URL>/kb-fault-control/stats
//        {"requests":N,"faults":N,"backoffMs":N,"stallsGivenUp":N}
//   POST <URL>/kb-fault-control/<name>   what OnControl's handler of <name> answers
// A request it cannot take is answered 400 with the reason.
//
// Safe for concurrent use; every connection is served on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace kb::fakes {

class FaultProxy {
 public:
  enum class Fault {
    Busy,            // answer the busy answer (503 with the service's throttling code) without forwarding
    Reset,           // reset the connection once the request head has arrived
    Stall,           // take the request and send nothing until the client gives up (or SetStall's time passed)
    LostAnswer,      // forward, then reset instead of passing the answer on
    CutBody,         // forward, pass on the head and half of the body, then reset
    KeptAliveClose,  // a request on a kept-alive connection: take it whole, close unanswered
    CloseAfterBody,  // take the whole request, close unanswered (any connection)
    ResetMidUpload,  // reset once half of the request body has arrived
    ShortReply,      // forward, pass on the head and half of the body, then close in order
  };
  // The fault of a control request's name: "busy", "reset", "stall",
  // "lost-answer", "cut-body", "kept-alive-close", "close-after-body",
  // "reset-mid-upload" or "short-reply".
  static std::optional<Fault> FaultNamed(std::string_view name);
  static constexpr std::string_view kControlPath = "/kb-fault-control/";
  struct Answer {
    int status = 503;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  // `upstream`: "http://127.0.0.1:<port>".
  explicit FaultProxy(const std::string& upstream);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& URL() const { return url_; }

  // From now on the first `n` requests of every object whose key contains
  // `match` (empty: every object) and not `except` meet `fault`; counts and
  // stats start afresh.
  void Arm(Fault fault, int n, std::string match = "", std::string except = "");
  void Disarm() { Arm(Fault::Busy, 0); }
  // What Fault::Busy answers.
  void SetBusyAnswer(Answer a);
  // The longest a stall lasts when the client does not give up first.
  void SetStall(std::chrono::milliseconds d) { stall_ms_ = d.count(); }
  // A control request "POST <kControlPath><name>" is answered 200 with the
  // JSON `fn` gives, or 500 with its error's text. Called on the requesting
  // connection's thread, one call at a time per connection.
  void OnControl(const std::string& name, std::function<Result<std::string>()> fn);

  struct Stats {
    int requests = 0;  // every request that arrived, faulted or not
    int faults = 0;
    // The time from the end of each fault to the next request of the same
    // object: the client's back-off (plus a reconnect).
    std::chrono::milliseconds backoff{0};
    int stalls_given_up = 0;  // stalls the client ended (its stall time-out) before the proxy did
  };
  Stats CurrentStats();
  // Requests whose object key contains `match`, since Arm.
  int Requests(const std::string& match);

 private:
  void AcceptLoop();
  void Serve(int fd);
  // Serves the request number `on_conn` (0: the first) of a client connection;
  // false once the connection is to end.
  bool ServeOne(int fd, int on_conn);
  // The whole answer of the upstream to the request `head` and `body`; false when there is none.
  bool Forward(const std::string& head, const std::string& body, std::string& answer);
  // The whole answer to a control request.
  std::string Control(const std::string& method, const std::string& target);

  std::string upstream_host_;
  int upstream_port_ = 0;
  int listen_fd_ = -1;
  std::string url_;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> stall_ms_{200};
  std::thread acceptor_;

  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::set<int> open_;  // client connections being served
  Fault fault_ = Fault::Busy;
  int n_ = 0;
  std::string match_, except_;
  Answer busy_;
  struct Seen {
    int count = 0;
    int dealt = 0;  // faults dealt
    std::chrono::steady_clock::time_point fault_end{};
    bool faulted = false;
  };
  std::map<std::string, Seen> seen_;
  Stats stats_;
  std::map<std::string, std::function<Result<std::string>()>> controls_;
};

}  // namespace kb::fakes
