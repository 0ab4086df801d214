/*
 * Runs the server thread and the fault injection that the fake stores share. Each request first
 * passes the pre-routing handler, which runs the test's hook and may answer 500; otherwise it goes
 * on to a derived class's route, which asks TakeFault about body faults. Armed faults and the hook
 * sit under fault_mu_, separate from mu_, because routes call TakeFault while holding mu_.
 */
#include "http_fake.h"

#include <atomic>
#include <chrono>

#include "core/crypto/crypto.h"

namespace kb::fakes {

HttpFake::~HttpFake() { Stop(); }

void HttpFake::Stop() {
  // Set before the server is stopped so that a trickling response ends at its next byte. The
  // joinable check allows the second call, made by the base destructor after the derived one.
  stopping_ = true;
  srv_.stop();
  if (thread_.joinable()) thread_.join();
}

void HttpFake::Start() {
  srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::function<void(const httplib::Request&)> hook;
    {
      std::lock_guard lock(fault_mu_);
      hook = on_request_;
    }
    // Runs on a copy with no lock held, so the hook may call FailNext or OnRequest itself. A 500
    // it arms can hit this same request.
    if (hook) hook(req);
    if (TakeFault(req, Fault::Status500)) {
      // Answered before the request's body is read: the connection cannot serve another request.
      res.set_header("Connection", "close");
      Json(res, 500, InternalErrorBody());
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  int port = srv_.bind_to_any_port("127.0.0.1");
  url_ = "http://127.0.0.1:" + std::to_string(port);
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
  // A stop() before the listener runs is lost, and the join in Stop() would
  // then wait forever: return only once it runs.
  while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpFake::FailNext(std::string method, std::string path_part, Fault fault, int times) {
  std::lock_guard lock(fault_mu_);
  for (int i = 0; i < times; ++i) faults_.push_back({method, path_part, fault});
}

void HttpFake::OnRequest(std::function<void(const httplib::Request&)> fn) {
  std::lock_guard lock(fault_mu_);
  on_request_ = std::move(fn);
}

// Faults are tried in the order they were armed, and one entry is erased per hit, so FailNext with
// times 3 affects three matching requests.
bool HttpFake::TakeFault(const httplib::Request& req, Fault kind) {
  std::lock_guard lock(fault_mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->fault == kind && (it->method == "*" || it->method == req.method) &&
        req.path.find(it->path_part) != std::string::npos) {
      faults_.erase(it);
      return true;
    }
  }
  return false;
}

std::string HttpFake::Origin(const httplib::Request& req) const {
  std::string host = req.get_header_value("Host");
  return host.empty() ? url_ : "http://" + host;
}

void HttpFake::ServeHalf(httplib::Response& res, std::string body) {
  size_t size = body.size();
  res.set_content_provider(size, "application/octet-stream",
                           [body = std::move(body)](size_t offset, size_t, httplib::DataSink& sink) {
                             // The full size was announced, so the client notices the cut: of 11
                             // bytes it gets 5, then the second call ends the response. Under 2
                             // bytes, half would be nothing and the offset would never advance.
                             if (offset > 0 || body.size() < 2) return false;  // closes the connection
                             sink.write(body.data(), body.size() / 2);
                             return true;
                           });
}

void HttpFake::ServeTrickle(httplib::Response& res, std::string body) {
  size_t size = body.size();
  res.set_content_provider(size, "application/octet-stream",
                           [this, body = std::move(body)](size_t offset, size_t, httplib::DataSink& sink) {
                             std::this_thread::sleep_for(kTrickleGap);
                             if (stopping_) return false;
                             return sink.write(body.data() + offset, 1);
                           });
}

void HttpFake::Json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

std::string UniqueName(const std::string& prefix) { return prefix + crypto::RandomHex(6); }

}  // namespace kb::fakes
