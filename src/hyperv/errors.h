// Fixed errors of the Hyper-V engine. Operations wrap them, so callers can
// test the cause with Is() through any number of wrappings.
#pragma once

#include "core/error.h"

namespace kb::hyperv {

const Error& ErrPowerShellFailed();  // "hyperv: powershell command failed"
const Error& ErrExportFailed();      // "hyperv: export operation failed"
const Error& ErrCheckpointFailed();  // "hyperv: checkpoint operation failed"
const Error& ErrImportFailed();      // "hyperv: import operation failed"
// The cause of a script answer that is not JSON at all (the script printed an
// error instead); the error's own text is the reader's.
const Error& ErrNotJSON();  // "hyperv: output is not JSON"

// "<fixed>: <detail>" with the fixed error as the cause.
Error Wrapf(const Error& fixed, const std::string& detail);

}  // namespace kb::hyperv
