/*
 * Holds the engine's fixed errors, each built on first use and then shared by reference for the
 * rest of the program.
 */
#include "hyperv/errors.h"

namespace kb::hyperv {

const Error& ErrNotJSON() {
  static const Error e = Error::New("hyperv: output is not JSON");
  return e;
}

const Error& ErrPowerShellFailed() {
  static const Error e = Error::New("hyperv: powershell command failed");
  return e;
}

const Error& ErrExportFailed() {
  static const Error e = Error::New("hyperv: export operation failed");
  return e;
}

const Error& ErrCheckpointFailed() {
  static const Error e = Error::New("hyperv: checkpoint operation failed");
  return e;
}

const Error& ErrImportFailed() {
  static const Error e = Error::New("hyperv: import operation failed");
  return e;
}

// Detail "x" on ErrExportFailed reads "hyperv: export operation failed: x"; the detail survives as
// text only.
Error Wrapf(const Error& fixed, const std::string& detail) {
  return Error::WithCause(fixed.Message() + ": " + detail, fixed);
}

}  // namespace kb::hyperv
