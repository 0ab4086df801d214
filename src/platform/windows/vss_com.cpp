// The shadow-copy provider's entry points on Windows: COM initialisation from
// ole32, the backup-components factory from vssapi.dll, loaded from the system
// folder only, so that a planted copy beside the executable is never used.
#include <windows.h>
// after windows.h
#include <objbase.h>

#include <mutex>

#include "platform/windows/win_util.h"
#include "vss/com_provider.h"

namespace kb::vss {
namespace {

using CreateFn = HRESULT(WINAPI*)(void**);
using FreePropsFn = void(WINAPI*)(SnapshotProp*);

struct VssLibrary {
  Error err;
  CreateFn create = nullptr;
  FreePropsFn freeProps = nullptr;
};

const VssLibrary& Library() {
  static VssLibrary lib;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE dll = LoadLibraryExW(L"vssapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) {
      lib.err = Error::Wrap("vss", win::LastError("load vssapi.dll"));
      return;
    }
    // Through the generic function type, which any function pointer may be cast to and back.
    using Generic = void (*)();
    lib.create =
        reinterpret_cast<CreateFn>(reinterpret_cast<Generic>(GetProcAddress(dll, "CreateVssBackupComponentsInternal")));
    lib.freeProps = reinterpret_cast<FreePropsFn>(
        reinterpret_cast<Generic>(GetProcAddress(dll, "VssFreeSnapshotPropertiesInternal")));
    if (!lib.create) lib.err = Error::New("vss: vssapi.dll has no CreateVssBackupComponentsInternal");
  });
  return lib;
}

void FreeProperties(SnapshotProp* p) {
  if (Library().freeProps) {
    Library().freeProps(p);
    return;
  }
  for (char16_t** s : {&p->SnapshotDeviceObject, &p->OriginalVolumeName, &p->OriginatingMachine, &p->ServiceMachine,
                       &p->ExposedName, &p->ExposedPath}) {
    CoTaskMemFree(*s);
    *s = nullptr;
  }
}

}  // namespace

ComEntryPoints SystemComEntryPoints() {
  ComEntryPoints api;
  api.initialize = [](uint32_t flags) -> HRESULT { return CoInitializeEx(nullptr, flags); };
  api.uninitialize = [] { CoUninitialize(); };
  api.load = [] { return Library().err; };
  api.createBackupComponents = [](void** out) -> HRESULT { return Library().create(out); };
  api.freeSnapshotProperties = FreeProperties;
  return api;
}

std::unique_ptr<Provider> NewProvider(const Config& config) { return NewComProvider(config, SystemComEntryPoints()); }

}  // namespace kb::vss
