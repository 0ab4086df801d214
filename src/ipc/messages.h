// Payload records of the helper protocol.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/text/json_record.h"

namespace kb::ipc {

struct AuthRequest {
  int ProtocolVersion = 0;
  uint32_t UID = 0;
  std::string SID;
  std::string Username;
  std::string SessionID;
  std::string DisplayEnv;
  int PID = 0;
  std::string BinaryHash;
  uint32_t WinSessionID = 0;
  std::string HelperRole;
  std::string BinaryKind;
  std::string DesktopContext;
  bool SupportsConsentUI = false;

  static constexpr auto Fields() {
    using R = AuthRequest;
    return std::make_tuple(json::F("protocolVersion", &R::ProtocolVersion), json::F("uid", &R::UID),
                           json::F("sid", &R::SID, json::kOmitEmpty), json::F("username", &R::Username),
                           json::F("sessionId", &R::SessionID), json::F("displayEnv", &R::DisplayEnv),
                           json::F("pid", &R::PID), json::F("binaryHash", &R::BinaryHash),
                           json::F("winSessionId", &R::WinSessionID, json::kOmitEmpty),
                           json::F("helperRole", &R::HelperRole, json::kOmitEmpty),
                           json::F("binaryKind", &R::BinaryKind, json::kOmitEmpty),
                           json::F("desktopContext", &R::DesktopContext, json::kOmitEmpty),
                           json::F("supportsConsentUi", &R::SupportsConsentUI, json::kOmitEmpty));
  }
};

struct AuthResponse {
  bool Accepted = false;
  std::string SessionKey;
  std::string AgentID;
  std::vector<std::string> AllowedScopes;
  std::string Reason;
  bool Permanent = false;

  static constexpr auto Fields() {
    using R = AuthResponse;
    return std::make_tuple(json::F("accepted", &R::Accepted), json::F("sessionKey", &R::SessionKey, json::kOmitEmpty),
                           json::F("agentId", &R::AgentID, json::kOmitEmpty),
                           json::F("allowedScopes", &R::AllowedScopes, json::kOmitEmpty),
                           json::F("reason", &R::Reason, json::kOmitEmpty),
                           json::F("permanent", &R::Permanent, json::kOmitEmpty));
  }
};

struct BackupCommandRequest {
  std::string CommandID;
  std::string CommandType;
  json::RawJson Payload;
  int64_t TimeoutMs = 0;

  static constexpr auto Fields() {
    using R = BackupCommandRequest;
    return std::make_tuple(json::F("commandId", &R::CommandID), json::F("commandType", &R::CommandType),
                           json::F("payload", &R::Payload), json::F("timeoutMs", &R::TimeoutMs));
  }
};

struct BackupCommandResult {
  std::string CommandID;
  bool Success = false;
  std::string Stdout;
  std::string Stderr;
  int64_t DurationMs = 0;
  // True when the answer would not have fit one message and went without its
  // per-item lists (counts, sizes, identifiers and statuses stay).
  bool ListsOmitted = false;

  static constexpr auto Fields() {
    using R = BackupCommandResult;
    return std::make_tuple(json::F("commandId", &R::CommandID), json::F("success", &R::Success),
                           json::F("stdout", &R::Stdout), json::F("stderr", &R::Stderr),
                           json::F("durationMs", &R::DurationMs),
                           json::F("listsOmitted", &R::ListsOmitted, json::kOmitEmpty));
  }
};

struct BackupProgress {
  std::string CommandID;
  std::string Phase;
  int64_t Current = 0;
  int64_t Total = 0;
  std::string Message;
  // Backup progress only (restores leave them out): bytes done of the total.
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;

  static constexpr auto Fields() {
    using R = BackupProgress;
    return std::make_tuple(
        json::F("commandId", &R::CommandID), json::F("phase", &R::Phase), json::F("current", &R::Current),
        json::F("total", &R::Total), json::F("message", &R::Message, json::kOmitEmpty),
        json::F("bytesDone", &R::BytesDone, json::kOmitEmpty), json::F("bytesTotal", &R::BytesTotal, json::kOmitEmpty));
  }
};

struct BackupCapabilities {
  bool SupportsVSS = false;
  bool SupportsMSSQL = false;
  bool SupportsHyperV = false;
  bool SupportsSystemState = false;
  bool SupportsVault = false;
  std::vector<std::string> Providers;

  static constexpr auto Fields() {
    using R = BackupCapabilities;
    return std::make_tuple(json::F("supportsVss", &R::SupportsVSS), json::F("supportsMssql", &R::SupportsMSSQL),
                           json::F("supportsHyperv", &R::SupportsHyperV),
                           json::F("supportsSystemState", &R::SupportsSystemState),
                           json::F("supportsVault", &R::SupportsVault), json::F("providers", &R::Providers));
  }
};

}  // namespace kb::ipc
