// Protected access-control lists for the configuration and secrets files.
// Windows applies them; POSIX relies on file modes and does nothing here.
#pragma once

#include <string>

#include "core/error.h"

namespace kb::dacl {

// System and Administrators full control; Users read.
inline constexpr const char* kConfigFile = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";
// System and Administrators full control, inherited by files and subfolders;
// Users read and traverse the folder itself only.
inline constexpr const char* kSecretsDir = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FRFX;;;BU)";
// System and Administrators full control, inherited by files and subfolders;
// nobody else (staging folders holding registry hives).
inline constexpr const char* kProtectedDir = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// System and Administrators full control only.
inline constexpr const char* kSecretsFile = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Sets the discretionary list of `descriptor` (security descriptor definition
// language) on a file or directory as a protected list, cutting inheritance
// from the parent; owner, group and audit list stay as they are. Errors:
// "parse DACL: ...", "extract DACL: ...", "set DACL on <path>: ...".
Error ApplyWindowsDACL(const std::string& path, const std::string& descriptor);

// Adds to the list of `path` (a folder) an entry granting `account` (an
// account name such as "NT SERVICE\MSSQLSERVER") read, write and delete on
// the folder and everything it will hold; the list stays protected. POSIX:
// nothing. Errors: "grant <account> on <path>: <why>".
Error GrantModify(const std::string& path, const std::string& account);

}  // namespace kb::dacl
