// Discovery: the registry, the service list and the Browser service, merged
// by instance name, then each instance asked for its edition and databases.
#include <functional>
#include <map>

#include "core/log.h"
#include "core/os/system.h"
#include "core/text/strings.h"
#include "mssql/engine.h"
#include "mssql/tsql.h"

namespace kb::mssql {
namespace {

constexpr const char* kInstanceNamesKey = "SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

const char* const kEditionQuery = "SELECT SERVERPROPERTY('Edition')";

// Sizes are summed as BIGINT: pages * 8 overflows INT from about 2 TiB of files.
const char* const kDatabaseQuery =
    "SELECT d.name, CAST(SUM(CAST(mf.size AS BIGINT)) * 8 / 1024 AS BIGINT) AS size_mb, d.recovery_model_desc, "
    "CASE WHEN dek.encryption_state = 3 THEN 1 ELSE 0 END AS tde_enabled, d.compatibility_level "
    "FROM sys.databases d "
    "LEFT JOIN sys.master_files mf ON d.database_id = mf.database_id "
    "LEFT JOIN sys.dm_database_encryption_keys dek ON d.database_id = dek.database_id "
    "WHERE d.name NOT IN ('master', 'tempdb', 'model', 'msdb') "
    "GROUP BY d.name, d.recovery_model_desc, dek.encryption_state, d.compatibility_level";

std::string BrowserAddr() {
  std::string addr = sys::GetEnv(kBrowserAddrSetting);
  return addr.empty() ? kDefaultBrowserAddr : addr;
}

Result<std::vector<SQLInstance>> Engine::DiscoverFromRegistry() {
  auto key = registry_.OpenLocalMachine(kInstanceNamesKey);
  if (!key) return Fail(Error::Wrap("open registry key", key.error()));
  auto names = (*key)->ValueNames();
  if (!names) return Fail(Error::Wrap("read value names", names.error()));
  std::vector<SQLInstance> out;
  for (const auto& name : *names) {
    SQLInstance inst;
    inst.Name = name;
    auto id = (*key)->StringValue(name);
    if (id && !id->empty()) {
      auto version_key = registry_.OpenLocalMachine("SOFTWARE\\Microsoft\\Microsoft SQL Server\\" + *id +
                                                    "\\MSSQLServer\\CurrentVersion");
      if (version_key)
        if (auto v = (*version_key)->StringValue("CurrentVersion")) inst.Version = *v;
    }
    out.push_back(std::move(inst));
  }
  return out;
}

Error Engine::RunQuery(const Context& ctx, const std::string& tool, const std::vector<std::string>& args,
                       std::string& output) {
  auto [query_ctx, cancel] = WithTimeout(ctx, kQueryTimeout);
  Error err = runner_.Run(query_ctx, tool, args, output);
  cancel();
  return err;
}

Result<std::string> Engine::SqlcmdQuery(const Context& ctx, std::string_view server, std::string_view query) {
  auto [query_ctx, cancel] = WithTimeout(ctx, kQueryTimeout);
  auto output = RunSqlcmd(runner_, query_ctx, server, query);
  cancel();
  return output;
}

Result<std::vector<SQLInstance>> Engine::DiscoverFromServices(const Context& ctx) {
  std::string output;
  if (auto err = RunQuery(ctx, "sc", {"query", "type=", "service", "state=", "all"}, output); !err.ok())
    return Fail(Error::Wrap("sc query", err));
  std::vector<SQLInstance> out;
  for (const auto& raw : str::Split(output, '\n')) {
    auto line = str::TrimSpace(raw);
    if (!StartsWith(line, "SERVICE_NAME:")) continue;
    std::string service(str::TrimSpace(line.substr(13)));
    std::string upper = str::ToUpper(service);
    SQLInstance inst;
    if (upper == kDefaultInstance)
      inst.Name = kDefaultInstance;
    else if (StartsWith(upper, "MSSQL$"))
      inst.Name = upper.substr(6);
    else
      continue;
    std::string state;
    if (ctx.Done()) return Fail(ctx.Err());
    if (RunQuery(ctx, "sc", {"query", service}, state).ok()) {
      if (str::Contains(state, "RUNNING"))
        inst.Status = kStatusOnline;
      else if (str::Contains(state, "STOPPED"))
        inst.Status = kStatusOffline;
    }
    out.push_back(std::move(inst));
  }
  return out;
}

void Engine::EnrichInstance(const Context& ctx, SQLInstance& inst) {
  std::string server = BuildServerName(inst.Name);
  auto edition = SqlcmdQuery(ctx, server, kEditionQuery);
  if (!edition) {
    log::Debug("mssql enrichInstance edition query failed", "instance", inst.Name, "error", edition.error());
    return;
  }
  inst.Edition = std::string(str::TrimSpace(ParseSqlcmdSingleValue(*edition)));
  auto dbs = SqlcmdQuery(ctx, server, kDatabaseQuery);
  if (!dbs) {
    log::Debug("mssql enrichInstance db query failed", "instance", inst.Name, "error", dbs.error());
    return;
  }
  auto list = ParseDatabaseList(*dbs);
  if (!list.empty()) inst.Databases = std::move(list);
}

Result<std::vector<SQLInstance>> Engine::DiscoverInstances(const Context& ctx) {
  std::vector<SQLInstance> found;        // in the order first seen
  std::map<std::string, size_t> by_key;  // upper-cased name -> index into found
  std::vector<Error> failures;

  struct Source {
    const char* failed_log;
    const char* prefix;
    std::function<Result<std::vector<SQLInstance>>()> discover;
  };
  enum { kRegistry, kServices, kBrowser };
  const Source sources[] = {
      {"mssql registry discovery failed", "registry", [&] { return DiscoverFromRegistry(); }},
      {"mssql service discovery failed", "services", [&] { return DiscoverFromServices(ctx); }},
      {"mssql browser discovery failed", "browser", [&] { return DiscoverFromBrowser(); }},
  };
  for (int index = kRegistry; index <= kBrowser; ++index) {
    const Source& source = sources[index];
    if (ctx.Done()) return Fail(ctx.Err());
    auto list = source.discover();
    if (!list) {
      log::Warn(source.failed_log, "error", list.error());
      failures.push_back(Error::Wrap(source.prefix, list.error()));
      continue;
    }
    for (auto& inst : *list) {
      // The name becomes the client's server address, and the Browser's
      // reply is unauthenticated: any local program can answer in its place.
      if (auto bad = ValidateSQLIdentifier(inst.Name); !bad.ok()) {
        log::Warn("mssql: skipping discovered instance with an invalid name", "source", source.prefix, "instance",
                  inst.Name, "error", bad);
        continue;
      }
      std::string key = str::ToUpper(inst.Name);
      auto it = by_key.find(key);
      if (it == by_key.end()) {
        by_key.emplace(key, found.size());
        found.push_back(std::move(inst));
        continue;
      }
      SQLInstance& have = found[it->second];
      if (index == kServices) {
        if (have.Status == kStatusUnknown && inst.Status != kStatusUnknown) have.Status = inst.Status;
      } else if (index == kBrowser) {
        if (have.Port == 0 && inst.Port != 0) have.Port = inst.Port;
        if (have.Version.empty() && !inst.Version.empty()) have.Version = inst.Version;
      }
    }
  }
  if (found.empty() && !failures.empty()) return Fail(Error::Wrap("all discovery methods failed", Join(failures)));
  for (auto& inst : found) {
    if (ctx.Done()) break;
    EnrichInstance(ctx, inst);
  }
  if (ctx.Done()) return Fail(ctx.Err());  // stopped: what was found is incomplete
  return found;
}

}  // namespace kb::mssql
