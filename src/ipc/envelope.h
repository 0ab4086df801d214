// The signed message envelope and the protocol's message types.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "core/text/json_record.h"

namespace kb::ipc {

struct Envelope {
  std::string ID;
  uint64_t Seq = 0;
  std::string Type;
  json::RawJson Payload;  // empty when the sender gave none (signed as "null")
  std::string Error;      // never set by the helper; not signed
  std::string HMAC;

  static constexpr auto Fields() {
    return std::make_tuple(json::F("id", &Envelope::ID), json::F("seq", &Envelope::Seq),
                           json::F("type", &Envelope::Type), json::F("payload", &Envelope::Payload),
                           json::F("error", &Envelope::Error, json::kOmitEmpty), json::F("hmac", &Envelope::HMAC));
  }
};

// Message types, compared byte for byte.
inline constexpr std::string_view kTypeAuthRequest = "auth_request";
inline constexpr std::string_view kTypeAuthResponse = "auth_response";
inline constexpr std::string_view kTypeBackupReady = "backup_ready";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypePong = "pong";
inline constexpr std::string_view kTypeBackupCommand = "backup_command";
inline constexpr std::string_view kTypeBackupResult = "backup_result";
inline constexpr std::string_view kTypeBackupProgress = "backup_progress";
inline constexpr std::string_view kTypeBackupShutdown = "backup_shutdown";

}  // namespace kb::ipc
