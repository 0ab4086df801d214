// Fixed errors of the file backup engine.
#pragma once

#include "core/error.h"

namespace kb::backup {

// "backup stopped": returned, possibly wrapped, by every layer of a job whose
// context was cancelled. Test for it with Is().
const Error& ErrBackupStopped();

}  // namespace kb::backup
