/*
 * Each function builds its error on the first call and returns the same object afterwards, so
 * callers can wrap it as a cause and recognise the failure later.
 */
#include "mssql/errors.h"

namespace kb::mssql {

const Error& ErrBackupFailed() {
  static const Error e = Error::New("mssql: backup operation failed");
  return e;
}
const Error& ErrRestoreFailed() {
  static const Error e = Error::New("mssql: restore operation failed");
  return e;
}
const Error& ErrVerifyFailed() {
  static const Error e = Error::New("mssql: backup verification failed");
  return e;
}
const Error& ErrSqlcmdNotFound() {
  static const Error e = Error::New("mssql: sqlcmd.exe not found on PATH");
  return e;
}

}  // namespace kb::mssql
