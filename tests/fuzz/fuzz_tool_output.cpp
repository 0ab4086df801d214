// Reads arbitrary text as the output of the Windows tools the helper runs:
// SQL Server's command-line client (database lists, single values, errors,
// restore progress, backup header), the SQL Server Browser's reply, and
// PowerShell's ConvertTo-Json lists of VMs, disks and checkpoints read through
// the discovery functions, and the identifier a script prints last.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hyperv/discover.h"
#include "hyperv/import.h"
#include "hyperv/powershell.h"
#include "hyperv/vm_disk.h"
#include "mssql/engine.h"
#include "mssql/sqlcmd.h"
#include "mssql/tsql.h"
#include "quiet_log.h"

namespace {

// Answers the next `left` scripts with the input, later ones with nothing: a
// VM list read once, without each listed VM reading it all again.
class Answer : public kb::hyperv::PSRunner {
 public:
  std::string text;
  int left = 0;

 protected:
  kb::Result<std::string> Exec(const std::string&) override {
    if (left == 0) return std::string();
    --left;
    return text;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kb::fuzz::QuietLog();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)kb::mssql::ParseDatabaseList(text);
  (void)kb::mssql::ParseSqlcmdSingleValue(text);
  // An error is reported exactly when one is found.
  if (kb::mssql::ContainsSqlError(text) != (kb::mssql::ExtractSqlError(text) != "unknown SQL error")) std::abort();
  (void)kb::mssql::CountRestoredFiles(text);
  kb::mssql::BackupResult backup;
  kb::mssql::ParseLSNInfo(text, backup);
  (void)kb::mssql::ParseBrowserResponse(text);

  static Answer ps;
  ps.text.assign(text);
  ps.left = 1;
  (void)kb::hyperv::DiscoverVMs(ps, kb::Context::Background());
  ps.left = 1;
  (void)kb::hyperv::DiscoverVHDs(ps, kb::Context::Background(), "vm");
  ps.left = 1;
  (void)kb::hyperv::DiscoverCheckpoints(ps, kb::Context::Background(), "vm");
  (void)kb::hyperv::PrintedVMID(text);
  return 0;
}
