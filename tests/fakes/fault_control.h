// What both builds share of the transfer fault tables: the table's rows, the
// records of the fault proxy's control interface (see fault_proxy.h), and the
// tuning that makes a small file take the multipart and ranged paths. The
// Windows build drives proxies that run natively (kb_fault_services) with it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/text/json_record.h"
#include "storage/azure.h"
#include "storage/gcs.h"
#include "storage/provider.h"
#include "storage/s3.h"

namespace kb::fakes {

// Parts of a multipart upload, blocks, chunks and download ranges (GCS
// chunks are multiples of 256 KiB; s3rver, unlike S3, takes parts below 5 MiB).
inline constexpr int64_t kFaultPart = 256 << 10;

// One row of the table: a kind of fault, by the proxy's name for it.
struct FaultCase {
  const char* title;
  const char* fault;  // FaultProxy::FaultNamed
  int n;              // faults dealt to each object
  int stall_ms;       // the longest the proxy stalls; far beyond the client's stall time-out for "stall"
};
inline constexpr FaultCase kFaultCases[] = {
    {"kept-alive connection closed", "kept-alive-close", 2, 100},
    {"closed after the request body", "close-after-body", 2, 100},
    {"reset in the upload body", "reset-mid-upload", 2, 100},
    {"reset in the download body", "cut-body", 2, 100},
    {"busy / throttled", "busy", 2, 100},
    {"stalled past the stall time-out", "stall", 1, 30000},
    {"reply cut short", "short-reply", 2, 100},
};

// The requests a row's fault spares on `service` (FaultProxy::Arm's
// `except`). s3rver's ETag of a completed multipart upload is not S3's, so a
// torn answer to the completion cannot be recognised there. A stall costs
// the client its stall time-out and more (about a second): the twelve small
// files, which take the manifest's path, are spared it.
inline std::string FaultExcept(std::string_view service, std::string_view fault) {
  if (fault == "stall") return "/small/";
  bool torn = fault == "cut-body" || fault == "short-reply";
  return service == "s3" && torn ? "?uploadId=" : "";
}

// GET <control>/stats.
struct FaultStats {
  int requests = 0;       // every request that arrived, faulted or not
  int faults = 0;         // faults dealt
  int64_t backoffMs = 0;  // from the end of each fault to the next request of its object
  int stallsGivenUp = 0;  // stalls the client ended (its stall time-out) before the proxy did
  static constexpr auto Fields() {
    using S = FaultStats;
    return std::make_tuple(json::F("requests", &S::requests), json::F("faults", &S::faults),
                           json::F("backoffMs", &S::backoffMs), json::F("stallsGivenUp", &S::stallsGivenUp));
  }
};

// POST <control>/target: a fresh, empty bucket (container) reached through
// the proxy, as the recovery target configuration describes storage, and the
// endpoint variables a provider made from it needs.
struct FaultTarget {
  json::RawJson targetConfig;
  std::map<std::string, std::string> env;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("targetConfig", &FaultTarget::targetConfig), json::F("env", &FaultTarget::env));
  }
};

// Makes the large file of a table (2 * kFaultPart + 7 bytes) go up in three
// parts, blocks or chunks and come down in ranges. A B2 provider takes the
// part size its service recommends (the fake's is set to kFaultPart).
inline void TuneForFaults(storage::BackupProvider& p) {
  if (auto* s3 = dynamic_cast<storage::S3Provider*>(&p)) {
    s3->SetMultipartTuning(kFaultPart, {.part_size = kFaultPart, .concurrency = 2});
    s3->SetDownloadTuning(kFaultPart, 4);
  } else if (auto* az = dynamic_cast<storage::AzureProvider*>(&p)) {
    az->single_upload_limit = kFaultPart;
    az->block_size = kFaultPart;
    az->downloadPartSize = kFaultPart;
  } else if (auto* gcs = dynamic_cast<storage::GCSProvider*>(&p)) {
    gcs->chunk_size = kFaultPart;
  }
}

}  // namespace kb::fakes
