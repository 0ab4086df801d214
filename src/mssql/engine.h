// The SQL Server engine: discovery of the local instances and native backup,
// restore and verification of one database, all through the command-line
// client with Windows authentication against the local server.
//
// An Engine holds only references to its boundaries (tool runner, registry,
// Browser address) and keeps no state between calls: one engine may serve
// several threads when its runner and registry may.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/os/registry.h"
#include "core/partial.h"
#include "mssql/errors.h"
#include "mssql/records.h"
#include "mssql/sqlcmd.h"

namespace kb::mssql {

inline constexpr const char* kBrowserAddrSetting = "KAVRIN_MSSQL_BROWSER_ADDR";
inline constexpr const char* kDefaultBrowserAddr = "127.0.0.1:1434";
// The Browser service's address: the setting, else the local default.
std::string BrowserAddr();

class Engine {
 public:
  explicit Engine(ToolRunner& runner = SystemToolRunner(), reg::Reader& registry = reg::SystemReader(),
                  std::string browser_addr = BrowserAddr())
      : runner_(runner), registry_(registry), browser_addr_(std::move(browser_addr)) {}

  // Every instance that the registry, the service list or the Browser knows,
  // merged by name and enriched with edition and databases. A list (possibly
  // empty) unless every source failed and none found anything:
  // "all discovery methods failed: <one line per failed source>".
  // Every tool run is a read-only query: `ctx` ends it, and so does
  // kQueryTimeout for each run on its own.
  Result<std::vector<SQLInstance>> DiscoverInstances(const Context& ctx);

  // Backs `database` up into a new file in `output_dir` (created when missing).
  // Fails with ErrBackupFailed() wrapped around the reason.
  Result<BackupResult> RunBackup(const std::string& instance, const std::string& database,
                                 const std::string& backup_type, const std::string& output_dir);
  // Restores `backup_file` into `target_db`. The record comes back whenever the
  // client ran, with Status "failed" beside the error (ErrRestoreFailed()).
  Partial<std::optional<RestoreResult>> RunRestore(const std::string& instance, const std::string& backup_file,
                                                   const std::string& target_db, bool no_recovery);
  // Checks that `backup_file` is a complete, readable backup set; the record
  // comes back whenever the client ran (ErrVerifyFailed() beside Valid false).
  Partial<std::optional<VerifyResult>> VerifyBackup(const std::string& instance, const std::string& backup_file);

  // The three discovery sources and the enrichment, exposed for tests.
  Result<std::vector<SQLInstance>> DiscoverFromRegistry();
  Result<std::vector<SQLInstance>> DiscoverFromServices(const Context& ctx);
  Result<std::vector<SQLInstance>> DiscoverFromBrowser();
  void EnrichInstance(const Context& ctx, SQLInstance& instance);

 private:
  // Runs one read-only query under `ctx` and kQueryTimeout.
  Error RunQuery(const Context& ctx, const std::string& tool, const std::vector<std::string>& args,
                 std::string& output);
  Result<std::string> SqlcmdQuery(const Context& ctx, std::string_view server, std::string_view query);

  ToolRunner& runner_;
  reg::Reader& registry_;
  std::string browser_addr_;
};

// Instances from a Browser reply: 0x05, a 16-bit little-endian length, then
// "key;value;..." records separated by ";;". Anything else gives none.
std::vector<SQLInstance> ParseBrowserResponse(std::string_view reply);

// The database list query: user databases with size (64-bit arithmetic),
// recovery model, encryption and compatibility level.
extern const char* const kDatabaseQuery;
extern const char* const kEditionQuery;

}  // namespace kb::mssql
