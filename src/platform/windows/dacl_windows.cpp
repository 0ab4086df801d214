#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "core/dacl.h"
#include "platform/windows/win_util.h"

namespace kb::dacl {

Error applyWindowsDACL(const std::string& path, const std::string& descriptor) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win::Wide(descriptor).c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return Error::Wrap("parse DACL", win::LastError("convert " + descriptor));
  struct FreeSd {
    PSECURITY_DESCRIPTOR p;
    ~FreeSd() { LocalFree(p); }
  } free_sd{sd};

  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted))
    return Error::Wrap("extract DACL", win::LastError("read descriptor"));
  if (!present || !acl) return Error::Wrap("extract DACL", Error::New("descriptor has no DACL"));

  std::wstring wide = win::Wide(path);
  DWORD rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   acl, nullptr);
  if (rc != ERROR_SUCCESS) return Error::Wrap("set DACL on " + path, Error::New(win::ErrorText(rc)));
  return Error();
}

}  // namespace kb::dacl
