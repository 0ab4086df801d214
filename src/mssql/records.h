// The records the SQL Server engine returns: discovered instances and the
// outcome of a backup, a restore and a verification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/text/json_record.h"

namespace kb::mssql {

struct SQLDatabase {
  std::string Name;
  int64_t SizeMB = 0;
  std::string RecoveryModel;
  bool TDEEnabled = false;
  int CompatLevel = 0;

  static constexpr auto Fields() {
    using R = SQLDatabase;
    // Pairs each JSON key with its member. A member added to the struct but not here would be
    // missing from the JSON.
    return std::make_tuple(json::F("name", &R::Name), json::F("sizeMb", &R::SizeMB),
                           json::F("recoveryModel", &R::RecoveryModel), json::F("tdeEnabled", &R::TDEEnabled),
                           json::F("compatLevel", &R::CompatLevel));
  }
  // Compares every member, so two entries with the same name but different sizes are unequal.
  bool operator==(const SQLDatabase&) const = default;
};

// The name of an unnamed installation, which is addressed without an instance part.
inline constexpr const char* kDefaultInstance = "MSSQLSERVER";
inline constexpr const char* kStatusOnline = "online";
inline constexpr const char* kStatusOffline = "offline";
inline constexpr const char* kStatusUnknown = "unknown";

struct SQLInstance {
  std::string Name;
  std::string Version;
  std::string Edition;
  int Port = 0;
  std::string AuthType = "windows";
  // An empty list therefore means that the query worked and found no user databases, which a
  // reader must not confuse with null.
  std::optional<std::vector<SQLDatabase>> Databases;  // null when the query was not run or failed
  // Starts as unknown, so a record whose state was never determined claims neither online nor
  // offline.
  std::string Status = kStatusUnknown;

  static constexpr auto Fields() {
    using R = SQLInstance;
    return std::make_tuple(json::F("name", &R::Name), json::F("version", &R::Version), json::F("edition", &R::Edition),
                           json::F("port", &R::Port), json::F("authType", &R::AuthType),
                           json::F("databases", &R::Databases), json::F("status", &R::Status));
  }
  bool operator==(const SQLInstance&) const = default;
};

// Built only after the BACKUP statement succeeded; a failed backup returns an error and no record.
struct BackupResult {
  std::string InstanceName;
  std::string DatabaseName;
  std::string BackupType;
  std::string BackupFile;
  int64_t SizeBytes = 0;
  bool Compressed = true;
  // LSNs are kept as text because they can exceed what a JSON reader holds exactly in a double:
  // 41000000007200001 is above 2^53, about 9.007e15. All three stay empty when the header could
  // not be read.
  std::string FirstLSN;
  std::string LastLSN;
  std::string DatabaseLSN;
  int64_t DurationMs = 0;

  static constexpr auto Fields() {
    using R = BackupResult;
    // The keys are what readers of the JSON depend on, and they need not match the member names:
    // DatabaseLSN is written as "databaseBackupLsn".
    return std::make_tuple(json::F("instanceName", &R::InstanceName), json::F("databaseName", &R::DatabaseName),
                           json::F("backupType", &R::BackupType), json::F("backupFile", &R::BackupFile),
                           json::F("sizeBytes", &R::SizeBytes), json::F("compressed", &R::Compressed),
                           json::F("firstLsn", &R::FirstLSN), json::F("lastLsn", &R::LastLSN),
                           json::F("databaseBackupLsn", &R::DatabaseLSN), json::F("durationMs", &R::DurationMs));
  }
};

struct RestoreResult {
  std::string DatabaseName;
  // Holds the same target name as DatabaseName, not the name of the database that was backed up.
  std::string RestoredAs;
  std::string Status;  // "completed" or "failed"
  int FilesRestored = 0;
  int64_t DurationMs = 0;
  std::string Error;

  static constexpr auto Fields() {
    using R = RestoreResult;
    // kOmitEmpty drops the "error" key when the text is empty, so a completed restore has no such
    // key.
    return std::make_tuple(json::F("databaseName", &R::DatabaseName), json::F("restoredAs", &R::RestoredAs),
                           json::F("status", &R::Status), json::F("filesRestored", &R::FilesRestored),
                           json::F("durationMs", &R::DurationMs), json::F("error", &R::Error, json::kOmitEmpty));
  }
};

struct VerifyResult {
  std::string BackupFile;
  // False until the check has succeeded, so a record returned early with an error never claims a
  // valid backup.
  bool Valid = false;
  std::string Error;
  int64_t DurationMs = 0;

  static constexpr auto Fields() {
    using R = VerifyResult;
    return std::make_tuple(json::F("backupFile", &R::BackupFile), json::F("valid", &R::Valid),
                           json::F("error", &R::Error, json::kOmitEmpty), json::F("durationMs", &R::DurationMs));
  }
};

}  // namespace kb::mssql
