// The four object-store services as the fault tests see them: S3 on
// s3rver, Azure on azurite, GCS and B2 on the fakes, each with its throttling
// answer, providers tuned to small parts, and a third-party client that
// copies what they store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cloud_backends.h"
#include "core/error.h"
#include "fault_control.h"
#include "fault_proxy.h"
#include "storage/provider.h"

namespace kb::fakes {

// One service as the table sees it.
struct FaultService {
  int64_t part = kFaultPart;              // of a multipart upload, block or chunk
  std::unique_ptr<CloudBackend> backend;  // null for S3
  std::string upstream;                   // where the proxy forwards
  FaultProxy::Answer busy;                // its throttling answer
  // A provider over a fresh bucket through `via`, with parts small enough to
  // make the large file three of them; a wrong key when `wrong`.
  std::function<std::unique_ptr<storage::BackupProvider>(const std::string& via, bool wrong)> make;
  // The same for a process elsewhere: a FaultTarget (JSON) of a fresh bucket
  // reached through `via`.
  std::function<Result<std::string>(const std::string& via)> target;
  // Copies every object under `prefix` of the provider's bucket into the
  // folder `to` (the rest of each key as the file's path) with a third-party
  // client that reads the service directly; null: no client here.
  std::function<void(storage::BackupProvider&, const std::string& prefix, const std::string& to)> copy_out;
  // Uploads the service still holds open (sessions, large files); null: unknown.
  std::function<size_t()> open_uploads;
  // S3: the bucket its providers use ("kb-test"), and a call that makes a
  // new, empty one and uses it from then on (null elsewhere: every provider
  // has a fresh bucket there).
  std::shared_ptr<std::string> s3_bucket;
  std::function<void()> fresh_s3_bucket;
};

// "s3", "azure", "gcs" or "b2"; `upstream` is empty when the service is not running here.
FaultService MakeFaultService(const std::string& name);

}  // namespace kb::fakes
