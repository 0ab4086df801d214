// The base of the fake object-store servers: a cpp-httplib server on a free
// loopback port, running on its own thread, with faults that tests arm for
// the next matching request.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kb::fakes {

class HttpFake {
 public:
  enum class Fault {
    Status500,     // answer 500 with the service's error body
    CloseMidBody,  // send half of a download's body, then close the connection
    Trickle,       // send a download's body one byte at a time, kTrickleGap apart
  };
  static constexpr std::chrono::milliseconds kTrickleGap{200};

  virtual ~HttpFake();
  // "http://127.0.0.1:<port>".
  const std::string& URL() const { return url_; }
  // The next `times` requests with `method` ("*": any) whose path contains `path_part` meet `fault`.
  void FailNext(std::string method, std::string path_part, Fault fault, int times = 1);
  // Called with each request before it is served (tests cancel uploads from here).
  void OnRequest(std::function<void(const httplib::Request&)> fn);

 protected:
  // Derived constructors add their routes, then call Start(); derived
  // destructors call Stop() before their state goes.
  void Start();
  void Stop();
  // True (once) when an armed fault of `kind` matches the request.
  bool TakeFault(const httplib::Request& req, Fault kind);
  // "http://<Host>" of the request: the address the client used, which is a
  // proxy's when one stands in front of the fake. URLs the fake hands out use it.
  std::string Origin(const httplib::Request& req) const;
  // The service's error body for a 500.
  virtual std::string InternalErrorBody() const = 0;
  // Serves `body` but closes the connection half-way through it.
  static void ServeHalf(httplib::Response& res, std::string body);
  // Serves `body` a byte every kTrickleGap, until it is sent, the client
  // goes away or the fake stops.
  void ServeTrickle(httplib::Response& res, std::string body);
  static void Json(httplib::Response& res, int status, const std::string& body);

  httplib::Server srv_;
  std::mutex mu_;  // guards the derived fakes' state too

 private:
  struct Armed {
    std::string method, path_part;
    Fault fault;
  };
  std::mutex fault_mu_;  // faults are taken while a handler holds mu_
  std::vector<Armed> faults_;
  std::function<void(const httplib::Request&)> on_request_;
  std::string url_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// Fresh names for buckets and containers: lower-case letters and digits.
std::string UniqueName(const std::string& prefix);

}  // namespace kb::fakes
