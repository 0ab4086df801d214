/*
 * Takes shadow copies through the Volume Shadow Copy Service and keeps them alive until they are
 * released. Creation, writer listing and release each hold a mutex and run their COM calls on the
 * single apartment thread. A successful creation stores its components object in held_ under the
 * session's ID, because the copies last only as long as that object; release looks it up there,
 * completes the backup and lets it go. Objects still held at destruction are completed by the
 * thread's final step.
 */
#include "vss/com_provider.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "core/log.h"
#include "core/text/strings.h"

namespace kb::vss {
namespace {

using std::chrono::milliseconds;

// Bounds the wait for BackupComplete, which runs under a background context that no caller can
// cancel. A shorter configured time-out still applies.
constexpr auto kReleaseWait = std::chrono::seconds(30);
// Pauses between status polls. The fifth poll comes after about 50 + 100 + 250 + 500 = 900 ms, and
// later ones follow at one-second intervals.
constexpr std::array<milliseconds, 5> kBackoff = {milliseconds(50), milliseconds(100), milliseconds(250),
                                                  milliseconds(500), milliseconds(1000)};

const Error& ErrOperationTimedOut() {
  static const Error e = Error::New("vss: operation timed out");
  return e;
}

Error Step(const std::string& step, const Error& cause) { return Error::Wrap("vss: " + step + " failed", cause); }

// The service wants a volume's root ("C:\"), while callers name drives without
// the separator; other forms (mount points, shares) are passed as given.
std::u16string ServiceVolumeName(const std::u16string& name) {
  // "C:" becomes "C:\", while "C:\" has three characters and gains no second separator.
  if (name.size() == 2 && name[1] == u':') return name + u'\\';
  return name;
}

// Releases a COM object when the scope ends.
struct ObjectRef {
  void* p = nullptr;
  ~ObjectRef() { ReleaseObject(p); }
  // Hands ownership to the caller; the destructor then finds null and releases nothing.
  void* Take() { return std::exchange(p, nullptr); }
};

}  // namespace

std::string HresultHex(HRESULT hr) {
  char buf[16];
  // The cast makes a failure code print as its bit pattern: -2147467263 gives "0x80004001".
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(hr));
  return buf;
}

std::string GuidToString(const Guid& g) {
  char buf[40];
  uint64_t tail = 0;
  // Folds the last six bytes, first byte highest, into one number: 01 02 03 04 05 06 prints as
  // "010203040506". The first two bytes form the fourth group.
  for (int i = 2; i < 8; ++i) tail = (tail << 8) | g.Data4[i];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", g.Data1, g.Data2, g.Data3,
                static_cast<unsigned>(g.Data4[0] << 8 | g.Data4[1]), static_cast<unsigned long long>(tail));
  return buf;
}

// The thread keeps a reference to the entry points, so it is given the member api_ and not the
// parameter, which has been moved from.
ComProvider::ComProvider(Config config, ComEntryPoints api, SleepFunc sleep)
    : config_(config), api_(std::move(api)), sleep_(std::move(sleep)), thread_(api_) {
  // Releases the remaining objects on the thread that created them. This runs while thread_ is
  // being destroyed and uses held_, config_ and sleep_, so those members must outlive thread_.
  thread_.SetFinal([this] {
    for (auto& [id, obj] : held_) CompleteAndRelease(obj, id);
    held_.clear();
  });
}

ComProvider::~ComProvider() = default;

Result<void*> ComProvider::CreateComponents() {
  if (api_.load) {
    if (auto e = api_.load(); !e.ok()) return Fail(e);
  }
  void* obj = nullptr;
  HRESULT hr = api_.createBackupComponents(&obj);
  // A success code with a null object is a failure too, so callers always get a usable pointer.
  if (hr < 0 || !obj) return Fail("vss: CreateVssBackupComponentsInternal HRESULT " + HresultHex(hr));
  return obj;
}

// Owns `async` and releases it on every path. The limit is the configured number of seconds, or
// 600 when that is zero or negative. The caller's context can end the wait sooner, which gives the
// same "timed out" error.
Error ComProvider::WaitForAsync(const Context& ctx, void* async, const std::string& name) {
  if (!async) return Error::New("vss: " + name + " returned nil async");
  ObjectRef owned{async};
  auto limit = config_.TimeoutSeconds > 0 ? std::chrono::seconds(config_.TimeoutSeconds) : std::chrono::seconds(600);
  auto [wctx, cancel] = WithTimeout(ctx, limit);
  Error timed_out = Error::Wrap("vss: " + name + " timed out", ErrOperationTimedOut());
  size_t pos = 0;
  for (;;) {
    if (wctx.Done()) {
      cancel();
      return timed_out;
    }
    HRESULT status = 0;
    auto queried = CallVtable(async, slot::kQueryStatus, &status, static_cast<int32_t*>(nullptr));
    if (!queried) {
      cancel();
      return Error::Wrap("vss: " + name + " QueryStatus failed", queried.error());
    }
    // The returned HRESULT tells whether the query worked, `status` how the operation stands. Zero
    // or pending means poll again, a negative status is the operation's failure, and other values,
    // such as kVSS_S_ASYNC_FINISHED, end the wait with success.
    if (*queried == kS_OK && status != 0 && status != kVSS_S_ASYNC_PENDING) {
      cancel();
      if (status < 0) return Error::New("vss: " + name + " async failed HRESULT " + HresultHex(status));
      return Error();
    }
    // Either way of sleeping returns true when the context ended during the pause.
    bool ended = sleep_ ? sleep_(wctx, kBackoff[pos]) : wctx.WaitFor(kBackoff[pos]);
    if (ended) {
      cancel();
      return timed_out;
    }
    if (pos + 1 < kBackoff.size()) ++pos;
  }
}

// No list means the count could not be read, which is logged and does not fail the caller; an
// empty list means the service reported zero writers.
std::optional<std::vector<WriterStatus>> ComProvider::CollectWriterStatuses(void* components) {
  uint32_t count = 0;
  auto r = CallVtable(components, slot::kGetWriterMetadataCount, &count);
  if (!r) {
    log::Warn("vss: GetWriterMetadataCount failed", "error", r.error());
    return std::nullopt;
  }
  std::vector<WriterStatus> writers;
  writers.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    writers.push_back({"Writer " + std::to_string(i), "writer-" + std::to_string(i), "stable", ""});
  }
  return writers;
}

Result<VSSSession> ComProvider::CreateShadowCopy(const Context& ctx, const std::vector<std::string>& volumes) {
  if (volumes.empty()) return Fail("vss: no volumes specified");
  std::lock_guard lk(mu_);
  // Holds a failure until the task overwrites it. Run()'s own error covers only a thread that
  // could not join the apartment, so the operation's outcome travels through `out`.
  Result<VSSSession> out = Fail("vss: operation did not run");
  if (auto e = thread_.Run([&] { out = CreateOnThread(ctx, volumes); }); !e.ok()) return Fail(e);
  return out;
}

Result<VSSSession> ComProvider::CreateOnThread(const Context& ctx, const std::vector<std::string>& volumes) {
  auto started = Clock::now();
  auto created = CreateComponents();
  if (!created) return Fail(created.error());
  // Until Take() at the end, every return releases the object, and any shadow copies made with it
  // go too.
  ObjectRef obj{*created};
  log::Info("vss: backup components created");

  if (auto r = CallVtable(obj.p, slot::kInitializeForBackup, static_cast<char16_t*>(nullptr)); !r)
    return Fail(Step("InitializeForBackup", r.error()));
  // Selects a copy backup, which leaves the writers' backup history alone, without component
  // selection, bootable system state or partial-file support.
  if (auto r = CallVtable(obj.p, slot::kSetBackupState, false, false, kVSS_BT_COPY, false); !r)
    return Fail(Step("SetBackupState", r.error()));

  void* async = nullptr;
  if (auto r = CallVtable(obj.p, slot::kGatherWriterMetadata, &async); !r)
    return Fail(Step("GatherWriterMetadata", r.error()));
  if (auto e = WaitForAsync(ctx, async, "GatherWriterMetadata"); !e.ok()) return Fail(e);
  log::Info("vss: writer metadata gathered");
  // The count must be read before the metadata is freed.
  auto writers = CollectWriterStatuses(obj.p);
  (void)CallVtable(obj.p, slot::kFreeWriterMetadata);

  Guid set_id;
  if (auto r = CallVtable(obj.p, slot::kStartSnapshotSet, &set_id); !r)
    return Fail(Step("StartSnapshotSet", r.error()));
  struct SnapEntry {
    std::string volume;
    Guid snapID;
  };
  std::vector<SnapEntry> entries;
  for (const auto& volume : volumes) {
    // The service reads the name up to the first NUL, so a longer name would be cut there and
    // could add a different volume.
    if (volume.find('\0') != std::string::npos) {
      return Fail(
          Error::Wrap("vss: invalid volume " + str::Quote(volume), Error::New("name contains a NUL character")));
    }
    std::u16string name = ServiceVolumeName(str::ToUtf16(volume));
    Guid snap_id;
    // The all-zero provider identifier leaves the choice of provider to the service.
    if (auto r = CallVtable(obj.p, slot::kAddToSnapshotSet, name.data(), Guid{}, &snap_id); !r)
      return Fail(Step("AddToSnapshotSet(" + volume + ")", r.error()));
    entries.push_back({volume, snap_id});
    log::Info("vss: volume added to snapshot set", "volume", volume);
  }

  // From here on the writers have been told a backup is coming: a failure
  // must tell them it is off.
  auto abort_on_fail = [&](Error e) -> Result<VSSSession> {
    (void)CallVtable(obj.p, slot::kAbortBackup);
    return Fail(std::move(e));
  };
  // WaitForAsync has already released the previous object. Clearing the pointer lets it catch a
  // call that succeeds without supplying a new one.
  async = nullptr;
  if (auto r = CallVtable(obj.p, slot::kPrepareForBackup, &async); !r)
    return abort_on_fail(Step("PrepareForBackup", r.error()));
  if (auto e = WaitForAsync(ctx, async, "PrepareForBackup"); !e.ok()) return abort_on_fail(e);
  log::Info("vss: prepare for backup completed");
  async = nullptr;
  if (auto r = CallVtable(obj.p, slot::kDoSnapshotSet, &async); !r)
    return abort_on_fail(Step("DoSnapshotSet", r.error()));
  if (auto e = WaitForAsync(ctx, async, "DoSnapshotSet"); !e.ok()) return abort_on_fail(e);
  log::Info("vss: snapshot set created");

  VSSSession session;
  // A volume whose properties cannot be read costs a warning and not the session. If one of two
  // fails, Volumes still lists both, but ShadowPaths has one entry.
  for (const auto& entry : entries) {
    SnapshotProp prop{};
    Error err;
    std::string device;
    if (auto r = CallVtable(obj.p, slot::kGetSnapshotProperties, entry.snapID, &prop); !r) {
      err = Error::Wrap("GetSnapshotProperties", r.error());
    } else {
      if (!prop.SnapshotDeviceObject) {
        err = Error::New("snapshot device name is nil");
      } else {
        device = str::FromUtf16(prop.SnapshotDeviceObject);
      }
      // Comes after the device name has been copied into `device`, and also runs when that name
      // was null.
      if (api_.freeSnapshotProperties) api_.freeSnapshotProperties(&prop);
    }
    if (!err.ok()) {
      std::string warning = "GetSnapshotProperties failed for volume " + entry.volume + ": " + err.Message();
      log::Warn("vss: " + warning);
      session.Warnings.push_back(std::move(warning));
      continue;
    }
    session.ShadowPaths[entry.volume] = device;
    // The session is named after the first snapshot whose properties could be read, not after the
    // snapshot set.
    if (session.ID.empty()) session.ID = GuidToString(entry.snapID);
  }
  session.Volumes = volumes;
  session.Writers = std::move(writers);
  session.CreatedAt = Time::Now();
  auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
  log::Info("vss: shadow copy created", "sessionId", session.ID, "volumes", volumes.size(), "durationMs", ms);
  // Taking the object out of the scope guard is what keeps the shadow copies alive after this
  // method returns.
  held_.emplace(session.ID, obj.Take());
  return session;
}

// Matches the volume exactly as it was passed at creation: a session made for "C:" has no entry
// for "C:\".
Result<std::string> ComProvider::GetShadowPath(const VSSSession& session, const std::string& volume) {
  auto it = session.ShadowPaths.find(volume);
  if (it == session.ShadowPaths.end()) return Fail("vss: volume " + str::Quote(volume) + " not in session");
  return it->second;
}

// Works on a temporary object that never starts a snapshot set, so releasing it at the end of the
// task is enough and held_ is untouched.
Result<std::optional<std::vector<WriterStatus>>> ComProvider::ListWriters(const Context& ctx) {
  std::lock_guard lk(mu_);
  Result<std::optional<std::vector<WriterStatus>>> out = Fail("vss: operation did not run");
  Error init = thread_.Run([&] {
    auto created = CreateComponents();
    if (!created) {
      out = Fail(created.error());
      return;
    }
    ObjectRef obj{*created};
    if (auto r = CallVtable(obj.p, slot::kInitializeForBackup, static_cast<char16_t*>(nullptr)); !r) {
      out = Fail(Step("InitializeForBackup", r.error()));
      return;
    }
    void* async = nullptr;
    if (auto r = CallVtable(obj.p, slot::kGatherWriterMetadata, &async); !r) {
      out = Fail(Step("GatherWriterMetadata", r.error()));
      return;
    }
    if (auto e = WaitForAsync(ctx, async, "GatherWriterMetadata"); !e.ok()) {
      out = Fail(e);
      return;
    }
    out = CollectWriterStatuses(obj.p);
    (void)CallVtable(obj.p, slot::kFreeWriterMetadata);
  });
  if (!init.ok()) return Fail(init);
  return out;
}

// The returned error tells only whether the task could run; failures while releasing are logged.
Error ComProvider::ReleaseShadowCopy(const VSSSession& session) {
  std::lock_guard lk(mu_);
  return thread_.Run([&] {
    if (auto it = held_.find(session.ID); it != held_.end()) {
      void* obj = it->second;
      // The entry goes before the object is completed, so the destructor's final step cannot
      // complete it a second time.
      held_.erase(it);
      CompleteAndRelease(obj, session.ID);
      return;
    }
    // A set this provider did not make: complete it through a fresh object.
    auto created = CreateComponents();
    if (!created) {
      log::Warn("vss: failed to create backup components for release", "error", created.error());
      return;
    }
    ObjectRef obj{*created};
    if (auto r = CallVtable(obj.p, slot::kInitializeForBackup, static_cast<char16_t*>(nullptr)); !r) {
      log::Warn("vss: InitializeForBackup failed during release", "error", r.error());
      return;
    }
    // Take() passes ownership on, as CompleteAndRelease releases the object itself and a second
    // release would follow otherwise.
    CompleteAndRelease(obj.Take(), session.ID);
  });
}

// BackupComplete, then Release, which lets the set's shadow copies go.
void ComProvider::CompleteAndRelease(void* components, const std::string& session_id) {
  // Takes ownership at once, so the object is released even when BackupComplete fails or its wait
  // times out.
  ObjectRef obj{components};
  void* async = nullptr;
  if (auto r = CallVtable(obj.p, slot::kBackupComplete, &async); !r) {
    log::Warn("vss: BackupComplete failed", "error", r.error());
    return;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kReleaseWait);
  if (auto e = WaitForAsync(ctx, async, "BackupComplete"); !e.ok())
    log::Warn("vss: BackupComplete async wait failed", "error", e);
  cancel();
  log::Info("vss: shadow copy released", "sessionId", session_id);
}

std::unique_ptr<Provider> NewComProvider(const Config& config, ComEntryPoints api, SleepFunc sleep) {
  return std::make_unique<ComProvider>(config, std::move(api), std::move(sleep));
}

}  // namespace kb::vss
