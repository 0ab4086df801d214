/*
 * Changes the access list of a file or directory, either replacing it from a descriptor string or
 * adding one account to the list already there. Both paths end in SetNamedSecurityInfoW with the
 * protected flag, which cuts off inheritance from the parent. Memory that Windows allocates is
 * released by small local guards on every return.
 */
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include "core/os/dacl.h"
#include "platform/windows/win_util.h"

namespace kb::dacl {

Error ApplyWindowsDACL(const std::string& path, const std::string& descriptor) {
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
  // acl points into sd, so the guard must keep sd alive until the list has been applied.
  if (!GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted))
    return Error::Wrap("extract DACL", win::LastError("read descriptor"));
  // A present but null DACL would grant everyone full access, so it is rejected like a missing
  // one.
  if (!present || !acl) return Error::Wrap("extract DACL", Error::New("descriptor has no DACL"));

  std::wstring wide = win::Wide(path);
  DWORD rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   acl, nullptr);
  if (rc != ERROR_SUCCESS) return Error::Wrap("set DACL on " + path, Error::New(win::ErrorText(rc)));
  return Error();
}

Error GrantModify(const std::string& path, const std::string& account) {
  // These calls return their error code directly, so it is passed in and not taken from the
  // last-error value.
  auto failed = [&](DWORD rc) { return Error::New("grant " + account + " on " + path + ": " + win::ErrorText(rc)); };
  std::wstring wide = win::Wide(path);
  PACL old_acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_acl,
                                   nullptr, &sd);
  if (rc != ERROR_SUCCESS) return failed(rc);
  struct FreeSd {
    PSECURITY_DESCRIPTOR p;
    ~FreeSd() { LocalFree(p); }
  } free_sd{sd};

  // ea stores only a pointer to this string, which must therefore live until SetEntriesInAclW has
  // run.
  std::wstring name = win::Wide(account);
  EXPLICIT_ACCESS_W ea{};
  // DELETE also permits removal and renaming, while the rights to change permissions or ownership
  // are not included. The entry is inherited by files and subdirectories.
  BuildExplicitAccessWithNameW(&ea, name.data(), FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE,
                               GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
  PACL new_acl = nullptr;
  // Builds a separate list from the old entries plus the new one; old_acl still belongs to sd, and
  // new_acl needs its own release.
  rc = SetEntriesInAclW(1, &ea, old_acl, &new_acl);
  if (rc != ERROR_SUCCESS) return failed(rc);
  struct FreeAcl {
    PACL p;
    ~FreeAcl() { LocalFree(p); }
  } free_acl{new_acl};
  // Protected, so that setting the list does not pull in the parent's entries.
  rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, new_acl,
                             nullptr);
  if (rc != ERROR_SUCCESS) return failed(rc);
  return Error();
}

}  // namespace kb::dacl
