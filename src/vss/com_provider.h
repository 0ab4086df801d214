// The shadow-copy provider over the service's COM interfaces, written once
// against the entry-point table of com_api.h: the Windows build hands it the
// real service, tests a fake.
//
// Safe for concurrent use: one mutex serialises CreateShadowCopy, ListWriters
// and ReleaseShadowCopy; GetShadowPath touches no shared state. Every COM call
// is made on the provider's own apartment thread, which keeps the object that
// made a snapshot set until ReleaseShadowCopy (or the provider's end), so the
// shadow copies stay readable in between.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/context.h"
#include "vss/apartment.h"
#include "vss/com_api.h"
#include "vss/provider.h"

namespace kb::vss {

// Waits `d` or until `ctx` ends; true when it ended. Injected so tests check
// the back-off without timing it.
using SleepFunc = std::function<bool(const Context& ctx, Clock::duration d)>;

class ComProvider : public Provider {
 public:
  ComProvider(Config config, ComEntryPoints api, SleepFunc sleep = {});
  ~ComProvider() override;  // completes and releases sets still held

  // Fails with "vss: no volumes specified", "vss: CoInitializeEx failed: %w",
  // "vss: CreateVssBackupComponentsInternal HRESULT 0x%08X", or "vss: <step> failed: %w"
  // for InitializeForBackup, SetBackupState, GatherWriterMetadata, StartSnapshotSet,
  // AddToSnapshotSet(<volume>), PrepareForBackup and DoSnapshotSet, and with the
  // wait's errors. A volume whose properties cannot be read is a warning.
  Result<VSSSession> CreateShadowCopy(const Context& ctx, const std::vector<std::string>& volumes) override;
  // "vss: volume %q not in session" when the volume got no shadow copy.
  Result<std::string> GetShadowPath(const VSSSession& session, const std::string& volume) override;
  // The writers as numbered entries; absent when the service could not count them.
  Result<std::optional<std::vector<WriterStatus>>> ListWriters(const Context& ctx) override;
  // Completes the backup and lets the shadow copies go; fails only when COM
  // cannot be initialised, logs everything else.
  Error ReleaseShadowCopy(const VSSSession& session) override;

 private:
  Result<void*> CreateComponents();
  Error WaitForAsync(const Context& ctx, void* async, const std::string& name);
  std::optional<std::vector<WriterStatus>> CollectWriterStatuses(void* components);
  Result<VSSSession> CreateOnThread(const Context& ctx, const std::vector<std::string>& volumes);
  void CompleteAndRelease(void* components, const std::string& session_id);

  const Config config_;
  const ComEntryPoints api_;
  const SleepFunc sleep_;
  std::mutex mu_;
  // Objects keeping snapshot sets alive, by session ID; touched only on the thread.
  std::multimap<std::string, void*> held_;
  ApartmentThread thread_;  // last member: it ends first, releasing what is held
};

// The provider over `api`, for the platform binding and for tests.
std::unique_ptr<Provider> NewComProvider(const Config& config, ComEntryPoints api, SleepFunc sleep = {});

// The real service's entry points (Windows only).
ComEntryPoints SystemComEntryPoints();

}  // namespace kb::vss
