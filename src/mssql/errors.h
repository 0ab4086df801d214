// The fixed errors of the SQL Server engine; every failure wraps one of them.
#pragma once

#include "core/error.h"

namespace kb::mssql {

const Error& ErrBackupFailed();    // "mssql: backup operation failed"
const Error& ErrRestoreFailed();   // "mssql: restore operation failed"
const Error& ErrVerifyFailed();    // "mssql: backup verification failed"
const Error& ErrSqlcmdNotFound();  // "mssql: sqlcmd.exe not found on PATH"

}  // namespace kb::mssql
