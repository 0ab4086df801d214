#include "bmr/session.h"

#include <chrono>

#include "core/base64.h"
#include "core/path.h"
#include "core/url.h"

namespace kb::bmr {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Authentication and completion answers are small records.
constexpr size_t kMaxAnswer = size_t{4} << 20;

struct TokenRequest {
  std::string token;
  static constexpr auto Fields() { return std::make_tuple(json::F("token", &TokenRequest::token)); }
};

struct CompletionRequest {
  RecoveryResult result;
  std::string token;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("result", &CompletionRequest::result), json::F("token", &CompletionRequest::token));
  }
};

struct authenticateEnvelope {
  json::RawJson bootstrap;
  static constexpr auto Fields() { return std::make_tuple(json::F("bootstrap", &authenticateEnvelope::bootstrap)); }
};

struct ErrorBody {
  json::RawJson error;
  static constexpr auto Fields() { return std::make_tuple(json::F("error", &ErrorBody::error)); }
};

Result<http::Response> postJSON(const Context& ctx, const std::string& url, std::string body) {
  auto [bounded, cancel] = WithTimeout(ctx, kRequestTimeout);
  http::Request req = requestFor("POST", url);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.max_collected = kMaxAnswer;
  http::Client client;
  auto resp = client.Do(bounded, req);
  cancel();
  return resp;
}

}  // namespace

http::Request requestFor(std::string method, const std::string& raw) {
  http::Request req{.method = std::move(method), .url = raw};
  auto u = url::Parse(raw);
  if (!u || !u->user.present) return req;
  std::string credentials = u->user.username + ":" + u->user.password;
  req.headers.emplace_back("Authorization", "Basic " + base64::Encode(credentials));
  req.url = url::Redacted(*u);
  return req;
}

std::string serverErrorText(std::string_view body) {
  ErrorBody eb;
  if (json::Decode(body, eb)) return {};
  std::string text;
  if (eb.error.IsNull() || json::Decode(eb.error.text, text)) return {};
  return text;
}

std::string buildBMRURL(std::string_view server, std::string_view api_path) {
  auto u = url::Parse(server);
  if (!u) {
    std::string s(server);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s + std::string(api_path);
  }
  u->path = path::Posix::Join(u->path, api_path);
  u->raw_path.clear();
  return url::String(*u);
}

Error validateBootstrapResponse(const BootstrapResponse* b) {
  if (!b) return Error::New("bmr: authenticate response missing bootstrap");
  if (b->Version <= 0) return Error::New("bmr: authenticate response missing bootstrap version");
  if (b->TargetConfig.empty() && !b->BackupConfig && !b->Download)
    return Error::New("bmr: authenticate response missing recovery access details");
  if (!b->Snapshot || b->Snapshot->SnapshotID.empty())
    return Error::New("bmr: authenticate response missing provider snapshot identifier");
  if (b->Download && b->Download->URL.empty()) return Error::New("bmr: authenticate response missing download url");
  if (b->Download && b->Download->PathPrefix.empty())
    return Error::New("bmr: authenticate response missing download path prefix");
  return {};
}

Result<BootstrapResponse> decodeCanonicalBootstrap(std::string_view body) {
  BootstrapResponse b;
  authenticateEnvelope env;
  if (!json::Decode(body, env) && !env.bootstrap.IsNull()) {
    if (auto e = json::Decode(env.bootstrap.text, b)) return Fail(Error::Wrap("bmr: decode bootstrap response", e));
  } else {
    if (auto e = json::Decode(body, b)) return Fail(Error::Wrap("bmr: decode bootstrap response", e));
    if (b.Version == 0) return Fail("bootstrap version missing");
  }
  if (auto e = validateBootstrapResponse(&b)) return Fail(e);
  return b;
}

Result<BootstrapResponse> decodeBootstrapResponse(std::string_view body) {
  if (auto canonical = decodeCanonicalBootstrap(body)) return canonical;
  AuthenticateResponse old;
  if (auto e = json::Decode(body, old)) return Fail(Error::Wrap("bmr: decode authenticate response", e));
  BootstrapResponse b{.Version = 1,
                      .TokenID = old.TokenID,
                      .DeviceID = old.DeviceID,
                      .SnapshotID = old.SnapshotID,
                      .RestoreType = old.RestoreType,
                      .TargetConfig = old.TargetConfig,
                      .Device = old.Device,
                      .Snapshot = old.Snapshot,
                      .BackupConfig = old.BackupConfig,
                      .Download = old.Download,
                      .AuthenticatedAt = old.AuthenticatedAt};
  if (auto e = validateBootstrapResponse(&b)) return Fail(e);
  return b;
}

Result<BootstrapResponse> authenticateRecoverySessionContext(const Context& ctx, const std::string& server,
                                                             const std::string& token) {
  auto resp = postJSON(ctx, buildBMRURL(server, kAuthenticatePath), json::Encode(TokenRequest{token}));
  if (!resp) return Fail(Error::Wrap("bmr: authenticate request failed", resp.error()));
  if (resp->ok()) return decodeBootstrapResponse(resp->body);
  if (std::string text = serverErrorText(resp->body); !text.empty()) return Fail("bmr: authenticate failed: " + text);
  return Fail("bmr: authenticate failed with status " + std::to_string(resp->status));
}

Error reportRecoveryCompletion(const std::string& server, const std::string& token, const RecoveryResult& result) {
  // Not bound to the recovery's context: a cancelled run is reported too.
  auto resp = postJSON(Context::Background(), buildBMRURL(server, kCompletePath),
                       json::Encode(CompletionRequest{result, token}));
  if (!resp) return Error::Wrap("bmr: completion request failed", resp.error());
  if (resp->ok()) return {};
  if (std::string text = serverErrorText(resp->body); !text.empty())
    return Error::New("bmr: completion failed: " + text);
  return Error::New("bmr: completion failed with status " + std::to_string(resp->status));
}

}  // namespace kb::bmr
