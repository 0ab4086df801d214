// Forced into the Windows builds of the tests: the POSIX environment calls
// the shared tests use, mapped onto the C runtime (which keeps the process
// environment in step).
#pragma once

#ifdef _WIN32
#include <stdlib.h>
#include <string.h>

// TMPDIR, the POSIX temporary directory, is TMP here.
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  if (strcmp(name, "TMPDIR") == 0 && _putenv_s("TMP", value) != 0) return -1;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) {
  if (strcmp(name, "TMPDIR") == 0) _putenv_s("TMP", getenv("TEMP") ? getenv("TEMP") : "");
  return _putenv_s(name, "") == 0 ? 0 : -1;
}
#endif
