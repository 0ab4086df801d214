// The recovery session with the management server: the token is presented
// once to obtain the bootstrap (which snapshot, which storage or download
// channel, which target paths), and again at the end to report the outcome.
//
// Free functions; each request uses its own HTTP client, so they are safe to
// call from any thread. The token never appears in an error text or a log line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/net/http.h"
#include "core/text/json_record.h"

namespace kb::bmr {

inline constexpr std::string_view kAuthenticatePath = "/api/v1/backup/bmr/recover/authenticate";
inline constexpr std::string_view kCompletePath = "/api/v1/backup/bmr/recover/complete";

// Loosely typed settings as the server sends them: each value kept as JSON text.
using ConfigMap = std::map<std::string, json::RawJson>;

struct AuthenticatedDevice {
  std::string ID, Hostname, OSType;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("id", &AuthenticatedDevice::ID), json::F("hostname", &AuthenticatedDevice::Hostname),
                           json::F("osType", &AuthenticatedDevice::OSType));
  }
};

struct AuthenticatedSnapshot {
  std::string ID;
  std::string SnapshotID;  // the identifier in storage; the only field used
  int64_t Size = 0;
  int FileCount = 0;
  json::RawJson HardwareProfile;
  json::RawJson SystemStateManifest;
  static constexpr auto Fields() {
    using S = AuthenticatedSnapshot;
    return std::make_tuple(json::F("id", &S::ID), json::F("snapshotId", &S::SnapshotID), json::F("size", &S::Size),
                           json::F("fileCount", &S::FileCount), json::F("hardwareProfile", &S::HardwareProfile),
                           json::F("systemStateManifest", &S::SystemStateManifest));
  }
};

struct AuthenticatedProviderConfig {
  std::string ID;
  std::string Provider;
  ConfigMap ProviderConfig;
  static constexpr auto Fields() {
    using P = AuthenticatedProviderConfig;
    return std::make_tuple(json::F("id", &P::ID), json::F("provider", &P::Provider),
                           json::F("providerConfig", &P::ProviderConfig));
  }
};

// The server-mediated download channel.
struct AuthenticatedDownloadDescriptor {
  std::string Type{}, Method{}, URL{};
  std::string TokenQueryParam{}, TokenHeaderName{}, TokenHeaderFormat{};
  std::string PathQueryParam{};
  bool RequiresAuthSession = false;
  std::string PathPrefix{};
  std::string ExpiresAt{};
  static constexpr auto Fields() {
    using D = AuthenticatedDownloadDescriptor;
    return std::make_tuple(json::F("type", &D::Type), json::F("method", &D::Method), json::F("url", &D::URL),
                           json::F("tokenQueryParam", &D::TokenQueryParam, json::kOmitEmpty),
                           json::F("tokenHeaderName", &D::TokenHeaderName, json::kOmitEmpty),
                           json::F("tokenHeaderFormat", &D::TokenHeaderFormat, json::kOmitEmpty),
                           json::F("pathQueryParam", &D::PathQueryParam),
                           json::F("requiresAuthentication", &D::RequiresAuthSession),
                           json::F("pathPrefix", &D::PathPrefix), json::F("expiresAt", &D::ExpiresAt));
  }
};

// The canonical, versioned bootstrap.
struct BootstrapResponse {
  int Version = 0;
  std::string MinHelperVersion{};
  std::string TokenID{}, DeviceID{}, SnapshotID{}, RestoreType{};
  ConfigMap TargetConfig{};
  std::optional<AuthenticatedDevice> Device{};
  std::optional<AuthenticatedSnapshot> Snapshot{};
  std::optional<AuthenticatedProviderConfig> BackupConfig{};
  std::optional<AuthenticatedDownloadDescriptor> Download{};
  std::string AuthenticatedAt{};
  static constexpr auto Fields() {
    using B = BootstrapResponse;
    return std::make_tuple(json::F("version", &B::Version), json::F("minHelperVersion", &B::MinHelperVersion),
                           json::F("tokenId", &B::TokenID), json::F("deviceId", &B::DeviceID),
                           json::F("snapshotId", &B::SnapshotID), json::F("restoreType", &B::RestoreType),
                           json::F("targetConfig", &B::TargetConfig), json::F("device", &B::Device),
                           json::F("snapshot", &B::Snapshot), json::F("backupConfig", &B::BackupConfig),
                           json::F("download", &B::Download), json::F("authenticatedAt", &B::AuthenticatedAt));
  }
};

// The older, unversioned reply: the same keys without the two version fields.
struct AuthenticateResponse {
  std::string TokenID, DeviceID, SnapshotID, RestoreType;
  ConfigMap TargetConfig;
  std::optional<AuthenticatedDevice> Device;
  std::optional<AuthenticatedSnapshot> Snapshot;
  std::optional<AuthenticatedProviderConfig> BackupConfig;
  std::optional<AuthenticatedDownloadDescriptor> Download;
  std::string AuthenticatedAt;
  static constexpr auto Fields() {
    using A = AuthenticateResponse;
    return std::make_tuple(json::F("tokenId", &A::TokenID), json::F("deviceId", &A::DeviceID),
                           json::F("snapshotId", &A::SnapshotID), json::F("restoreType", &A::RestoreType),
                           json::F("targetConfig", &A::TargetConfig), json::F("device", &A::Device),
                           json::F("snapshot", &A::Snapshot), json::F("backupConfig", &A::BackupConfig),
                           json::F("download", &A::Download), json::F("authenticatedAt", &A::AuthenticatedAt));
  }
};

// The outcome of one recovery: reported to the server and returned to the caller.
struct RecoveryResult {
  std::string Status = "failed";  // "completed", "partial" or "failed"
  int FilesRestored = 0;
  int64_t BytesRestored = 0;
  bool StateApplied = false;
  int DriversInjected = 0;
  bool Validated = false;
  std::vector<std::string> Warnings{};
  std::string Error{};
  int FilesFailed = 0;  // files of the snapshot that could not be put in place
  static constexpr auto Fields() {
    using R = RecoveryResult;
    return std::make_tuple(json::F("status", &R::Status), json::F("filesRestored", &R::FilesRestored),
                           json::F("bytesRestored", &R::BytesRestored), json::F("stateApplied", &R::StateApplied),
                           json::F("driversInjected", &R::DriversInjected), json::F("validated", &R::Validated),
                           json::F("warnings", &R::Warnings, json::kOmitEmpty | json::kItemList),
                           json::F("error", &R::Error, json::kOmitEmpty),
                           json::F("filesFailed", &R::FilesFailed, json::kOmitEmpty));
  }
};

// The request URL: `api_path` joined onto the server URL's own path ("/"
// cleaned), scheme, user information, host, query and fragment kept. A server
// text that does not parse gives that text without trailing "/" plus the path.
std::string BuildBMRURL(std::string_view server, std::string_view api_path);

// POSTs the token and returns the validated bootstrap. Fails with "bmr:
// create authenticate request: %w" (a URL or header the client refuses),
// "bmr: authenticate request failed: %w" (no answer), "bmr: read authenticate
// response: %w" (the answer broke off), "bmr: authenticate failed: <server's
// error>" or "bmr: authenticate failed with status N", or
// the decoding and validation errors below. Bounded by `ctx` and 30 seconds.
Result<BootstrapResponse> AuthenticateRecoverySessionContext(const Context& ctx, const std::string& server,
                                                             const std::string& token);

// Reads an authenticate reply in any of its forms: the canonical record
// wrapped under "bootstrap" or bare, else the unversioned record (as version 1).
Result<BootstrapResponse> DecodeBootstrapResponse(std::string_view body);
// The canonical forms only; a bare record without a version fails with
// "bootstrap version missing".
Result<BootstrapResponse> DecodeCanonicalBootstrap(std::string_view body);
// The first rule the bootstrap breaks ("bmr: authenticate response missing ...").
Error ValidateBootstrapResponse(const BootstrapResponse* bootstrap);

// POSTs the result with the token. Sent whatever the recovery's own context
// did (a cancelled run is still reported); bounded by 30 seconds. Fails with
// "bmr: completion request failed: %w", "bmr: completion failed: <server's
// error>" or "bmr: completion failed with status N".
Error ReportRecoveryCompletion(const std::string& server, const std::string& token, const RecoveryResult& result);

// ---- shared with the download channel ----

// The request for `url` with user information moved out of the URL into a
// Basic authorization header, so that error texts never carry it.
http::Request RequestFor(std::string method, const std::string& url);
// The server's error text from a JSON body {"error": "..."}, or empty.
std::string ServerErrorText(std::string_view body);

// True when a request to `url` would carry the token across the network in
// clear: plain http to a host other than this machine's loopback
// ("localhost", 127.0.0.0/8, ::1). Other schemes are left to the HTTP
// client, which refuses them.
bool SendsTokenInClear(std::string_view url);
// "bmr: refusing to send the recovery token in clear to http://<host>: use
// https, or allow plain http with --allow-insecure-http".
Error TokenInClearError(std::string_view url);
// "http://<host>" of `url`, for log lines (no user information, path or query).
std::string ClearURLForLog(std::string_view url);

}  // namespace kb::bmr
