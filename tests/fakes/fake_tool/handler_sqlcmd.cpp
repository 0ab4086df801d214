// The fake SQL Server command-line client. It reads its arguments the way the
// real client does, tokenises the batch by T-SQL's rules (N'...' and '...'
// with '' inside, [ident] with ]] inside, comments), parses the one statement
// it was given and acts on files in a fake data folder:
//
//   <dataDir>/<INSTANCE>/<database>.mdf   a database's content
//   <dataDir>/<INSTANCE>/<database>.state "restoring" after RESTORE ... NORECOVERY
//
// where <dataDir> is the rule's "dataDir" (default: "data" in the fake's home)
// and <INSTANCE> is MSSQLSERVER for "-S ." and the upper-cased name for
// "-S .\name". A token left after the statement fails the run (exit 1), so a
// value that breaks out of its literal shows at once. Without "-x" the batch
// first gets "$(name)" replaced from the environment, as the real client does.
//
// Like the real client, it exits with 0 after a server error unless "-b" was
// given; with "-b" an error of level 11 or more makes the exit code 1.
//
// Rule keys: "dataDir", "edition", "instances" (names served; others fail to
// log in; default: any), "language" ("de": server messages in German, as a
// German server prints them), "consoleCodePage" (850: output in that OEM code
// page, as the client writes to a pipe, unless "-f o:65001" asks for UTF-8).
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "handlers.h"

namespace kb::fake_tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kMagic = "kb-fake-sql-backup";

fs::path U8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool ReadWhole(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool WriteWhole(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

// ---- tokens ----

struct Token {
  enum Kind { Word, String, Ident, Number, Punct } kind;
  std::string text;  // words upper-cased; strings and identifiers unescaped
};

bool WordStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == '@' || c == '#' || c >= 0x80; }
bool WordPart(unsigned char c) { return WordStart(c) || std::isdigit(c) || c == '$'; }

// Reads a delimited run ending at `close`, where a doubled `close` stands for one.
bool Delimited(const std::string& s, size_t& i, char close, std::string& value) {
  for (++i; i < s.size(); ++i) {
    if (s[i] != close) {
      value += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == close) {
      value += close;
      ++i;
      continue;
    }
    ++i;
    return true;
  }
  return false;
}

// The run's server language and the highest error level printed so far.
bool g_german = false;
int g_max_level = 0;

std::string ServerMsg(int msg, int level, int state, std::string text) {
  g_max_level = std::max(g_max_level, level);
  if (g_german) {
    const std::string abnormal = " is terminating abnormally.";
    if (text.size() > abnormal.size() && text.ends_with(abnormal))
      text = text.substr(0, text.size() - abnormal.size()) + " wird fehlerbedingt beendet.";
    return "Meldung " + std::to_string(msg) + ", Ebene " + std::to_string(level) + ", Status " + std::to_string(state) +
           ", Server FAKESQL, Zeile 1\r\n" + text + "\r\n";
  }
  return "Msg " + std::to_string(msg) + ", Level " + std::to_string(level) + ", State " + std::to_string(state) +
         ", Server FAKESQL, Line 1\r\n" + text + "\r\n";
}

// UTF-8 text in code page 850 for the letters the tests use; others become "?".
std::string ToCodePage850(const std::string& utf8) {
  static const std::map<std::string, char> table = {
      {"\xC3\xA9", '\x82'}, {"\xC3\xBC", '\x81'}, {"\xC3\xA4", '\x84'}, {"\xC3\xB6", '\x94'}, {"\xC3\xB1", '\xA4'}};
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += utf8[i++];
      continue;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    auto it = table.find(utf8.substr(i, len));
    out += it == table.end() ? '?' : it->second;
    i += len;
  }
  return out;
}

bool Tokenize(const std::string& s, std::vector<Token>& out, std::string& err) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      i = s.find('\n', i);
      if (i == std::string::npos) i = s.size();
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      int depth = 0;
      do {
        if (s.compare(i, 2, "/*") == 0)
          ++depth, i += 2;
        else if (s.compare(i, 2, "*/") == 0)
          --depth, i += 2;
        else
          ++i;
      } while (depth > 0 && i < s.size());
      if (depth > 0) {
        err = ServerMsg(113, 15, 1, "Missing end comment mark '*/'.");
        return false;
      }
    } else if (c == '\'' || ((c == 'N' || c == 'n') && i + 1 < s.size() && s[i + 1] == '\'')) {
      if (c != '\'') ++i;
      size_t start = i;
      Token t{Token::String, ""};
      if (!Delimited(s, i, '\'', t.text)) {
        err =
            ServerMsg(105, 15, 1, "Unclosed quotation mark after the character string '" + s.substr(start + 1) + "'.");
        return false;
      }
      out.push_back(t);
    } else if (c == '[' || c == '"') {
      size_t start = i;
      Token t{Token::Ident, ""};
      if (!Delimited(s, i, c == '[' ? ']' : '"', t.text)) {
        err =
            ServerMsg(105, 15, 1, "Unclosed quotation mark after the character string '" + s.substr(start + 1) + "'.");
        return false;
      }
      out.push_back(t);
    } else if (std::isdigit(c)) {
      size_t start = i;
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      out.push_back({Token::Number, s.substr(start, i - start)});
    } else if (WordStart(c)) {
      size_t start = i;
      while (i < s.size() && WordPart(static_cast<unsigned char>(s[i]))) ++i;
      out.push_back({Token::Word, Upper(s.substr(start, i - start))});
    } else {
      out.push_back({Token::Punct, std::string(1, static_cast<char>(c))});
      ++i;
    }
  }
  return true;
}

// ---- statements ----

class Parser {
 public:
  explicit Parser(std::vector<Token> t) : t_(std::move(t)) {}
  bool Kw(const char* w) {
    if (i_ < t_.size() && t_[i_].kind == Token::Word && t_[i_].text == w) return ++i_, true;
    return false;
  }
  bool P(char c) {
    if (i_ < t_.size() && t_[i_].kind == Token::Punct && t_[i_].text[0] == c) return ++i_, true;
    return false;
  }
  std::optional<std::string> Of(Token::Kind k) {
    if (i_ < t_.size() && t_[i_].kind == k) return t_[i_++].text;
    return std::nullopt;
  }
  std::optional<std::string> Name() {  // a database name: bracketed, quoted or plain
    if (auto v = Of(Token::Ident)) return v;
    if (i_ < t_.size() && t_[i_].kind == Token::Word) return t_[i_++].text;
    return std::nullopt;
  }
  bool AtEnd() const { return i_ == t_.size(); }
  // "Incorrect syntax near ..." for the token where parsing stopped.
  std::string SyntaxError() const {
    std::string near = i_ < t_.size() ? t_[i_].text : "end of statement";
    return ServerMsg(102, 15, 1, "Incorrect syntax near '" + near + "'.");
  }
  // How often a word or punctuation mark occurs in the whole statement.
  long Count(const std::string& text) const {
    return std::count_if(t_.begin(), t_.end(), [&](const Token& t) {
      return (t.kind == Token::Word || t.kind == Token::Punct) && t.text == text;
    });
  }

 private:
  std::vector<Token> t_;
  size_t i_ = 0;
};

// WITH options: words, optionally "= number", separated by commas.
bool Options(Parser& p, std::vector<std::string>& opts) {
  if (!p.Kw("WITH")) return false;
  do {
    auto w = p.Of(Token::Word);
    if (!w) return false;
    if (p.P('=') && !p.Of(Token::Number)) return false;
    opts.push_back(*w);
  } while (p.P(','));
  return true;
}
bool Has(const std::vector<std::string>& v, const char* s) { return std::find(v.begin(), v.end(), s) != v.end(); }

struct Backup {
  std::string type, database;
  std::string data;
};

bool ReadBackup(const fs::path& file, Backup& b, std::string& err, bool& missing) {
  std::string whole;
  missing = !ReadWhole(file, whole);
  if (missing) return false;
  size_t nl = whole.find('\n');
  json h = json::parse(whole.substr(0, nl == std::string::npos ? 0 : nl), nullptr, false);
  if (nl == std::string::npos || h.is_discarded() || h.value("magic", "") != kMagic ||
      h.value("size", -1) != static_cast<long>(whole.size() - nl - 1)) {
    err = "incorrectly formed";
    return false;
  }
  b.type = h["type"];
  b.database = h["database"];
  b.data = whole.substr(nl + 1);
  return true;
}

std::string Pages(size_t bytes) { return std::to_string(bytes / 8192 + 1); }

struct Run {
  fs::path instance_dir;
  std::string edition;
  std::string out;

  int Device(const std::string& path, int os_error) {
    out +=
        ServerMsg(3201, 16, 1,
                  "Cannot open backup device '" + path + "'. Operating system error " + std::to_string(os_error) + ".");
    return 0;
  }

  // Reads a backup file, or prints the server's messages for a missing or damaged one.
  bool Load(const std::string& file, const std::string& verb, Backup& b) {
    std::string why;
    bool missing = false;
    if (ReadBackup(U8(file), b, why, missing)) return true;
    if (missing)
      Device(file, 2);
    else
      out += ServerMsg(3241, 16, 0, "The media family on device '" + file + "' is incorrectly formed.");
    out += ServerMsg(3013, 16, 1, verb + " is terminating abnormally.");
    return false;
  }

  int BackupStmt(Parser& p, bool log) {
    auto db = p.Name();
    if (!db || !p.Kw("TO") || !p.Kw("DISK") || !p.P('=')) return Syntax(p);
    auto file = p.Of(Token::String);
    std::vector<std::string> opts;
    if (!file || !Options(p, opts) || !p.AtEnd()) return Syntax(p);
    std::string verb = log ? "BACKUP LOG" : "BACKUP DATABASE";
    std::string data;
    if (!ReadWhole(instance_dir / U8(*db + ".mdf"), data)) {
      out += ServerMsg(911, 16, 11,
                       "Database '" + *db + "' does not exist. Make sure that the name is entered correctly.");
      out += ServerMsg(3013, 16, 1, verb + " is terminating abnormally.");
      return 0;
    }
    std::string type = log ? "log" : Has(opts, "DIFFERENTIAL") ? "differential" : "database";
    json h = {{"magic", kMagic}, {"type", type}, {"database", *db}, {"size", data.size()}};
    fs::path target = U8(*file);
    std::error_code ec;
    if (!fs::is_directory(target.parent_path(), ec) || !WriteWhole(target, h.dump() + "\n" + data)) {
      Device(*file, 3);
      out += ServerMsg(3013, 16, 1, verb + " is terminating abnormally.");
      return 0;
    }
    out += "Processed " + Pages(data.size()) + " pages for database '" + *db + "', file '" + *db + "' on file 1.\r\n";
    out += "100 percent processed.\r\n";
    out += verb + " successfully processed " + Pages(data.size()) + " pages in 0.010 seconds (1.000 MB/sec).\r\n";
    return 0;
  }

  int RestoreStmt(Parser& p) {
    bool log = p.Kw("LOG");
    if (!log && !p.Kw("DATABASE")) return Syntax(p);
    auto db = p.Name();
    if (!db || !p.Kw("FROM") || !p.Kw("DISK") || !p.P('=')) return Syntax(p);
    auto file = p.Of(Token::String);
    std::vector<std::string> opts;
    if (!file || !Options(p, opts) || !p.AtEnd()) return Syntax(p);
    std::string verb = log ? "RESTORE LOG" : "RESTORE DATABASE";
    Backup b;
    if (!Load(*file, verb, b)) return 0;
    if ((b.type == "log") != log) {
      out += ServerMsg(3135, 16, 2,
                       "The backup set in file '" + *file + "' was created by " +
                           (b.type == "log" ? "BACKUP LOG" : "BACKUP DATABASE") +
                           " and cannot be used for this restore operation.");
      out += ServerMsg(3013, 16, 1, verb + " is terminating abnormally.");
      return 0;
    }
    fs::path mdf = instance_dir / U8(*db + ".mdf"), state = instance_dir / U8(*db + ".state");
    std::string current_state;
    ReadWhole(state, current_state);
    std::error_code ec;
    if (log && current_state != "restoring") {
      out += ServerMsg(3117, 16, 1,
                       "The log or differential backup cannot be restored because no files are ready to rollforward.");
      out += ServerMsg(3013, 16, 1, verb + " is terminating abnormally.");
      return 0;
    }
    if (!log && fs::exists(mdf, ec) && !Has(opts, "REPLACE")) {
      out += ServerMsg(3159, 16, 1, "The tail of the log for the database \"" + *db + "\" has not been backed up.");
      out += ServerMsg(3013, 16, 1, verb + " is terminating abnormally.");
      return 0;
    }
    fs::create_directories(instance_dir, ec);
    std::string content;
    if (log) ReadWhole(mdf, content);
    WriteWhole(mdf, content + b.data);
    WriteWhole(state, Has(opts, "NORECOVERY") ? "restoring" : "online");
    out += "Processed " + Pages(b.data.size()) + " pages for database '" + *db + "', file '" + *db + "' on file 1.\r\n";
    out += "Processed 2 pages for database '" + *db + "', file '" + *db + "_log' on file 1.\r\n";
    out += verb + " successfully processed " + Pages(b.data.size()) + " pages in 0.010 seconds (1.000 MB/sec).\r\n";
    return 0;
  }

  int FileQuery(Parser& p, bool header) {
    if (!p.Kw("FROM") || !p.Kw("DISK") || !p.P('=')) return Syntax(p);
    auto file = p.Of(Token::String);
    if (!file || !p.AtEnd()) return Syntax(p);
    Backup b;
    if (!Load(*file, header ? "RESTORE HEADERONLY" : "VERIFY DATABASE", b)) return 0;
    if (!header) {
      out += "The backup set on file 1 is valid.\r\n";
      return 0;
    }
    // The documented columns, so the LSNs sit where the real server puts them.
    std::vector<std::string> cols(56, "NULL");
    cols[2] = b.type == "log" ? "2" : b.type == "differential" ? "5" : "1";
    cols[9] = b.database;
    cols[13] = "37000000016000001";
    cols[14] = b.type == "log" ? "37000000024000001" : "37000000019200001";
    cols[16] = b.type == "database" ? "0" : "37000000016000001";
    for (size_t i = 0; i < cols.size(); ++i) out += (i ? "|" : "") + cols[i];
    out += "\r\n\r\n(1 rows affected)\r\n";
    return 0;
  }

  int Select(Parser& p) {
    if (p.Kw("SERVERPROPERTY")) {
      auto prop = (p.P('(') ? p.Of(Token::String) : std::nullopt);
      if (!prop || !p.P(')') || !p.AtEnd()) return Syntax(p);
      out += "\r\n" + (*prop == "Edition" ? edition : std::string("NULL")) + "\r\n\r\n(1 rows affected)\r\n";
      return 0;
    }
    // The database list: one statement over sys.databases.
    if (p.Count("DATABASES") != 1 || p.Count("SELECT") != 1 || p.Count(";") != 0) return Syntax(p);
    std::error_code ec;
    std::vector<std::string> rows;
    for (const auto& e : fs::directory_iterator(instance_dir, ec)) {
      if (e.path().extension() != ".mdf") continue;
      auto stem = e.path().stem().u8string();
      std::string name(stem.begin(), stem.end());
      rows.push_back(name + "|" + std::to_string(e.file_size() / (1024 * 1024)) + "|FULL|0|160");
    }
    std::sort(rows.begin(), rows.end());
    for (const auto& r : rows) out += r + "\r\n";
    out += "\r\n(" + std::to_string(rows.size()) + " rows affected)\r\n";
    return 0;
  }

  int Syntax(const Parser& p) {
    out += p.SyntaxError();  // level 15: fails the run under -b
    return 0;
  }
};

// "$(name)" replaced from the environment, as the client does without -x.
bool Substitute(std::string& q, std::string& err) {
  size_t at;
  while ((at = q.find("$(")) != std::string::npos) {
    size_t close = q.find(')', at);
    if (close == std::string::npos) break;
    std::string name = q.substr(at + 2, close - at - 2);
    const char* v = std::getenv(name.c_str());
    if (!v) {
      err = "'" + name + "' scripting variable not defined.\r\n";
      return false;
    }
    q.replace(at, close - at + 1, v);
  }
  return true;
}

int RunSqlcmd(const Invocation& inv, const json& rule, std::string& out, std::string& err) {
  std::string server, query;
  std::string code_page;
  bool windows_auth = false, no_substitution = false, have_query = false, exit_on_error = false;
  const auto& a = inv.args;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& f = a[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= a.size()) return false;
      into = a[++i];
      return true;
    };
    std::string ignored;
    bool ok = true;
    if (f == "-S")
      ok = value(server);
    else if (f == "-Q")
      ok = have_query = value(query);
    else if (f == "-E")
      windows_auth = true;
    else if (f == "-x")
      no_substitution = true;
    else if (f == "-b")
      exit_on_error = true;
    else if (f == "-f")
      ok = value(code_page);
    else if (f == "-W") {
    } else if (f == "-h" || f == "-s")
      ok = value(ignored);
    else {
      err = "Sqlcmd: '" + f + "': Unknown Option. Enter '-?' for help.\r\n";
      return 1;
    }
    if (!ok) {
      err = "Sqlcmd: '" + f + "': Missing argument. Enter '-?' for help.\r\n";
      return 1;
    }
  }
  if (!windows_auth || !have_query) {
    err = "fake sqlcmd: expected -E and -Q\r\n";
    return 1;
  }
  std::string instance;
  if (server == ".")
    instance = "MSSQLSERVER";
  else if (server.rfind(".\\", 0) == 0 && server.size() > 2)
    instance = Upper(server.substr(2));
  else {
    err = "fake sqlcmd: not a local server: " + server + "\r\n";
    return 1;
  }
  if (rule.contains("instances")) {
    bool served = false;
    for (const auto& n : rule["instances"]) served = served || Upper(n.get<std::string>()) == instance;
    if (!served) {
      out = "Sqlcmd: Error: Microsoft ODBC Driver 17 for SQL Server : Login timeout expired.\r\n";
      return 1;
    }
  }
  g_german = rule.value("language", "") == "de";
  // The output's code page: UTF-8 when asked for, else the console's.
  bool utf8_out = code_page == "o:65001" || code_page == "65001";
  std::string console_cp = rule.contains("consoleCodePage") ? std::to_string(rule["consoleCodePage"].get<int>()) : "";
  auto finish = [&](int rc) {
    if (!utf8_out && console_cp == "850") out = ToCodePage850(out);
    if (rc == 0 && exit_on_error && g_max_level > 10) rc = 1;
    return rc;
  };
  if (!no_substitution && !Substitute(query, err)) return 1;
  // The client runs its own commands from lines starting with ":" and ends batches at "GO".
  std::istringstream lines(query);
  for (std::string line; std::getline(lines, line);) {
    size_t first = line.find_first_not_of(" \t\r");
    std::string head = first == std::string::npos ? "" : Upper(line.substr(first, 2));
    if (head.rfind(":", 0) == 0 || head == "GO") {
      err = "fake sqlcmd: client command in batch: " + line + "\r\n";
      return 1;
    }
  }

  std::vector<Token> tokens;
  std::string terr;
  if (!Tokenize(query, tokens, terr)) {
    out = terr;
    return finish(0);
  }
  Run run;
  fs::path data = rule.contains("dataDir") ? U8(rule["dataDir"].get<std::string>()) : U8(inv.home) / "data";
  run.instance_dir = data / U8(instance);
  run.edition = rule.value("edition", "Developer Edition (64-bit)");
  Parser p(tokens);
  int rc;
  if (p.Kw("BACKUP")) {
    bool log = p.Kw("LOG");
    rc = log || p.Kw("DATABASE") ? run.BackupStmt(p, log) : run.Syntax(p);
  } else if (p.Kw("RESTORE")) {
    if (p.Kw("HEADERONLY"))
      rc = run.FileQuery(p, true);
    else if (p.Kw("VERIFYONLY"))
      rc = run.FileQuery(p, false);
    else
      rc = run.RestoreStmt(p);
  } else if (p.Kw("SELECT")) {
    rc = run.Select(p);
  } else {
    rc = run.Syntax(p);
  }
  out = run.out;
  return finish(rc);
}

KB_FAKE_TOOL_HANDLER("sqlcmd", RunSqlcmd);

}  // namespace
}  // namespace kb::fake_tool
