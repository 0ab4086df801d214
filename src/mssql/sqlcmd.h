// SQL Server's command-line client and the tools discovery runs, behind a
// small runner boundary so tests can answer in place of the processes; and
// the parsers of the client's output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/partial.h"
#include "mssql/records.h"

namespace kb::mssql {

// How the engine starts tools. The system runner is safe for concurrent use;
// fakes in tests need not be.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs `tool` (a name on the search path or a full path) with `args`, no
  // shell, standard output and error together in `output`. Fails with
  // "could not start <tool>: ...", "<tool>: exit code N", "<tool>: output too
  // large ..." or the error of `ctx`, whose end also ends the tool.
  virtual Error Run(const Context& ctx, const std::string& tool, const std::vector<std::string>& args,
                    std::string& output) = 0;
  // The full path of `name` on the search path.
  virtual Result<std::string> LookPath(const std::string& name) = 0;
  virtual bool IsExecutableFile(const std::string& path) = 0;
};

// The process runner of core.
ToolRunner& SystemToolRunner();

// How long a read-only query (discovery, a backup's header) may run: far
// longer than a healthy server needs, so only a hung one is ended.
inline constexpr std::chrono::minutes kQueryTimeout{5};

// The client's `-S` value: "." for the default instance (any letter case),
// else ".\<instance>".
std::string BuildServerName(std::string_view instance);

// The account the instance's database engine runs file access under: its
// service SID, "NT SERVICE\MSSQLSERVER" or "NT SERVICE\MSSQL$<NAME>".
std::string ServiceAccount(std::string_view instance);

// Locates the client: "sqlcmd.exe" ("sqlcmd" on POSIX) on the search path,
// then the usual install folders; ErrSqlcmdNotFound() when absent. Never cached.
Result<std::string> FindSqlcmd(ToolRunner& runner);
// The client's arguments for one batch: Windows authentication, variable
// substitution off ("-x", so "$(name)" in a value stays text), a server error
// of level 11 or more sets the exit code ("-b": the error header is localized,
// the exit code is not), output in UTF-8 whatever the console's code page
// ("-f o:65001"), no headers, "|" between columns, trailing spaces trimmed.
std::vector<std::string> SqlcmdArgs(std::string_view server, std::string_view query);
// Runs one batch; the combined output, or "sqlcmd: <process error>: <output>".
// A server error of level 11 or more inside the batch fails the run (exit code 1).
Result<std::string> RunSqlcmd(ToolRunner& runner, const Context& ctx, std::string_view server, std::string_view query);

// One batch's combined output beside the run's error (as RunSqlcmd gives it),
// for callers that read the server's messages from a failed run too.
Partial<std::string> RunSqlcmdOutput(ToolRunner& runner, const Context& ctx, std::string_view server,
                                     std::string_view query);

// Trimmed output lines that are neither empty nor separator ("-") or
// row-count ("(") lines.
std::vector<std::string> SqlcmdDataLines(std::string_view output);
// The first data line, or "".
std::string ParseSqlcmdSingleValue(std::string_view output);
// Rows "name|size_mb|recovery model|tde|compat level". Fields are taken from
// the right, so a name holding "|" stays whole. No rows gives an empty list.
std::vector<SQLDatabase> ParseDatabaseList(std::string_view output);

}  // namespace kb::mssql
