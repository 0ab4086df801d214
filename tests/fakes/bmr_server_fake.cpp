/*
 * Acts as a recovery server over HTTP: one POST trades a token for a bootstrap document, another
 * takes a completion report, and a GET hands out objects read from a storage provider. Setters
 * choose the replies and the failures, and the handlers read those settings under the same mutex,
 * so a test can change them between requests. Each handler also records its request with the
 * status it answered, for the test to read back afterwards.
 */
#include "bmr_server_fake.h"

#include <filesystem>

#include "core/os/fs.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"

namespace kb::fakes {
namespace {

struct TokenBody {
  std::string token;
  static constexpr auto Fields() { return std::make_tuple(json::F("token", &TokenBody::token)); }
};

std::string ErrorJSON(const std::string& text) {
  json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.String(text);
  w.EndObject();
  return w.Take();
}

// Header names are lowercased so that tests can look them up whatever case the client sent. For
// the target "/download?path=x" the query is "path=x". The status is left to the handler, which
// knows it only after replying.
BMRServerFake::Call Record(const httplib::Request& req) {
  BMRServerFake::Call c;
  c.path = req.path;
  auto q = req.target.find('?');
  if (q != std::string::npos) c.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) c.headers[str::ToLower(k)] = v;
  c.body = req.body;
  return c;
}

}  // namespace

struct BMRServerFake::State {
  std::string token;
  std::string bootstrap = "{}";
  int auth_status = 0;  // 0: check the token and answer the bootstrap
  std::string auth_body;
  int complete_status = 200;
  std::string complete_body = "{}";
  std::shared_ptr<storage::BackupProvider> objects;
  std::string path_param = "path";
  int refuse_status = 0, refuse_count = 0;
  std::string fail_part;
  int fail_status = 0;
  std::function<void(const std::string&)> on_download;
  std::vector<Call> auths, completions, downloads;
};

BMRServerFake::BMRServerFake(std::string token) : st_(std::make_unique<State>()) {
  st_->token = std::move(token);
  // The optional group at the front lets a client use a base path, so "/base/api/v1/..." arrives
  // here as well.
  srv_.Post(R"((/.*)?/api/v1/backup/bmr/recover/authenticate)",
            [this](const httplib::Request& req, httplib::Response& res) {
              std::lock_guard lock(mu_);
              Call c = Record(req);
              TokenBody tb;
              // A forced reply wins over the token check, so even a valid token gets it until the
              // status is set back to 0. The fault is asked for only once the token was accepted.
              if (st_->auth_status != 0) {
                Json(res, st_->auth_status, st_->auth_body);
              } else if (!json::Decode(req.body, tb).ok() || tb.token != st_->token) {
                Json(res, 401, ErrorJSON("invalid recovery token"));
              } else if (TakeFault(req, Fault::CloseMidBody)) {
                ServeHalf(res, st_->bootstrap);
              } else {
                Json(res, 200, st_->bootstrap);
              }
              c.status = res.status;
              st_->auths.push_back(std::move(c));
            });
  srv_.Post(R"((/.*)?/api/v1/backup/bmr/recover/complete)",
            [this](const httplib::Request& req, httplib::Response& res) {
              std::lock_guard lock(mu_);
              Call c = Record(req);
              // The token is not checked here; the recorded call lets a test inspect what was
              // sent.
              Json(res, st_->complete_status, st_->complete_body);
              c.status = res.status;
              st_->completions.push_back(std::move(c));
            });
  srv_.Get("/download", [this](const httplib::Request& req, httplib::Response& res) {
    std::function<void(const std::string&)> hook;
    std::string key;
    {
      std::lock_guard lock(mu_);
      hook = st_->on_download;
      key = req.get_param_value(st_->path_param.c_str());
    }
    // Called with mu_ released, because the hook may call this object's setters, which lock it.
    // The lock is taken again afterwards, so a failure the hook sets up applies to this same
    // download, though the key was already read.
    if (hook) hook(key);
    std::lock_guard lock(mu_);
    Call c = Record(req);
    bool has_token = false;
    // The token may come under any parameter name if the value is equal, or inside any header, as
    // in "Bearer" followed by the token.
    for (const auto& [k, v] : req.params) has_token |= v == st_->token;
    for (const auto& [k, v] : req.headers) has_token |= str::Contains(v, st_->token);
    std::string tmp;
    // Refusals come before the other checks and each uses up one count, token or not. After
    // RefuseDownloads(503, 2) two requests get 503 and the third is treated normally.
    if (st_->refuse_count > 0) {
      --st_->refuse_count;
      Json(res, st_->refuse_status, ErrorJSON("download refused"));
    } else if (st_->fail_status != 0 && str::Contains(key, st_->fail_part)) {
      Json(res, st_->fail_status, ErrorJSON("storage unavailable"));
    } else if (!has_token) {
      Json(res, 401, ErrorJSON("missing recovery token"));
    } else if (!st_->objects) {
      Json(res, 404, ErrorJSON("no such object"));
    } else {
      // The provider downloads into a file, so the object passes through a temporary one and is
      // read into memory before that is removed. A failure at any of these steps ends in the same
      // 404.
      auto made = fs::CreateTemp("", "bmr-fake-object-*");
      Error err = made ? st_->objects->Download(Context::Background(), key, *made) : made.error();
      auto data = !err.ok() ? Result<std::string>(Fail(err)) : fs::ReadFile(*made);
      if (made) static_cast<void>(fs::RemoveAll(*made));  // best effort: the fake's temporary file
      if (data && TakeFault(req, Fault::CloseMidBody)) {
        ServeHalf(res, *data);
      } else if (data && TakeFault(req, Fault::Trickle)) {
        ServeTrickle(res, *data);
      } else if (data) {
        res.status = 200;
        res.set_content(*data, "application/octet-stream");
      } else {
        Json(res, 404, ErrorJSON("no such object"));
      }
    }
    c.status = res.status;
    st_->downloads.push_back(std::move(c));
  });
  Start();
}

BMRServerFake::~BMRServerFake() { Stop(); }

void BMRServerFake::SetBootstrap(std::string body) {
  std::lock_guard lock(mu_);
  st_->bootstrap = std::move(body);
}
void BMRServerFake::SetAuthenticateReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  st_->auth_status = status;
  st_->auth_body = std::move(body);
}
void BMRServerFake::SetCompleteReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  st_->complete_status = status;
  st_->complete_body = std::move(body);
}
// A null provider makes downloads that get past the earlier checks answer 404.
void BMRServerFake::ServeFrom(std::shared_ptr<storage::BackupProvider> objects, std::string path_param) {
  std::lock_guard lock(mu_);
  st_->objects = std::move(objects);
  st_->path_param = std::move(path_param);
}
void BMRServerFake::RefuseDownloads(int status, int count) {
  std::lock_guard lock(mu_);
  st_->refuse_status = status;
  st_->refuse_count = count;
}
void BMRServerFake::FailKeys(std::string part, int status) {
  std::lock_guard lock(mu_);
  st_->fail_part = std::move(part);
  st_->fail_status = status;
}
void BMRServerFake::OnDownload(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  st_->on_download = std::move(fn);
}
std::vector<BMRServerFake::Call> BMRServerFake::Authentications() {
  std::lock_guard lock(mu_);
  return st_->auths;
}
std::vector<BMRServerFake::Call> BMRServerFake::Completions() {
  std::lock_guard lock(mu_);
  return st_->completions;
}
// Returns a copy taken under the lock. A download is added only when its handler ends, so a hook
// that calls this does not see its own request.
std::vector<BMRServerFake::Call> BMRServerFake::Downloads() {
  std::lock_guard lock(mu_);
  return st_->downloads;
}

}  // namespace kb::fakes
