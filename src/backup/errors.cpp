/*
 * Creates the one stop error on first use and hands out references to it.
 */
#include "backup/errors.h"

namespace kb::backup {

const Error& ErrBackupStopped() {
  static const Error e = Error::New("backup stopped");
  return e;
}

}  // namespace kb::backup
