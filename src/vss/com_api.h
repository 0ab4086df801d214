// The boundary between the shadow-copy logic and the Volume Shadow Copy
// Service: a few process-wide entry points (COM initialisation and the
// library's factory) in a table, and the objects' own methods called through
// their method tables at the positions the service's interfaces declare.
// The Windows binding fills the table from ole32 and vssapi.dll; tests fill
// it with fakes whose method tables record calls and answer scripted results.
//
// Only x86_64 is built: there one calling convention serves COM methods and
// plain functions, so a typed function pointer per method is all it takes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace kb::vss {

using HRESULT = int32_t;

// A 128-bit identifier laid out as the service declares it.
struct Guid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  bool operator==(const Guid&) const = default;
};
static_assert(sizeof(Guid) == 16);

// The snapshot properties record filled by GetSnapshotProperties; strings are
// UTF-16, owned by the service until freed.
struct SnapshotProp {
  Guid SnapshotId;
  Guid SnapshotSetId;
  int32_t SnapshotsCount = 0;
  char16_t* SnapshotDeviceObject = nullptr;
  char16_t* OriginalVolumeName = nullptr;
  char16_t* OriginatingMachine = nullptr;
  char16_t* ServiceMachine = nullptr;
  char16_t* ExposedName = nullptr;
  char16_t* ExposedPath = nullptr;
  Guid ProviderId;
  int32_t SnapshotAttributes = 0;
  int64_t CreationTimestamp = 0;
  int32_t Status = 0;
};

inline constexpr HRESULT kS_OK = 0;
inline constexpr HRESULT kS_FALSE = 1;
inline constexpr HRESULT kE_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT kVSS_S_ASYNC_PENDING = 0x00042309;
inline constexpr HRESULT kVSS_S_ASYNC_FINISHED = 0x0004230A;
inline constexpr uint32_t kCOINIT_MULTITHREADED = 0;
inline constexpr int32_t kVSS_BT_COPY = 5;

// Method positions; the three IUnknown methods are 0, 1 and 2.
namespace slot {
inline constexpr int kRelease = 2;
// IVssBackupComponents
inline constexpr int kInitializeForBackup = 5;
inline constexpr int kSetBackupState = 6;
inline constexpr int kGatherWriterMetadata = 9;
inline constexpr int kGetWriterMetadataCount = 10;
inline constexpr int kFreeWriterMetadata = 12;
inline constexpr int kPrepareForBackup = 14;
inline constexpr int kAbortBackup = 15;
inline constexpr int kBackupComplete = 27;
inline constexpr int kStartSnapshotSet = 36;
inline constexpr int kAddToSnapshotSet = 37;
inline constexpr int kDoSnapshotSet = 38;
inline constexpr int kGetSnapshotProperties = 42;
// IVssAsync
inline constexpr int kQueryStatus = 5;
}  // namespace slot

// The process-wide calls. Each must be callable from the provider's own thread.
struct ComEntryPoints {
  // CoInitializeEx(nullptr, flags) on the calling thread, and its undoing.
  std::function<HRESULT(uint32_t flags)> initialize;
  std::function<void()> uninitialize;
  // Makes the factory callable; a clear error when the library or its export is missing.
  std::function<Error()> load;
  // CreateVssBackupComponentsInternal.
  std::function<HRESULT(void** components)> createBackupComponents;
  // Frees the strings GetSnapshotProperties allocated.
  std::function<void(SnapshotProp*)> freeSnapshotProperties;
};

// "0x%08X" of an HRESULT.
std::string HresultHex(HRESULT hr);

// Calls method `index` of the COM object `obj`: its first word points to the
// method table, and each method takes the object as its first argument.
// A negative HRESULT gives "vss: vtable[%d] HRESULT 0x%08X"; every other value
// (S_OK, S_FALSE and other success codes) is success and is returned.
template <class... A>
Result<HRESULT> CallVtable(void* obj, int index, A... args) {
  using Method = HRESULT (*)(void*, A...);
  auto method = reinterpret_cast<Method>((*static_cast<void***>(obj))[index]);
  HRESULT hr = method(obj, args...);
  if (hr < 0) return Fail("vss: vtable[" + std::to_string(index) + "] HRESULT " + HresultHex(hr));
  return hr;
}

// IUnknown::Release, whose count is of no interest here.
inline void ReleaseObject(void* obj) {
  if (!obj) return;
  using Method = uint32_t (*)(void*);
  reinterpret_cast<Method>((*static_cast<void***>(obj))[slot::kRelease])(obj);
}

// 32 lower-case hexadecimal digits in the groups 8-4-4-4-12, no braces.
std::string GuidToString(const Guid& g);

}  // namespace kb::vss
