/*
 * Exercises persisting against real files in a scratch directory that each fixture test creates
 * and removes. Tests write an agent.yaml, load it so that it becomes the file in use, call the
 * persisting functions and then read both files back from disk. Where python3 can be used, PyYAML
 * serves as a second reader, to show that value types survive for other programs too. Failure
 * tests block a temporary name with a directory, and on POSIX a forked child is killed in the
 * middle of its writes. The process reader, the log sink, the permission hook and environment
 * variables are process-wide, so tests that change them have to restore or reload them.
 */
#include "config/persist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "config/config.h"
#include "config/reader.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/os/process.h"
#include "core/path.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kb::config {
namespace {

namespace stdfs = std::filesystem;

// A configuration directory with agent.yaml loaded as the file in use.
class PersistTest : public ::testing::Test {
 protected:
  // Both paths lie in one directory because the code under test looks for secrets.yaml beside the
  // configuration file. The log sink is replaced by one that discards its input, to keep test
  // output readable.
  void SetUp() override {
    auto dir = fs::MkdirTemp("", "kb-persist-*");
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_ = *dir;
    agent_ = path::Native::Join(dir_, "agent.yaml");
    secrets_ = path::Native::Join(dir_, "secrets.yaml");
    log::SetSink([](std::string_view) {});
  }
  void TearDown() override {
    log::SetSink(nullptr);
    // A test may have installed a lambda that captures its own locals by reference; leaving it in
    // place would let the next test call into a dead stack frame.
    enforceSecretFilePermissions = EnforceSecretFilePermissionsImpl;
    static_cast<void>(fs::RemoveAll(dir_));  // best effort: the test's scratch folder
  }

  static void Write(const std::string& path, const std::string& text) {
    // Binary mode keeps "\n" as one byte on Windows as well, so tests can compare file contents
    // exactly with the text they wrote.
    std::ofstream(fs::FsPath(path), std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    auto r = fs::ReadFile(path);
    // A failed read gives a marker text instead of an error, so a comparison against expected
    // contents simply fails and shows it.
    return r ? *r : "<missing>";
  }
  // Loads `text` as agent.yaml, so that it is the file in use.
  void UseConfig(const std::string& text) {
    Write(agent_, text);
    auto r = Load(agent_);
    // A fatal assertion in a helper returns from the helper alone; the calling test carries on and
    // fails at its own checks.
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The top-level value of `key` in `path` as text; "<absent>" when not there.
  static std::string ValueOf(const std::string& path, const std::string& key) {
    auto doc = ReadYAMLMapping(path);
    if (!doc) return "<unreadable: " + doc.error().Message() + ">";
    // Lookups go through a const reference, so asking for a missing key cannot add it to the
    // document. The key is matched by exact spelling, which lets tests tell "Auth_Token" from
    // "auth_token".
    const YAML::Node& d = *doc;
    if (!d[key].IsDefined()) return "<absent>";
    return d[key].IsScalar() ? d[key].Scalar() : "<not a text>";
  }

  std::string dir_, agent_, secrets_;
};

// PyYAML's reading of a file as JSON (types kept: "30" vs 30, "true" vs true);
// nullopt where python3 with yaml is not installed (the Windows build).
std::optional<nlohmann::json> PyYAML(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return std::nullopt;  // a host python3 found through Wine's path would not run here
#else
  // An empty optional tells the caller to skip. It is kept apart from a script that ran and
  // failed, which is recorded as a test failure below.
  if (!proc::LookPath("python3")) return std::nullopt;
  proc::Output out;
  // The path travels as an argument, not inside the script text, so it needs no quoting.
  // default=str turns values without a JSON form, such as dates, into text instead of raising an
  // error.
  Error err = proc::Run(
      Context::Background(), "python3",
      {"-c", "import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1])), default=str))", path}, {}, out);
  if (!err.ok()) {
    ADD_FAILURE() << "PyYAML could not read " << path << ": " << err.Message() << "\n" << out.error_output;
    // A JSON null lets the caller continue to its comparison; the failure has been recorded
    // already.
    return nlohmann::json();
  }
  return nlohmann::json::parse(out.output);
#endif
}

TEST(IsSecretYAMLKey, Table) {
  struct Case {
    const char* key;
    bool secret;
  };
  // The negative rows mark the edges of the rule: "token" lacks the underscore that the suffix
  // needs, and "secret_sauce" has the word at the front instead of the end.
  for (const Case& c : {
           Case{"auth_token", true}, Case{"watchdog_auth_token", true}, Case{"mtls_cert_pem", true},
           Case{"mtls_key_pem", true}, Case{"mtls_cert_expires", true}, Case{"backup_s3_access_key", true},
           Case{"backup_s3_secret_key", true}, Case{"smtp_password", true}, Case{"api_secret", true},
           Case{"helper_auth_token", false}, Case{"vault_path", false}, Case{"token", false},
           Case{"secret_sauce", false}, Case{"Auth_Token", false},  // the exact test; callers lower-case
       }) {
    EXPECT_EQ(IsSecretYAMLKey(c.key), c.secret) << c.key;
  }
}

// Every value the helper sets reads back as the same type, here and in PyYAML.
TEST_F(PersistTest, ValueFormsReadBackAsTheSameType) {
  // `value` is what the program sets and `python` what PyYAML must report for it. JSON keeps text
  // and number apart, so "30" and 30 do not compare equal.
  struct Case {
    const char* key;
    Value value;
    nlohmann::json python;
  };
  // Most of the texts here would turn into another type, or break the syntax, if written without
  // quotes: "30" would read as a number, "~" as null, and "#x" would start a comment.
  const std::vector<Case> cases = {
      {"t_bool", true, true},
      {"f_bool", false, false},
      {"int", int64_t{42}, 42},
      {"negative", int64_t{-7}, -7},
      {"numeric_text", std::string("30"), "30"},
      {"true_text", std::string("true"), "true"},
      {"yes_text", std::string("yes"), "yes"},  // a boolean in YAML 1.1 readers
      {"null_text", std::string("null"), "null"},
      {"tilde_text", std::string("~"), "~"},
      {"empty_text", std::string(""), ""},
      {"float_text", std::string("1e3"), "1e3"},
      {"colon_text", std::string("a: b"), "a: b"},
      {"comment_text", std::string("#x"), "#x"},
      {"multi_line", std::string("line 1\nline 2\n"), "line 1\nline 2\n"},
      {"windows_path", std::string("C:\\Vault\\Kavrin"), "C:\\Vault\\Kavrin"},
      {"unicode", std::string("Tresor \xc3\xbc"), "Tresor \xc3\xbc"},
  };
  YAML::Node written(YAML::NodeType::Map);
  for (const auto& c : cases) SetKey(written, c.key, ValueNode(c.value));
  // All cases share one file, so a badly quoted value could also damage its neighbours and would
  // show up there.
  ASSERT_TRUE(WriteYAMLFile(agent_, written, 0644).ok());

  auto doc = ReadYAMLMapping(agent_);
  ASSERT_TRUE(doc) << doc.error().Message();
  const YAML::Node& d = *doc;
  for (const auto& c : cases) {
    // The type held by the variant picks the check, so a boolean is read as a boolean and a number
    // as a number.
    if (auto* b = std::get_if<bool>(&c.value)) {
      EXPECT_EQ(d[c.key].as<bool>(), *b) << c.key;
    } else if (auto* i = std::get_if<int64_t>(&c.value)) {
      EXPECT_EQ(d[c.key].as<int64_t>(), *i) << c.key;
    } else if (auto* s = std::get_if<std::string>(&c.value)) {
      EXPECT_EQ(d[c.key].Scalar(), *s) << c.key;
      // yaml-cpp gives the tag "?" to a plain scalar, whose type a reader is free to guess.
      // Comparing the text alone would miss this, since 30 and "30" have the same scalar text.
      EXPECT_NE(d[c.key].Tag(), "?") << c.key << " must be quoted";
    }
  }
  auto py = PyYAML(agent_);
  if (!py) {
    // The skip comes after the yaml-cpp checks, so those have run even where Python is missing.
    GTEST_SKIP() << "PyYAML (python3 with yaml) is not available here";
  }
  for (const auto& c : cases) EXPECT_EQ((*py)[c.key], c.python) << c.key;
}

// A rewrite keeps every value of the agent's file as PyYAML reads it: quoted
// numbers stay texts, plain ones numbers, sections and lists as they were.
TEST_F(PersistTest, RewriteKeepsTheAgentsValuesAsTheyRead) {
  // Mixes the forms a rewrite could change: '007' would lose its zeros as a number, 'false' is a
  // text and not a boolean, `!!str 5` carries an explicit tag, and the banner is a block text with
  // line breaks.
  const std::string original =
      "agent_id: 0f8fad5b-d9cb-469f-a165-70867728950e\n"
      "heartbeat_interval_seconds: 45\n"
      "org_id: \"1234\"\n"
      "site_id: '007'\n"
      "backup_enabled: true\n"
      "agent_only_flag: yes\n"
      "auto_update: 'false'\n"
      "backup_paths: [/srv/a, \"/srv/b c\", '10']\n"
      "enabled_collectors:\n  - hardware\n  - \"metrics\"\n"
      "patch_min_disk_space_gb: 2.5\n"
      "log_file: ~\n"
      "banner: |\n  two\n  lines\n"
      "extra: !!str 5\n"
      "Some_Agent_Key: {nested: [1, \"2\"], empty: ''}\n"
      "watchdog:\n  enabled: false\n  standby_timeout: 45m\n";
  UseConfig(original);
  // Setting one unrelated key is enough, because the whole document is decoded and encoded again
  // for it.
  ASSERT_TRUE(SetAndPersist("vault_path", std::string("/srv/vault")).ok());

  auto py = PyYAML(agent_);
  if (!py) {
    GTEST_SKIP() << "PyYAML (python3 with yaml) is not available here";
  }
  std::string copy = path::Native::Join(dir_, "original.yaml");
  Write(copy, original);
  // The expectation comes from PyYAML's own reading of the untouched text, so no type is spelled
  // out by hand. Dereferencing is fine here: the call above has shown that the script can run.
  auto want = *PyYAML(copy);
  // Adds the one intended change; any other difference between the two documents fails the
  // comparison.
  want["vault_path"] = "/srv/vault";
  EXPECT_EQ(*py, want) << Read(agent_);
}

// Migration cases, each from one agent.yaml (and maybe secrets.yaml).
TEST_F(PersistTest, MigrationTable) {
  struct Case {
    const char* name;
    std::string config;
    // Without a value the case starts with no secrets.yaml at all, which differs from starting
    // with an empty one.
    std::optional<std::string> secrets;
    std::vector<std::pair<std::string, std::string>> want_config;   // key -> value or "<absent>"
    std::vector<std::pair<std::string, std::string>> want_secrets;  // ditto; "<no file>" for no secrets.yaml
  };
  const std::vector<Case> cases = {
      {"inline token moves out",
       "vault_path: /old\nauth_token: tok-1\n",
       std::nullopt,
       {{"vault_path", "/old"}, {"auth_token", "<absent>"}},
       {{"auth_token", "tok-1"}}},
      {"secrets file value wins",
       "backup_s3_secret_key: inline\n",
       "backup_s3_secret_key: stored\n",
       {{"backup_s3_secret_key", "<absent>"}},
       {{"backup_s3_secret_key", "stored"}}},
      {"empty stored value is filled",
       "backup_s3_access_key: inline\n",
       "backup_s3_access_key: ''\n",
       {{"backup_s3_access_key", "<absent>"}},
       {{"backup_s3_access_key", "inline"}}},
      {"empty inline value is dropped",
       "mtls_key_pem: ''\nwatchdog_auth_token: ~\nagent_id: ''\n",
       std::nullopt,
       {{"mtls_key_pem", "<absent>"}, {"watchdog_auth_token", "<absent>"}, {"agent_id", ""}},
       {{"", "<no file>"}}},
      {"helper token stays inline",
       "helper_auth_token: h-1\nsmtp_password: pw\napi_secret: s\n",
       std::nullopt,
       {{"helper_auth_token", "h-1"}, {"smtp_password", "<absent>"}, {"api_secret", "<absent>"}},
       {{"smtp_password", "pw"}, {"api_secret", "s"}, {"helper_auth_token", "<absent>"}}},
      {"capitals are decided and stored in lower case",
       "Auth_Token: tok-2\nBACKUP_S3_SECRET_KEY: sk\n",
       "Watchdog_Auth_Token: w\n",
       {{"Auth_Token", "<absent>"}, {"BACKUP_S3_SECRET_KEY", "<absent>"}},
       {{"auth_token", "tok-2"},
        {"backup_s3_secret_key", "sk"},
        {"watchdog_auth_token", "w"},
        {"Watchdog_Auth_Token", "<absent>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case stored; a leftover value would win over the inline one and
    // change the result.
    EXPECT_TRUE(fs::RemoveAll(secrets_).ok());
    Write(agent_, c.config);
    if (c.secrets) Write(secrets_, *c.secrets);
    ASSERT_TRUE(MigrateInlineSecretsToSecretFile(agent_).ok());
    for (const auto& [k, v] : c.want_config) EXPECT_EQ(ValueOf(agent_, k), v) << k;
    for (const auto& [k, v] : c.want_secrets) {
      // This marker checks for the file itself, so the key paired with it is not used and may be
      // empty.
      if (v == "<no file>")
        EXPECT_FALSE(fs::Exists(secrets_));
      else
        EXPECT_EQ(ValueOf(secrets_, k), v) << k;
    }
    // What was written loads as the configuration again.
    auto loaded = Load(agent_);
    EXPECT_TRUE(loaded) << loaded.error().Message();
  }
}

TEST_F(PersistTest, MigrationWithoutSecretsWritesNothing) {
  // The comment and the extra spaces would not survive decoding and encoding, so an exact match
  // shows that the file was not rewritten with equal values.
  const std::string text = "# the agent's comment\nvault_path:   /keep\n";
  Write(agent_, text);
  ASSERT_TRUE(MigrateInlineSecretsToSecretFile(agent_).ok());
  EXPECT_EQ(Read(agent_), text);
  EXPECT_FALSE(fs::Exists(secrets_));
}

TEST_F(PersistTest, MigrationErrors) {
  Write(agent_, "auth_token: t\n");
  // The list is never closed, so this text cannot be parsed and the migration stops while reading,
  // before its first write. The inline token therefore has to be there still.
  Write(secrets_, "auth_token: [unclosed\n");
  Error err = MigrateInlineSecretsToSecretFile(agent_);
  EXPECT_TRUE(err.Message().starts_with("reading existing secrets: parse ")) << err.Message();
  EXPECT_EQ(Read(agent_), "auth_token: t\n");

  // Valid YAML, but not a mapping. The error belongs to the configuration file, so it comes
  // without the "reading existing secrets" prefix.
  Write(agent_, "- a list\n");
  EXPECT_TRUE(MigrateInlineSecretsToSecretFile(agent_).Message().starts_with("parse ")) << Read(agent_);
  EXPECT_FALSE(MigrateInlineSecretsToSecretFile(path::Native::Join(dir_, "missing.yaml")).ok());
}

TEST_F(PersistTest, SetAndPersistWritesTheSettingAndMovesSecrets) {
  UseConfig("vault_path: /old\nauth_token: tok\nVault_Enabled: false\nbackup_paths: [/a]\n");
  std::vector<std::string> protected_files;
  // Records the path and still calls the real implementation, so the files end up protected as
  // they would be outside the test.
  enforceSecretFilePermissions = [&](const std::string& p) {
    protected_files.push_back(p);
    return EnforceSecretFilePermissionsImpl(p);
  };
  // Each call takes another branch: the first also migrates auth_token, the second replaces a key
  // spelled with capitals, the third writes a number, the fourth sends a secret to the other file,
  // and the fifth sets a key inside a section.
  ASSERT_TRUE(SetAndPersist("vault_path", std::string("/new")).ok());
  ASSERT_TRUE(SetAndPersist("vault_enabled", true).ok());
  ASSERT_TRUE(SetAndPersist("vault_retention_count", int64_t{5}).ok());
  ASSERT_TRUE(SetAndPersist("backup_s3_secret_key", std::string("sk-1")).ok());
  ASSERT_TRUE(SetAndPersist("watchdog.enabled", false).ok());

  EXPECT_EQ(ValueOf(agent_, "vault_path"), "/new");
  EXPECT_EQ(ValueOf(agent_, "Vault_Enabled"), "<absent>");  // one spelling of a key stays
  EXPECT_EQ(ValueOf(agent_, "auth_token"), "<absent>");
  EXPECT_EQ(ValueOf(agent_, "backup_s3_secret_key"), "<absent>");
  EXPECT_EQ(ValueOf(secrets_, "auth_token"), "tok");
  EXPECT_EQ(ValueOf(secrets_, "backup_s3_secret_key"), "sk-1");
  EXPECT_FALSE(protected_files.empty());
  // The hook is meant for the secrets file alone; agent.yaml gets its own access list by a direct
  // call.
  for (const auto& p : protected_files) EXPECT_EQ(p, secrets_);

  // Loading again proves that both files together still give one complete configuration, with
  // secrets merged in and the untouched backup_paths list intact.
  auto c = Load(agent_);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->VaultPath, "/new");
  EXPECT_TRUE(c->VaultEnabled);
  EXPECT_EQ(c->VaultRetentionCount, 5);
  EXPECT_EQ(c->AuthToken, "tok");
  EXPECT_EQ(c->BackupS3SecretKey, "sk-1");
  EXPECT_FALSE(c->Watchdog.Enabled);
  EXPECT_EQ(c->BackupPaths, std::vector<std::string>{"/a"});
  // The temporaries must be gone after a successful commit, having taken the place of the real
  // files.
  EXPECT_FALSE(fs::Exists(agent_ + ".tmp"));
  EXPECT_FALSE(fs::Exists(secrets_ + ".partial"));
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(agent_.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky, so a stray special bit would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(secrets_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
}

// The agent edits agent.yaml after the helper loaded it, and an environment
// override is in force: the write keeps the agent's edit and the file's value.
TEST_F(PersistTest, SetAndPersistStartsFromTheFileOnDisk) {
  UseConfig("backup_enabled: false\nvault_path: /old\n");
  ::setenv("KAVRIN_BACKUP_ENABLED", "true", 1);
  auto c = Load(agent_);
  // Confirms that the override is in force: the file says false while the loaded value is true.
  // Without this the later check of backup_enabled would prove nothing.
  ASSERT_TRUE(c && c->BackupEnabled);
  Write(agent_, "backup_enabled: false\nvault_path: /old\nserver_url: https://mgmt.example\n");  // the agent's edit
  // The result is kept and asserted after the variable is unset, since a fatal assertion would
  // leave the test at once and pass the override on to later tests.
  Error err = SetAndPersist("vault_path", std::string("/new"));
  ::unsetenv("KAVRIN_BACKUP_ENABLED");
  ASSERT_TRUE(err.ok()) << err.Message();
  // "false" shows that the value from the environment did not leak into the file; the server_url
  // check shows that the edit made after loading was kept.
  EXPECT_EQ(ValueOf(agent_, "backup_enabled"), "false");
  EXPECT_EQ(ValueOf(agent_, "server_url"), "https://mgmt.example");
  EXPECT_EQ(ValueOf(agent_, "vault_path"), "/new");
}

TEST_F(PersistTest, WithoutAConfigFileNothingIsCreated) {
  ::setenv("KAVRIN_CONFIG_DIR", dir_.c_str(), 1);
  auto c = Load(path::Native::Join(dir_, "none"));
  EXPECT_FALSE(c);  // an explicit missing file fails; the reader then has no file in use
  // A newly constructed reader has an empty file path, which is the state that sends SetAndPersist
  // to its "no configuration file in use" result.
  ProcessReader() = Reader();
  EXPECT_EQ(SetAndPersist("vault_path", std::string("/v")).Message(), "no configuration file in use");
  // The environment variable points the configuration directory at the scratch folder, so this is
  // the place where a file would have appeared.
  EXPECT_FALSE(fs::Exists(agent_));
  ::unsetenv("KAVRIN_CONFIG_DIR");
}

// A failed secrets write leaves agent.yaml exactly as it was, inline secrets included.
TEST_F(PersistTest, FailedSecretsWriteLeavesTheConfigFileUnchanged) {
  struct Case {
    const char* name;
    std::string config;
    std::string blocked;  // a temporary name made unusable by a non-empty directory
    const char* key;
  };
  // The first case has no inline secret, so migration writes nothing and the failure comes from
  // storing the new key. The second sets an ordinary key, and the inline auth_token makes the
  // migration before it fail.
  for (const Case& c :
       {Case{"secret set through .partial", "vault_path: /v\n", secrets_ + ".partial", "backup_s3_secret_key"},
        Case{"migration through .tmp", "vault_path: /v\nauth_token: t\n", secrets_ + ".tmp", "vault_path"}}) {
    SCOPED_TRACE(c.name);
    UseConfig(c.config);
    // The inner "x" keeps the directory from being empty, so it can be neither opened as a file
    // nor removed like an empty directory.
    stdfs::create_directories(fs::FsPath(path::Native::Join(c.blocked, "x")));
    Error err = SetAndPersist(c.key, std::string("value"));
    EXPECT_FALSE(err.ok()) << "persisting must fail";
    // Holds in both cases because the secrets file is written first, and its error returns before
    // agent.yaml is touched.
    EXPECT_EQ(Read(agent_), c.config);
    EXPECT_FALSE(fs::Exists(secrets_));
    // Unblocks the name, so that the next case fails for its own reason.
    EXPECT_TRUE(fs::RemoveAll(c.blocked).ok());
  }
}

#ifndef _WIN32
// A helper killed at any point while persisting leaves both files whole and
// every secret in one of them. The child persists in a loop; SIGKILL comes
// after a random delay of up to two persists, 25 times over the same files, each time after the
// agent wrote a new credential inline.
TEST_F(PersistTest, KilledWhilePersistingLosesNothing) {
  UseConfig(
      "agent_id: 0f8fad5b-d9cb-469f-a165-70867728950e\nbackup_paths: [/data]\n"
      "mtls_key_pem: \"-----BEGIN KEY-----\\nabc\\n\"\n");
  Write(secrets_, "backup_s3_access_key: ak-stored\n");
  std::random_device rd;
  // The seed appears in the trace of a failure, so the same sequence of delays can be drawn again.
  unsigned seed = rd();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The child is a separate process whose assertions would not reach this one, so it leaves its
  // error text in a file for the parent to print.
  std::string child_error = path::Native::Join(dir_, "child-error");
  // Kill points spread over about two persists, however fast this disk is.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(SetAndPersist("vault_path", std::string("/vault/start")).ok());
  // One persist is timed, with a floor of 2000 microseconds. The delay is drawn from 0 to twice
  // the span, so on a very fast disk kills still spread over 4 ms.
  auto span = std::max<int64_t>(
      2000, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  // Added after the timed persist, which would otherwise have moved it out already; the first
  // child starts with a credential to migrate.
  Write(agent_, Read(agent_) + "auth_token: tok-inline\n");

  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Meanwhile the agent writes a new credential inline.
    auto text = fs::ReadFile(agent_);
    ASSERT_TRUE(text);
    // Each round appends a key of its own, such as "r3_token: v3" in round 3. The _token suffix
    // makes it a secret, so the child's first persist has to move it.
    ASSERT_TRUE(
        fs::WriteFileAtomic(agent_, *text + "r" + std::to_string(round) + "_token: v" + std::to_string(round) + "\n")
            .ok());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child loads the file for itself, because its copy of the reader dates from before the
      // latest edit. On errors it leaves through _exit, which skips the exit handlers and buffered
      // output inherited from the parent.
      if (Error e = ProcessReader().Read(agent_, {}); !e.ok()) {
        Write(child_error, e.Message());
        ::_exit(2);
      }
      // The loop has no end, so a child that works properly can stop only by the signal.
      for (int64_t i = 0;; ++i) {
        // The mix of two plain settings and one secret lets the kill fall into writes of either
        // file. The counter changes the values on every pass.
        for (auto [k, v] : {std::pair<const char*, Value>{"vault_path", "/vault/" + std::to_string(i)},
                            {"vault_retention_count", i},
                            {"backup_s3_secret_key", "sk-" + std::to_string(i)}}) {
          if (Error e = SetAndPersist(k, v); !e.ok()) {
            Write(child_error, e.Message());
            ::_exit(2);
          }
        }
      }
    }
    ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int64_t>(0, 2 * span)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that exited with code 2 was not ended by a signal, so a failed persist shows here
    // together with its message.
    ASSERT_TRUE(WIFSIGNALED(status)) << Read(child_error);

    // Parsing both files is the test for wholeness: a file cut off or missing after the kill would
    // fail to read or lack keys checked below.
    auto config = ReadYAMLMapping(agent_);
    auto secrets = ReadYAMLMapping(secrets_);
    ASSERT_TRUE(config) << config.error().Message();
    ASSERT_TRUE(secrets) << secrets.error().Message();
    EXPECT_EQ(ValueOf(agent_, "agent_id"), "0f8fad5b-d9cb-469f-a165-70867728950e");
    // Follows the rule of the migration, where a non-empty stored value wins. A kill between the
    // two writes leaves a secret in both files, and one before the first leaves it in agent.yaml
    // alone; both outcomes are accepted.
    auto in_either = [&](const std::string& key) {
      std::string s = ValueOf(secrets_, key);
      return s != "<absent>" && !s.empty() ? s : ValueOf(agent_, key);
    };
    EXPECT_EQ(in_either("auth_token"), "tok-inline");
    EXPECT_EQ(in_either("mtls_key_pem"), "-----BEGIN KEY-----\nabc\n");
    EXPECT_EQ(in_either("backup_s3_access_key"), "ak-stored");
    // Checks the tokens of all rounds so far, so a credential lost in a later round is noticed as
    // well.
    for (int r = 0; r <= round; ++r) EXPECT_EQ(in_either("r" + std::to_string(r) + "_token"), "v" + std::to_string(r));
    std::string sk = in_either("backup_s3_secret_key");
    // The number depends on when the kill came, so just the prefix is checked. The key may be
    // absent if no child has yet got as far as its third setting.
    EXPECT_TRUE(sk == "<absent>" || sk.starts_with("sk-")) << sk;
    auto loaded = Load(agent_);
    EXPECT_TRUE(loaded) << loaded.error().Message();
  }
}
#endif

}  // namespace
}  // namespace kb::config
