/*
 * Finds and runs SQL Server's command-line client and turns its text output into values. A query
 * goes from the argument builder through a ToolRunner, which yields the combined output and the
 * process error; the parsers then work on that text alone and never start a process. The client is
 * located anew for each batch, so nothing is kept between calls.
 */
#include "mssql/sqlcmd.h"

#include <charconv>

#include "core/context.h"
#include "core/os/fs.h"
#include "core/os/process.h"
#include "core/os/system.h"
#include "core/text/strings.h"
#include "mssql/errors.h"

namespace kb::mssql {
namespace {

class ProcessRunner : public ToolRunner {
 public:
  Error Run(const Context& ctx, const std::string& tool, const std::vector<std::string>& args,
            std::string& output) override {
    proc::Options opts;
    opts.combine_output = true;
    proc::Output out;
    Error err = proc::Run(ctx, tool, args, opts, out);
    // Handed over on failure too, because the error text built by RunSqlcmdOutput quotes it.
    output = std::move(out.output);
    return err;
  }
  Result<std::string> LookPath(const std::string& name) override { return proc::LookPath(name); }
  bool IsExecutableFile(const std::string& path) override {
    // Lstat looks at the entry itself, so a symbolic link does not count, nor does a folder.
    auto info = fs::Lstat(path);
    return info && info->type == fs::FileType::Regular;
  }
};

// Tried from top to bottom and the first one present wins, so the order is the preference.
constexpr const char* kInstallPaths[] = {
    "C:\\Program Files\\Microsoft SQL Server\\Client SDK\\ODBC\\170\\Tools\\Binn\\SQLCMD.EXE",
    "C:\\Program Files\\Microsoft SQL Server\\Client SDK\\ODBC\\130\\Tools\\Binn\\SQLCMD.EXE",
    "C:\\Program Files\\Microsoft SQL Server\\110\\Tools\\Binn\\SQLCMD.EXE",
    "C:\\Program Files\\Microsoft SQL Server\\150\\Tools\\Binn\\SQLCMD.EXE",
    "C:\\Program Files\\Microsoft SQL Server\\160\\Tools\\Binn\\SQLCMD.EXE",
};

// The whole text must be a number that fits T: "12x", an empty text and an overflow all give 0,
// which callers cannot tell from a real 0.
template <class T>
T ParseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return T{};
  return v;
}

}  // namespace

ToolRunner& SystemToolRunner() {
  // Built on first use, which C++ makes thread-safe; the runner has no fields, so sharing it needs
  // no lock.
  static ProcessRunner runner;
  return runner;
}

std::string BuildServerName(std::string_view instance) {
  if (str::EqualFold(instance, kDefaultInstance)) return ".";
  return ".\\" + std::string(instance);
}

std::string ServiceAccount(std::string_view instance) {
  if (str::EqualFold(instance, kDefaultInstance)) return std::string("NT SERVICE\\") + kDefaultInstance;
  return "NT SERVICE\\MSSQL$" + str::ToUpper(instance);
}

Result<std::string> FindSqlcmd(ToolRunner& runner) {
  bool windows = std::string_view(sys::PlatformName()) == "windows";
  if (auto found = runner.LookPath(windows ? "sqlcmd.exe" : "sqlcmd")) return *found;
  if (windows)
    for (const char* p : kInstallPaths)
      if (runner.IsExecutableFile(p)) return std::string(p);
  return Fail(ErrSqlcmdNotFound());
}

std::vector<std::string> SqlcmdArgs(std::string_view server, std::string_view query) {
  // The query is a single argument and no shell reads it, so it needs no quoting here. Tests find
  // "-S" and "-x" by position, so keep the order.
  return {"-S", std::string(server), "-E", "-x", "-b", "-f", "o:65001",
          "-Q", std::string(query),  "-W", "-h", "-1", "-s", "|"};
}

Partial<std::string> RunSqlcmdOutput(ToolRunner& runner, const Context& ctx, std::string_view server,
                                     std::string_view query) {
  Partial<std::string> run;
  auto client = FindSqlcmd(runner);
  if (!client) {
    run.error = client.error();
    return run;
  }
  // The output lands in run.value whether or not the run fails, and the process error stays
  // attached as the cause.
  if (auto err = runner.Run(ctx, *client, SqlcmdArgs(server, query), run.value); !err.ok())
    run.error = Error::WithCause("sqlcmd: " + err.Message() + ": " + proc::OutputExcerpt(run.value), err);
  return run;
}

Result<std::string> RunSqlcmd(ToolRunner& runner, const Context& ctx, std::string_view server, std::string_view query) {
  auto run = RunSqlcmdOutput(runner, ctx, server, query);
  if (!run.error.ok()) return Fail(run.error);
  return std::move(run.value);
}

std::vector<std::string> SqlcmdDataLines(std::string_view output) {
  std::vector<std::string> lines;
  for (const auto& raw : str::Split(output, '\n')) {
    auto line = str::TrimSpace(raw);
    // Trimming has already removed the "\r" of a CRLF line end, so blank lines are empty here;
    // that test must come first, as front() needs a character.
    if (line.empty() || line.front() == '-' || line.front() == '(') continue;
    lines.emplace_back(line);
  }
  return lines;
}

std::string ParseSqlcmdSingleValue(std::string_view output) {
  auto lines = SqlcmdDataLines(output);
  return lines.empty() ? std::string() : lines.front();
}

std::vector<SQLDatabase> ParseDatabaseList(std::string_view output) {
  std::vector<SQLDatabase> dbs;
  for (const auto& line : SqlcmdDataLines(output)) {
    auto fields = str::Split(line, '|');
    if (fields.size() < 5) continue;
    size_t n = fields.size();
    // Counts from the right, 1 being the last column. "a|b|c|x|123|SIMPLE|1|150" splits into 8
    // fields: field(4) is "123", and the first 4 fields are joined again as the name "a|b|c|x".
    auto field = [&](size_t from_end) { return std::string(str::TrimSpace(fields[n - from_end])); };
    SQLDatabase db;
    db.Name = std::string(str::TrimSpace(str::Join({fields.begin(), fields.end() - 4}, "|")));
    db.SizeMB = ParseNumber<int64_t>(field(4));
    db.RecoveryModel = field(3);
    db.TDEEnabled = field(2) == "1";
    db.CompatLevel = ParseNumber<int>(field(1));
    dbs.push_back(std::move(db));
  }
  return dbs;
}

}  // namespace kb::mssql
