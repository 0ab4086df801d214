/*
 * Carries the recovery token to the management server in two JSON POSTs, one that brings back the
 * bootstrap and one that reports the outcome. Both go through PostJSON, which also tells at which
 * stage a request failed, so each caller can word its own error. An authenticate reply is decoded
 * as the canonical record first and as the older one after that, and must pass the same validation
 * either way. The helpers for URLs keep credentials out of texts and decide whether plain http
 * would expose the token. No state is kept between calls.
 */
#include "bmr/session.h"

#include <chrono>

#include "core/net/url.h"
#include "core/path.h"
#include "core/text/base64.h"
#include "core/text/strings.h"

namespace kb::bmr {
namespace {

// Covers a whole POST, reading the answer included. For the completion report it is the only
// limit, since that runs on a background context.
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

// Kept as raw JSON so that a missing or null "bootstrap" can be told from a present one that does
// not decode.
struct AuthenticateEnvelope {
  json::RawJson bootstrap;
  static constexpr auto Fields() { return std::make_tuple(json::F("bootstrap", &AuthenticateEnvelope::bootstrap)); }
};

// Raw as well, so a body whose "error" is an object or a number still decodes here and is turned
// away in ServerErrorText.
struct ErrorBody {
  json::RawJson error;
  static constexpr auto Fields() { return std::make_tuple(json::F("error", &ErrorBody::error)); }
};

// Where a POST failed: before it was sent, before its answer began, or while
// the answer's body was read.
enum class PostStage { Build, Send, Read };

// failed_at has a meaning only when resp holds an error; after a success it may be read as any
// stage.
struct Posted {
  Result<http::Response> resp;
  PostStage failed_at = PostStage::Send;
};

// Sends one JSON body and sorts a failure into its stage: a request the client's check refuses is
// Build, and after that it depends on whether the answer's headers arrived.
Posted PostJSON(const Context& ctx, const std::string& url, std::string body) {
  http::Request req = RequestFor("POST", url);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.max_collected = kMaxAnswer;
  if (Error e = http::CheckRequest(req); !e.ok()) return {Fail(e), PostStage::Build};
  bool answered = false;
  // Runs once headers arrive; returning an empty error lets the transfer go on. It refers to a
  // local variable, so the request must not be used after this function returns.
  req.on_headers = [&answered](const http::Response&) {
    answered = true;
    return Error();
  };
  // Derived from the caller's context, so whichever ends first stops the request, the caller or
  // the timeout.
  auto [bounded, cancel] = WithTimeout(ctx, kRequestTimeout);
  http::Client client;
  auto resp = client.Do(bounded, req);
  cancel();
  return {std::move(resp), answered ? PostStage::Read : PostStage::Send};
}

}  // namespace

// Credentials "u:p" in the URL become the header "Basic dTpw", and the request goes on with the
// redacted URL. A URL that does not parse, or has no user part, is passed on unchanged.
http::Request RequestFor(std::string method, const std::string& raw) {
  http::Request req{.method = std::move(method), .url = raw};
  auto u = url::Parse(raw);
  if (!u || !u->user.present) return req;
  std::string credentials = u->user.username + ":" + u->user.password;
  req.headers.emplace_back("Authorization", "Basic " + base64::Encode(credentials));
  req.url = url::Redacted(*u);
  return req;
}

// Decodes twice: {"error":"maintenance"} first gives the raw value with its quotes, then the plain
// string. Anything else, such as HTML or a null error, gives an empty text, and the callers then
// name the status.
std::string ServerErrorText(std::string_view body) {
  ErrorBody eb;
  if (!json::Decode(body, eb).ok()) return {};
  std::string text;
  if (eb.error.IsNull() || !json::Decode(eb.error.text, text).ok()) return {};
  return text;
}

namespace {

bool IsLoopbackHost(std::string_view host) {
  if (str::ToLower(host) == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 as a dotted quad of decimal numbers.
  auto parts = str::Split(host, '.');
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const std::string& p : parts) {
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 255)
      return false;
  }
  return true;
}

}  // namespace

// A URL that does not parse gives false, so false means only that this rule has no objection, not
// that the URL is usable.
bool SendsTokenInClear(std::string_view raw) {
  auto u = url::Parse(raw);
  return u && u->scheme == "http" && !IsLoopbackHost(u->Hostname());
}

// Uses host, which keeps the port, where the loopback check above needs Hostname() without it.
std::string ClearURLForLog(std::string_view raw) {
  auto u = url::Parse(raw);
  return u ? u->scheme + "://" + u->host : std::string();
}

Error TokenInClearError(std::string_view raw) {
  return Error::New("bmr: refusing to send the recovery token in clear to " + ClearURLForLog(raw) +
                    ": use https, or allow plain http with --allow-insecure-http");
}

std::string BuildBMRURL(std::string_view server, std::string_view api_path) {
  auto u = url::Parse(server);
  if (!u) {
    std::string s(server);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s + std::string(api_path);
  }
  u->path = path::Posix::Join(u->path, api_path);
  // The raw form belongs to the path just replaced, so it must not be left to contradict the new
  // one.
  u->raw_path.clear();
  return url::String(*u);
}

// The order of the checks decides which message a reply with several gaps gets. One source of
// access is enough, but a download descriptor that is present must be complete even when another
// source is given.
Error ValidateBootstrapResponse(const BootstrapResponse* b) {
  if (!b) return Error::New("bmr: authenticate response missing bootstrap");
  if (b->Version <= 0) return Error::New("bmr: authenticate response missing bootstrap version");
  if (b->TargetConfig.empty() && !b->BackupConfig && !b->Download)
    return Error::New("bmr: authenticate response missing recovery access details");
  // Only the nested snapshot record counts; the top-level SnapshotID does not satisfy this.
  if (!b->Snapshot || b->Snapshot->SnapshotID.empty())
    return Error::New("bmr: authenticate response missing provider snapshot identifier");
  if (b->Download && b->Download->URL.empty()) return Error::New("bmr: authenticate response missing download url");
  if (b->Download && b->Download->PathPrefix.empty())
    return Error::New("bmr: authenticate response missing download path prefix");
  return {};
}

Result<BootstrapResponse> DecodeCanonicalBootstrap(std::string_view body) {
  BootstrapResponse b;
  AuthenticateEnvelope env;
  if (json::Decode(body, env).ok() && !env.bootstrap.IsNull()) {
    if (auto e = json::Decode(env.bootstrap.text, b); !e.ok())
      return Fail(Error::Wrap("bmr: decode bootstrap response", e));
  } else {
    if (auto e = json::Decode(body, b); !e.ok()) return Fail(Error::Wrap("bmr: decode bootstrap response", e));
    // Tested before validation so that a bare record without a version gets its own error. A
    // wrapped one reaches the validation and fails there.
    if (b.Version == 0) return Fail("bootstrap version missing");
  }
  if (auto e = ValidateBootstrapResponse(&b); !e.ok()) return Fail(e);
  return b;
}

// Any failure of the canonical reading leads to the older one, so the error a caller sees comes
// from that second attempt.
Result<BootstrapResponse> DecodeBootstrapResponse(std::string_view body) {
  if (auto canonical = DecodeCanonicalBootstrap(body)) return canonical;
  AuthenticateResponse old;
  if (auto e = json::Decode(body, old); !e.ok()) return Fail(Error::Wrap("bmr: decode authenticate response", e));
  // Version 1 is filled in because validation refuses 0; the minimum helper version stays empty,
  // as the older record has none.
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
  if (auto e = ValidateBootstrapResponse(&b); !e.ok()) return Fail(e);
  return b;
}

Result<BootstrapResponse> AuthenticateRecoverySessionContext(const Context& ctx, const std::string& server,
                                                             const std::string& token) {
  // The token travels in the body, so the URL in an error text cannot contain it.
  auto [resp, failed_at] = PostJSON(ctx, BuildBMRURL(server, kAuthenticatePath), json::Encode(TokenRequest{token}));
  if (!resp) {
    const char* what = failed_at == PostStage::Build  ? "bmr: create authenticate request"
                       : failed_at == PostStage::Read ? "bmr: read authenticate response"
                                                      : "bmr: authenticate request failed";
    return Fail(Error::Wrap(what, resp.error()));
  }
  if (resp->ok()) return DecodeBootstrapResponse(resp->body);
  if (std::string text = ServerErrorText(resp->body); !text.empty()) return Fail("bmr: authenticate failed: " + text);
  return Fail("bmr: authenticate failed with status " + std::to_string(resp->status));
}

Error ReportRecoveryCompletion(const std::string& server, const std::string& token, const RecoveryResult& result) {
  // Not bound to the recovery's context: a cancelled run is reported too.
  auto [resp, failed_at] = PostJSON(Context::Background(), BuildBMRURL(server, kCompletePath),
                                    json::Encode(CompletionRequest{result, token}));
  if (!resp) {
    // A broken-off answer gets the same text as no answer, so this error does not prove that the
    // server missed the report.
    return Error::Wrap(
        failed_at == PostStage::Build ? "bmr: create completion request" : "bmr: completion request failed",
        resp.error());
  }
  if (resp->ok()) return {};
  if (std::string text = ServerErrorText(resp->body); !text.empty())
    return Error::New("bmr: completion failed: " + text);
  return Error::New("bmr: completion failed with status " + std::to_string(resp->status));
}

}  // namespace kb::bmr
