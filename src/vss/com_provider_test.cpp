/*
 * Runs the COM provider against a scripted fake service and checks the order of its calls, its
 * error texts and the release of what it was handed. A test sets answers in FakeService, makes a
 * provider over Api(), and then compares the recorded calls. The provider reaches the fake through
 * tables of function pointers, as it would reach a COM object, and each function finds its
 * FakeService through the object it is called on. The provider keeps pointing at that FakeService,
 * so it has to end before Reset() replaces the fake.
 */
#include "vss/com_provider.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/text/strings.h"

namespace kb::vss {
namespace {

using std::chrono::milliseconds;

// A fake service: a backup-components object and asynchronous-operation
// objects whose method tables record each call (with the calling thread) and
// answer scripted HRESULTs.
struct FakeService {
  // Guards the call log, which the provider's thread writes; the scripted answers below are set
  // before the provider uses them.
  std::mutex mu;
  std::vector<std::string> calls;
  // Grows in step with calls: threads[i] is the thread that made calls[i].
  std::vector<std::thread::id> threads;
  // Keys match the whole recorded text, arguments included, so "AddToSnapshotSet(D:\)" fails for
  // D: and leaves C: alone. An entry stays in force for repeated calls.
  std::map<std::string, HRESULT> fail;  // method (or "GetSnapshotProperties#N") -> HRESULT
  // Each poll uses up one pair from the front. An operation with no pairs left reports itself
  // finished, so tests script only the polls before that.
  std::map<std::string, std::deque<std::pair<HRESULT, HRESULT>>> statuses;  // op -> (QueryStatus hr, status)
  std::map<std::string, std::u16string> devices;  // volume as the service got it -> device name
  std::set<std::string> nullDevice;
  std::set<std::string> nullAsync;
  // Runs inside QueryStatus before the next scripted pair is taken, so it still sees that pair in
  // the queue.
  std::function<void()> onQuery;
  uint32_t writers = 2;
  HRESULT initResult = kS_OK;
  HRESULT createResult = kS_OK;
  // Equal created and released counts mean that no backup-components object is left over.
  int created = 0, released = 0, freedProps = 0;
  // Holds the volume names; the snapshot with Data1 == N belongs to added[N - 1].
  std::vector<std::string> added;  // snapshot IDs handed out, by volume

  HRESULT Create(void** out);
  void Record(const std::string& call) {
    std::lock_guard lk(mu);
    calls.push_back(call);
    threads.push_back(std::this_thread::get_id());
  }
  // Looks the method up with find, so that asking for an unscripted one adds no entry, and answers
  // kS_OK for it.
  HRESULT Result(const std::string& method) {
    Record(method);
    auto it = fail.find(method);
    return it == fail.end() ? kS_OK : it->second;
  }
  // The functions capture this FakeService by pointer, so it must outlive the provider that is
  // given the table.
  ComEntryPoints Api() {
    ComEntryPoints api;
    api.initialize = [this](uint32_t flags) {
      Record("CoInitializeEx(" + std::to_string(flags) + ")");
      return initResult;
    };
    api.uninitialize = [this] { Record("CoUninitialize"); };
    api.createBackupComponents = [this](void** out) { return Create(out); };
    // Pairs with the new[] in GetSnapshotProperties. A null name is harmless to delete[] and still
    // counts as a freed structure.
    api.freeSnapshotProperties = [this](SnapshotProp* p) {
      ++freedProps;
      delete[] p->SnapshotDeviceObject;
      p->SnapshotDeviceObject = nullptr;
    };
    return api;
  }
};

// Laid out like a COM object: the table pointer has to stay the first member, because callers find
// the methods through the pointer at the object's start.
struct FakeObject {
  void** vtbl;
  FakeService* svc;
  std::string op;  // for asynchronous operations
};

FakeService* Svc(void* self) { return static_cast<FakeObject*>(self)->svc; }

// Slots the provider must never call record themselves under their number.
template <int N>
HRESULT Unexpected(void* self) {
  // Answers success so that the run goes on and the stray call shows up as an extra entry when the
  // calls are compared.
  Svc(self)->Record("slot " + std::to_string(N));
  return kS_OK;
}

void** AsyncTable();
void** ComponentsTable();

// Common start of the asynchronous methods. A scripted failure leaves *out untouched; an operation
// in nullAsync succeeds but hands out null. Otherwise the caller owns the new object, which
// carries op so that its polls and release are logged under that name.
HRESULT StartAsync(void* self, const std::string& op, void** out) {
  FakeService* svc = Svc(self);
  HRESULT hr = svc->Result(op);
  if (hr < 0) return hr;
  *out = svc->nullAsync.count(op) ? nullptr : new FakeObject{AsyncTable(), svc, op};
  return hr;
}

// Keeps no reference count: the first release destroys the object, so the call has to be recorded
// and counted while self is still valid.
uint32_t ReleaseComponents(void* self) {
  Svc(self)->Record("Release");
  ++Svc(self)->released;
  delete static_cast<FakeObject*>(self);
  return 0;
}
HRESULT InitializeForBackup(void* self, char16_t* xml) {
  return Svc(self)->Result(xml ? "InitializeForBackup(xml)" : "InitializeForBackup");
}
HRESULT SetBackupState(void* self, bool select, bool bootable, int32_t type, bool partial) {
  Svc(self)->Record("SetBackupState(" + std::to_string(select) + "," + std::to_string(bootable) + "," +
                    std::to_string(type) + "," + std::to_string(partial) + ")");
  // Looked up under the bare name, since the recorded text carries the arguments and Result()
  // would search for that longer key.
  auto it = Svc(self)->fail.find("SetBackupState");
  return it == Svc(self)->fail.end() ? kS_OK : it->second;
}
HRESULT GatherWriterMetadata(void* self, void** async) { return StartAsync(self, "GatherWriterMetadata", async); }
HRESULT GetWriterMetadataCount(void* self, uint32_t* n) {
  *n = Svc(self)->writers;
  // The count has been written by now even when a failure is scripted, so a caller that ignored
  // the HRESULT would see a plausible number.
  return Svc(self)->Result("GetWriterMetadataCount");
}
HRESULT FreeWriterMetadata(void* self) { return Svc(self)->Result("FreeWriterMetadata"); }
HRESULT PrepareForBackup(void* self, void** async) { return StartAsync(self, "PrepareForBackup", async); }
HRESULT AbortBackup(void* self) { return Svc(self)->Result("AbortBackup"); }
HRESULT BackupComplete(void* self, void** async) { return StartAsync(self, "BackupComplete", async); }
HRESULT StartSnapshotSet(void* self, Guid* id) {
  // Differs from the snapshot IDs, which count up from 1, so a session ID beginning 00000001
  // cannot have come from the set.
  id->Data1 = 0xabc;
  return Svc(self)->Result("StartSnapshotSet");
}
// Numbers snapshots by order of arrival: for C: and D:, added.size() + 1 gives Data1 = 1 and then
// 2. The other GUID fields are fixed, which makes the session ID predictable. An ID is handed out
// even when the call is scripted to fail.
HRESULT AddToSnapshotSet(void* self, char16_t* volume, Guid provider, Guid* id) {
  FakeService* svc = Svc(self);
  std::string name = str::FromUtf16(volume);
  HRESULT hr = svc->Result("AddToSnapshotSet(" + name + ")");
  // Leaves an extra entry in the log if the provider passes anything but the all-zero GUID.
  if (provider != Guid{}) svc->Record("non-null provider");
  *id = Guid{static_cast<uint32_t>(svc->added.size() + 1), 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  svc->added.push_back(name);
  return hr;
}
HRESULT DoSnapshotSet(void* self, void** async) { return StartAsync(self, "DoSnapshotSet", async); }
HRESULT GetSnapshotProperties(void* self, Guid id, SnapshotProp* prop) {
  FakeService* svc = Svc(self);
  // The snapshot's number forms the key, so "GetSnapshotProperties#2" fails only for the second
  // volume added.
  std::string key = "GetSnapshotProperties#" + std::to_string(id.Data1);
  HRESULT hr = svc->Result(key);
  // Returns before anything is allocated, so a failed call leaves the caller nothing to free.
  if (hr < 0) return hr;
  // Turns the ID back into its volume; at() throws for a number that was never handed out.
  const std::string& volume = svc->added.at(id.Data1 - 1);
  prop->SnapshotId = id;
  if (!svc->nullDevice.count(volume)) {
    // Without an entry in devices the name is built from the drive letter: "C:\" gives
    // \\?\GLOBALROOT\Device\ShadowC.
    std::u16string dev = svc->devices.count(volume)
                             ? svc->devices[volume]
                             : u"\\\\?\\GLOBALROOT\\Device\\Shadow" + str::ToUtf16(volume.substr(0, 1));
    prop->SnapshotDeviceObject = new char16_t[dev.size() + 1];
    // The extra element copies the terminating NUL, which marks the end of the name for the
    // reader.
    std::copy(dev.c_str(), dev.c_str() + dev.size() + 1, prop->SnapshotDeviceObject);
  }
  return hr;
}

uint32_t ReleaseAsync(void* self) {
  auto* obj = static_cast<FakeObject*>(self);
  obj->svc->Record("Release(" + obj->op + ")");
  delete obj;
  return 0;
}
// Plays back one scripted poll. The HRESULT says whether the query itself worked and *status how
// the operation stands, so a test can make either fail alone.
HRESULT QueryStatus(void* self, HRESULT* status, int32_t* reserved) {
  auto* obj = static_cast<FakeObject*>(self);
  FakeService* svc = obj->svc;
  svc->Record("QueryStatus(" + obj->op + ")");
  if (reserved) svc->Record("non-null reserved");
  if (svc->onQuery) svc->onQuery();
  auto& q = svc->statuses[obj->op];
  if (q.empty()) {
    *status = kVSS_S_ASYNC_FINISHED;
    return kS_OK;
  }
  auto [hr, st] = q.front();
  q.pop_front();
  *status = st;
  return hr;
}

// Defined down here because it needs FakeObject and ComponentsTable. Only successful creations are
// counted, so a refused one does not upset the comparison with released.
HRESULT FakeService::Create(void** out) {
  Record("CreateVssBackupComponentsInternal");
  if (createResult < 0) return createResult;
  ++created;
  *out = new FakeObject{ComponentsTable(), this, ""};
  return kS_OK;
}

// Instantiates Unexpected once per index, so each entry knows its own slot number without being
// told at run time.
template <size_t... I>
std::array<void*, sizeof...(I)> UnexpectedTable(std::index_sequence<I...>) {
  return {reinterpret_cast<void*>(&Unexpected<static_cast<int>(I)>)...};
}

// Built on first use and shared by all components objects. It holds no per-test state, since the
// functions reach their FakeService through self, and so it stays valid across Reset(). Slots not
// replaced here keep Unexpected.
void** ComponentsTable() {
  static std::array<void*, 51> t = [] {
    auto t = UnexpectedTable(std::make_index_sequence<51>());
    t[slot::kRelease] = reinterpret_cast<void*>(&ReleaseComponents);
    t[slot::kInitializeForBackup] = reinterpret_cast<void*>(&InitializeForBackup);
    t[slot::kSetBackupState] = reinterpret_cast<void*>(&SetBackupState);
    t[slot::kGatherWriterMetadata] = reinterpret_cast<void*>(&GatherWriterMetadata);
    t[slot::kGetWriterMetadataCount] = reinterpret_cast<void*>(&GetWriterMetadataCount);
    t[slot::kFreeWriterMetadata] = reinterpret_cast<void*>(&FreeWriterMetadata);
    t[slot::kPrepareForBackup] = reinterpret_cast<void*>(&PrepareForBackup);
    t[slot::kAbortBackup] = reinterpret_cast<void*>(&AbortBackup);
    t[slot::kBackupComplete] = reinterpret_cast<void*>(&BackupComplete);
    t[slot::kStartSnapshotSet] = reinterpret_cast<void*>(&StartSnapshotSet);
    t[slot::kAddToSnapshotSet] = reinterpret_cast<void*>(&AddToSnapshotSet);
    t[slot::kDoSnapshotSet] = reinterpret_cast<void*>(&DoSnapshotSet);
    t[slot::kGetSnapshotProperties] = reinterpret_cast<void*>(&GetSnapshotProperties);
    return t;
  }();
  return t.data();
}

// Same scheme for asynchronous operations. Both tables use slot::kRelease, because COM interfaces
// all begin with the same three IUnknown methods.
void** AsyncTable() {
  static std::array<void*, 6> t = [] {
    auto t = UnexpectedTable(std::make_index_sequence<6>());
    t[slot::kRelease] = reinterpret_cast<void*>(&ReleaseAsync);
    t[slot::kQueryStatus] = reinterpret_cast<void*>(&QueryStatus);
    return t;
  }();
  return t.data();
}

class ComProviderTest : public ::testing::Test {
 protected:
  // The sink may be called from the provider's thread as well as the test's, hence the lock around
  // logs_.
  void SetUp() override {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lk(log_mu_);
      logs_.emplace_back(line);
    });
  }
  // The sink captures the fixture, so it has to go before the fixture is destroyed.
  void TearDown() override { log::SetSink(nullptr); }

  // A provider over the fake; its back-off sleeps are recorded, not slept.
  std::unique_ptr<Provider> Make(int timeout_seconds = 600) {
    return NewComProvider(Config{true, timeout_seconds, true}, svc_->Api(),
                          [this](const Context& ctx, Clock::duration d) {
                            // Keeps the requested delay in milliseconds and returns at once; the
                            // result tells the wait whether its context has ended, as SleepFunc
                            // demands.
                            sleeps_.push_back(std::chrono::duration_cast<milliseconds>(d).count());
                            return ctx.Done();
                          });
  }
  bool Logged(const std::string& part) {
    std::lock_guard lk(log_mu_);
    for (const auto& l : logs_)
      if (str::Contains(l, part)) return true;
    return false;
  }
  // The calls from the first occurrence of `first` to the end; empty when it was never made, so a
  // comparison fails cleanly.
  std::vector<std::string> CallsFrom(const std::string& first) {
    auto it = std::find(svc_->calls.begin(), svc_->calls.end(), first);
    return {it, svc_->calls.end()};
  }

  // Call only when no provider is left on the old service, whose address that provider's entry
  // points hold.
  void Reset() { svc_ = std::make_unique<FakeService>(); }
  std::unique_ptr<FakeService> svc_ = std::make_unique<FakeService>();
  std::vector<int64_t> sleeps_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

// Expected for {"C:", "D:"} with nothing scripted: every operation finishes at its first poll and
// is released before the next step. Volumes reach the service with a trailing backslash. The list
// ends without a Release because the components object is still held.
const std::vector<std::string> kCreateCalls = {
    "CoInitializeEx(0)",
    "CreateVssBackupComponentsInternal",
    "InitializeForBackup",
    "SetBackupState(0,0,5,0)",
    "GatherWriterMetadata",
    "QueryStatus(GatherWriterMetadata)",
    "Release(GatherWriterMetadata)",
    "GetWriterMetadataCount",
    "FreeWriterMetadata",
    "StartSnapshotSet",
    "AddToSnapshotSet(C:\\)",
    "AddToSnapshotSet(D:\\)",
    "PrepareForBackup",
    "QueryStatus(PrepareForBackup)",
    "Release(PrepareForBackup)",
    "DoSnapshotSet",
    "QueryStatus(DoSnapshotSet)",
    "Release(DoSnapshotSet)",
    "GetSnapshotProperties#1",
    "GetSnapshotProperties#2",
};

// The whole life of a set: made, read, released on the provider's one
// thread, the components object kept until release, COM left last.
TEST_F(ComProviderTest, CreateKeepsTheSetUntilReleaseOnOneThread) {
  auto p = Make();
  auto session = p->CreateShadowCopy(Context::Background(), {"C:", "D:"});
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(svc_->calls, kCreateCalls);
  EXPECT_EQ(svc_->released, 0) << "the object holding the shadow copies must outlive the call";
  // The ID of the first volume's snapshot, in which Data1 is 1, not that of the set, in which it
  // is 0xabc.
  EXPECT_EQ(session->ID, "00000001-0002-0003-0405-060708090a0b");
  EXPECT_EQ(session->Volumes, (std::vector<std::string>{"C:", "D:"}));
  EXPECT_EQ(session->ShadowPaths, (std::map<std::string, std::string>{{"C:", "\\\\?\\GLOBALROOT\\Device\\ShadowC"},
                                                                      {"D:", "\\\\?\\GLOBALROOT\\Device\\ShadowD"}}));
  ASSERT_TRUE(session->Writers);
  EXPECT_EQ(*session->Writers, (std::vector<WriterStatus>{{"Writer 0", "writer-0", "stable", ""},
                                                          {"Writer 1", "writer-1", "stable", ""}}));
  EXPECT_TRUE(session->Warnings.empty());
  EXPECT_EQ(svc_->freedProps, 2);
  EXPECT_EQ(*p->GetShadowPath(*session, "D:"), "\\\\?\\GLOBALROOT\\Device\\ShadowD");
  // Volume names are matched exactly, including case.
  EXPECT_EQ(p->GetShadowPath(*session, "d:").error().Message(), "vss: volume \"d:\" not in session");

  // Marks where creation ended, so that the closing calls can be compared on their own.
  size_t before = svc_->calls.size();
  EXPECT_TRUE(p->ReleaseShadowCopy(*session).ok());
  // Ending the provider also ends its thread, so CoUninitialize is in the log before it is read.
  p.reset();
  std::vector<std::string> closing(svc_->calls.begin() + before, svc_->calls.end());
  EXPECT_EQ(closing, (std::vector<std::string>{"BackupComplete", "QueryStatus(BackupComplete)",
                                               "Release(BackupComplete)", "Release", "CoUninitialize"}));
  EXPECT_EQ(svc_->released, 1);
  for (auto id : svc_->threads) EXPECT_EQ(id, svc_->threads[0]);
  EXPECT_NE(svc_->threads[0], std::this_thread::get_id());
  EXPECT_TRUE(Logged("vss: shadow copy released"));
}

// A provider ended without a release still completes and frees the set.
TEST_F(ComProviderTest, EndingTheProviderReleasesAHeldSet) {
  auto p = Make();
  ASSERT_TRUE(p->CreateShadowCopy(Context::Background(), {"C:"}));
  p.reset();
  EXPECT_EQ(CallsFrom("BackupComplete"),
            (std::vector<std::string>{"BackupComplete", "QueryStatus(BackupComplete)", "Release(BackupComplete)",
                                      "Release", "CoUninitialize"}));
}

// Each failing step: its text, every object released, and the writers told
// the backup is off once they were prepared.
TEST_F(ComProviderTest, FailingStepsGiveTheirTextAndReleaseTheObject) {
  const HRESULT bad = static_cast<HRESULT>(0x80042301);
  struct Case {
    std::string method;
    std::string error;
    // True from PrepareForBackup on, including its own failure; earlier failures only release the
    // object.
    bool aborted;
  };
  // The method is the key in fail, so it carries the backslash the service sees, while the error
  // names the volume as the caller gave it. The number in vtable[N] is the slot that was called.
  const std::vector<Case> cases = {
      {"InitializeForBackup", "vss: InitializeForBackup failed: vss: vtable[5] HRESULT 0x80042301", false},
      {"SetBackupState", "vss: SetBackupState failed: vss: vtable[6] HRESULT 0x80042301", false},
      {"GatherWriterMetadata", "vss: GatherWriterMetadata failed: vss: vtable[9] HRESULT 0x80042301", false},
      {"StartSnapshotSet", "vss: StartSnapshotSet failed: vss: vtable[36] HRESULT 0x80042301", false},
      {"AddToSnapshotSet(D:\\)", "vss: AddToSnapshotSet(D:) failed: vss: vtable[37] HRESULT 0x80042301", false},
      {"PrepareForBackup", "vss: PrepareForBackup failed: vss: vtable[14] HRESULT 0x80042301", true},
      {"DoSnapshotSet", "vss: DoSnapshotSet failed: vss: vtable[38] HRESULT 0x80042301", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Reset();
    svc_->fail[c.method] = bad;
    auto p = Make();
    auto r = p->CreateShadowCopy(Context::Background(), {"C:", "D:"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    // Checked while the provider is still alive: a failed set must be released at once, not kept
    // until the provider ends.
    EXPECT_EQ(svc_->created, svc_->released);
    EXPECT_EQ(std::count(svc_->calls.begin(), svc_->calls.end(), "AbortBackup"), c.aborted ? 1 : 0);
    EXPECT_EQ(std::count(svc_->calls.begin(), svc_->calls.end(), "BackupComplete"), 0);
  }
}

// Covers failures before any snapshot work: the factory refuses, COM does not initialise, or the
// volume list is unusable. Creating and listing return the factory's error, whereas releasing
// reports only a failed initialisation.
TEST_F(ComProviderTest, ComAndFactoryFailures) {
  svc_->createResult = kE_NOTIMPL;
  auto p = Make();
  EXPECT_EQ(p->CreateShadowCopy(Context::Background(), {"C:"}).error().Message(),
            "vss: CreateVssBackupComponentsInternal HRESULT 0x80004001");
  EXPECT_EQ(p->ListWriters(Context::Background()).error().Message(),
            "vss: CreateVssBackupComponentsInternal HRESULT 0x80004001");
  // Release only logs what the service refuses.
  EXPECT_TRUE(p->ReleaseShadowCopy(VSSSession{}).ok());
  // The empty session has no held object, so release tries to create one and logs the refusal.
  EXPECT_TRUE(Logged("vss: failed to create backup components for release"));

  p.reset();
  Reset();
  svc_->initResult = static_cast<HRESULT>(0x80010106);
  p = Make();
  EXPECT_EQ(p->ListWriters(Context::Background()).error().Message(), "vss: CoInitializeEx failed: HRESULT 0x80010106");
  EXPECT_EQ(p->ReleaseShadowCopy(VSSSession{}).Message(), "vss: CoInitializeEx failed: HRESULT 0x80010106");
  p.reset();
  // Two calls were made but COM was initialised once: the first result is kept and reported again.
  EXPECT_EQ(svc_->calls, (std::vector<std::string>{"CoInitializeEx(0)"}));  // no uninitialise without init

  Reset();
  p = Make();
  EXPECT_EQ(p->CreateShadowCopy(Context::Background(), {}).error().Message(), "vss: no volumes specified");
  EXPECT_TRUE(svc_->calls.empty()) << "the empty list touched COM";
  // The explicit length keeps the character after the NUL, where a plain literal would end at
  // "C:". The error prints the NUL as \x00.
  EXPECT_EQ(p->CreateShadowCopy(Context::Background(), {std::string("C:\0x", 4)}).error().Message(),
            "vss: invalid volume \"C:\\x00x\": name contains a NUL character");
  EXPECT_EQ(svc_->created, svc_->released);
}

// One unreadable volume costs only its own path: the session still succeeds, and asking for the
// missing volume gives the usual error.
TEST_F(ComProviderTest, UnreadableVolumesAreWarnings) {
  // #2 is D:, the second volume added.
  svc_->fail["GetSnapshotProperties#2"] = static_cast<HRESULT>(0x80042308);
  auto p = Make();
  auto s = p->CreateShadowCopy(Context::Background(), {"C:", "D:"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, "00000001-0002-0003-0405-060708090a0b");
  EXPECT_EQ(s->ShadowPaths.size(), 1u);
  EXPECT_EQ(s->Warnings, (std::vector<std::string>{"GetSnapshotProperties failed for volume D:: "
                                                   "GetSnapshotProperties: vss: vtable[42] HRESULT 0x80042308"}));
  EXPECT_EQ(p->GetShadowPath(*s, "D:").error().Message(), "vss: volume \"D:\" not in session");
  EXPECT_TRUE(Logged("vss: GetSnapshotProperties failed for volume D:"));

  // No volume readable: still a session, with no ID and no paths.
  p.reset();
  Reset();
  svc_->fail["GetSnapshotProperties#1"] = static_cast<HRESULT>(0x80042308);
  // Written with the backslash, as the service received it, unlike the names passed to
  // CreateShadowCopy.
  svc_->nullDevice = {"D:\\"};
  p = Make();
  s = p->CreateShadowCopy(Context::Background(), {"C:", "D:"});
  ASSERT_TRUE(s);
  // The properties of D: were read, but without a device name they do not supply an ID either.
  EXPECT_EQ(s->ID, "");
  EXPECT_TRUE(s->ShadowPaths.empty());
  EXPECT_EQ(s->Warnings.at(1), "GetSnapshotProperties failed for volume D:: snapshot device name is nil");
  // Only D: filled a structure; the failed call for C: left nothing to free.
  EXPECT_EQ(svc_->freedProps, 1);
}

// The wait polls with the back-off 50, 100, 250, 500, 1000, 1000 ... ms and
// ends on the status, a failed poll, a missing object or the time-out.
TEST_F(ComProviderTest, AsyncWait) {
  const HRESULT pending = kVSS_S_ASYNC_PENDING;
  struct Case {
    std::string name;
    std::deque<std::pair<HRESULT, HRESULT>> statuses;
    std::vector<int64_t> sleeps;
    std::string error;  // empty: success
  };
  // A status of 0 is neither finished nor a failure, so it is waited on like pending: three such
  // polls give 50, 100 and 250 ms, and the fourth finds the queue empty and finishes. With
  // kS_FALSE from the query, even a negative status is ignored and polled again. A failed query
  // ends the wait before any sleep.
  const std::vector<Case> cases = {
      {"pending three times", {{0, pending}, {0, 0}, {0, pending}}, {50, 100, 250}, ""},
      {"back-off caps at a second",
       {{0, pending}, {0, pending}, {0, pending}, {0, pending}, {0, pending}, {0, pending}, {0, pending}},
       {50, 100, 250, 500, 1000, 1000, 1000},
       ""},
      {"another success code is not examined", {{kS_FALSE, static_cast<HRESULT>(0x80000000)}}, {50}, ""},
      {"operation failed",
       {{0, pending}, {0, static_cast<HRESULT>(0x8004230F)}},
       {50},
       "vss: GatherWriterMetadata async failed HRESULT 0x8004230F"},
      {"query failed",
       {{static_cast<HRESULT>(0x80070005), 0}},
       {},
       "vss: GatherWriterMetadata QueryStatus failed: vss: vtable[5] HRESULT 0x80070005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    sleeps_.clear();
    svc_->statuses["GatherWriterMetadata"] = c.statuses;
    // The provider is a temporary and ends with this statement, so the sleeps and calls read below
    // are complete.
    auto r = Make()->ListWriters(Context::Background());
    EXPECT_EQ(r ? "" : r.error().Message(), c.error);
    EXPECT_EQ(sleeps_, c.sleeps);
    // The operation's object is released exactly once, whether the wait succeeded or not.
    EXPECT_EQ(std::count(svc_->calls.begin(), svc_->calls.end(), "Release(GatherWriterMetadata)"), 1);
  }

  Reset();
  svc_->nullAsync = {"GatherWriterMetadata"};
  EXPECT_EQ(Make()->ListWriters(Context::Background()).error().Message(),
            "vss: GatherWriterMetadata returned nil async");
}

// Cancellation by the caller and the time-out give one text; a set cut off
// while it was being made is aborted and released.
TEST_F(ComProviderTest, WaitsEndOnCancellationAndTimeOut) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  svc_->statuses["DoSnapshotSet"] = {{0, kVSS_S_ASYNC_PENDING}, {0, kVSS_S_ASYNC_PENDING}};
  // Cancels on the second poll of DoSnapshotSet: the first sees two pairs and takes one, the
  // second sees one left. Earlier operations always see two. The capture is written cancel =
  // cancel because C++17 does not let a lambda capture a structured binding directly.
  svc_->onQuery = [this, cancel = cancel] {
    if (svc_->statuses["DoSnapshotSet"].size() == 1) cancel();
  };
  auto p = Make();
  auto r = p->CreateShadowCopy(ctx, {"C:"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "vss: DoSnapshotSet timed out: vss: operation timed out");
  EXPECT_EQ(std::count(svc_->calls.begin(), svc_->calls.end(), "AbortBackup"), 1);
  EXPECT_EQ(svc_->created, svc_->released);

  // A real (short) time-out, here with the default sleep.
  p.reset();
  Reset();
  // Far more pending answers than 120 ms can use up: polls come at about 0 and 50 ms, and the next
  // wait of 100 ms runs past the limit.
  svc_->statuses["GatherWriterMetadata"] = std::deque<std::pair<HRESULT, HRESULT>>(100, {0, kVSS_S_ASYNC_PENDING});
  auto [short_ctx, short_cancel] = WithTimeout(Context::Background(), milliseconds(120));
  EXPECT_EQ(NewComProvider(Config{}, svc_->Api())->ListWriters(short_ctx).error().Message(),
            "vss: GatherWriterMetadata timed out: vss: operation timed out");
  short_cancel();
}

TEST_F(ComProviderTest, ListWritersMakesNoSnapshots) {
  // Zero writers must give a list that is present and empty, so the assertion below checks both
  // the Result and the optional inside it.
  svc_->writers = 0;
  auto w = Make()->ListWriters(Context::Background());
  ASSERT_TRUE(w && *w);
  EXPECT_TRUE((*w)->empty());
  EXPECT_EQ(svc_->calls,
            (std::vector<std::string>{"CoInitializeEx(0)", "CreateVssBackupComponentsInternal", "InitializeForBackup",
                                      "GatherWriterMetadata", "QueryStatus(GatherWriterMetadata)",
                                      "Release(GatherWriterMetadata)", "GetWriterMetadataCount", "FreeWriterMetadata",
                                      "Release", "CoUninitialize"}));

  // A count that cannot be read gives an absent list, not an empty one.
  Reset();
  // The fake still writes its default count of 2, so the absent list shows that the count is
  // ignored when the call fails.
  svc_->fail["GetWriterMetadataCount"] = static_cast<HRESULT>(0x80042302);
  w = Make()->ListWriters(Context::Background());
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  EXPECT_TRUE(Logged("vss: GetWriterMetadataCount failed"));
}

// The first three groups are numbers padded to 8, 4 and 4 lower-case hex digits. The eight bytes
// follow in memory order, two in the fourth group and six in the last, so {4, 5, 6, ...} becomes
// 0405-0607...
TEST(GuidToString, Groups) {
  EXPECT_EQ(GuidToString(Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}), "00000001-0002-0003-0405-060708090a0b");
  EXPECT_EQ(GuidToString(Guid{0xDEADBEEF, 0xABCD, 0xEF01, {0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8}}),
            "deadbeef-abcd-ef01-fffe-fdfcfbfaf9f8");
  EXPECT_EQ(GuidToString(Guid{}), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace kb::vss
