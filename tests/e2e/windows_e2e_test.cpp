// The Windows executables driven by agent-sim over a named pipe (run under Wine in CI).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup/restore.h"
#include "backup/restore_paths.h"
#include "backup/snapshot.h"
#include "backup/vault.h"
#include "backup/verify.h"
#include "core/crypto/crypto.h"
#include "core/os/fs.h"
#include "core/os/process.h"
#include "core/os/system.h"
#include "core/path.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"
#include "e2e_records.h"
#include "ipc/messages.h"
#include "sim_run.h"

namespace kb::e2e {
namespace {

// The auth_request payload as agent-sim saw it.
ipc::AuthRequest AuthRequestOf(const SimRun& run) {
  ipc::AuthRequest req;
  for (std::string line : run.trace) {
    // A carriage return left on the line would shift the cut below by one: it would drop the
    // return and keep the record's closing brace, and the payload would no longer be valid JSON.
    if (line.ends_with('\r')) line.pop_back();  // agent-sim writes its trace in text mode
    if (line.find(R"("type":"auth_request")") == std::string::npos) continue;
    auto at = line.find(R"("payload":)");
    // The payload is the last member of the trace record. The cut starts after the 10 characters
    // of "payload": and leaves off one character at the end, the brace that closes the record,
    // hence at + 10 and at + 11.
    std::string payload = line.substr(at + 10, line.size() - at - 11);
    EXPECT_TRUE(json::Decode(payload, req).ok()) << payload;
  }
  // With no auth_request in the trace this is a default-constructed request and no failure is
  // recorded here, so the caller has to check the fields itself.
  return req;
}

// One session takes three steps with the failing command in the middle, so the second ping and the
// clean shutdown show that an unknown command does not end the session.
TEST(WindowsE2E, HandshakeReadyPingUnknownCommandAndShutdownOverANamedPipe) {
  auto run = RunSim({"@ping", "no_such_command", "@ping"});
  EXPECT_EQ(run.exit_code, 1) << run.stderr_text;  // the command failed, the session did not
  // The test stops here on a short trace, because trace[3] is indexed below.
  ASSERT_GE(run.trace.size(), 4u) << run.stderr_text;

  ipc::AuthRequest req = AuthRequestOf(run);
  EXPECT_EQ(req.ProtocolVersion, 1);
  EXPECT_TRUE(req.SID.starts_with("S-1-5-")) << req.SID;
  EXPECT_NE(req.Username.find('\\'), std::string::npos) << "DOMAIN\\user expected: " << req.Username;
  auto exe = fs::ReadFile(KB_HELPER_PATH);
  ASSERT_TRUE(exe) << exe.error().Message();
  // The helper reports the hash of its own executable. The test hashes the same file from disk and
  // compares the lower-level result as hex text, so both sides must agree on the digest and its
  // spelling.
  EXPECT_EQ(req.BinaryHash, crypto::HexEncode(crypto::Sha256Of(*exe)));
  // The session id is derived from the process id: a helper with PID 312 announces "backup-312".
  EXPECT_EQ(req.SessionID, "backup-" + std::to_string(req.PID));

  EXPECT_TRUE(run.trace[3].starts_with(R"({"dir":"recv","id":"caps","seq":2,"type":"backup_ready","payload":)"))
      << run.trace[3];
  // The two pings leave no entry in the results, yet they count in the numbering: the unknown
  // command is the second step and so answers as cmd-2.
  ASSERT_EQ(run.results.size(), 1u) << run.stdout_text;
  EXPECT_NE(run.results[0].find(R"("commandId":"cmd-2","success":false,)"), std::string::npos) << run.results[0];
  ASSERT_FALSE(run.helper_log.empty());
  EXPECT_NE(run.helper_log[0].find(" platform=windows"), std::string::npos) << run.helper_log[0];
  EXPECT_TRUE(run.HelperLogged("msg=\"received shutdown command\""));
  EXPECT_TRUE(run.HelperLogged("msg=\"kavrin-backup exiting\""));
  EXPECT_EQ(run.HelperExit(), 0);
}

// Without an override the helper reads agent.yaml from ProgramData\Kavrin:
// a configuration there that enables backups gives a helper that answers
// backup_list instead of "backup not configured on this device".
TEST(WindowsE2E, ConfigurationIsFoundInProgramData) {
  std::string program_data = sys::GetEnv("ProgramData");
  // An empty variable must stop the test here, since the folder derived from it is deleted
  // recursively below.
  ASSERT_FALSE(program_data.empty());
  std::string conf_dir = path::Windows::Join(program_data, "Kavrin");
  std::string storage = TempDir("win-storage-*");
  std::string sample = TempDir("win-sample-*");
  // This is the machine's shared ProgramData folder, not a scratch one. Whatever it holds is
  // deleted here and again after the run, so the helper sees just the configuration written below.
  EXPECT_TRUE(fs::RemoveAll(conf_dir).ok());
  std::filesystem::create_directories(conf_dir);
  // The stream is a temporary that ends with this statement, so the file is flushed and closed
  // before the helper starts and reads it.
  std::ofstream(path::Windows::Join(conf_dir, "agent.yaml"))
      << "backup_enabled: true\nbackup_paths: ['" << sample << "']\nbackup_provider: local\nbackup_local_path: '"
      << storage << "'\n";

  std::string dir = TempDir("win-e2e-*");
  proc::Options opts;
  // An inherited override would send the helper to another folder, and the lookup under test would
  // not take place.
  opts.env_unset = {"KAVRIN_CONFIG_DIR"};
  proc::Output out;
  EXPECT_TRUE(proc::Run(Context::Background(), KB_AGENT_SIM_PATH,
                        {"--helper", KB_HELPER_PATH, "--helper-log", dir + "\\helper.log", "--timeout", "30", "--quiet",
                         "backup_list"},
                        opts, out)
                  .ok());
  auto log = fs::ReadFile(dir + "\\helper.log");
  // The shared folder goes before the results are checked, so a failed check cannot leave this
  // configuration behind for another run.
  EXPECT_TRUE(fs::RemoveAll(conf_dir).ok());
  EXPECT_EQ(out.exit_code, 0) << out.output << out.error_output << (log ? *log : "");
  EXPECT_NE(out.output.find(R"("success":true)"), std::string::npos) << out.output;
  // If the log could not be read, 0 stands in for the search result. That differs from npos, so a
  // missing log fails the check instead of passing it.
  EXPECT_EQ(log ? log->find("failed to load config") : 0, std::string::npos);
  for (const auto& d : {dir, storage, sample}) EXPECT_TRUE(fs::RemoveAll(d).ok());
}

// A folder with nested and non-ASCII names backed up into local storage, listed,
// restored and verified: the manifest holds C:\... source paths under "path_0" and
// forward-slash keys, and the restored files match the originals byte for byte.
TEST(WindowsE2E, BackupListRestoreAndVerifyAFolder) {
  std::string dir = TempDir("win-backup-*");
  std::string sample = path::Windows::Join(dir, "sample"), storage = path::Windows::Join(dir, "storage");
  // Keys are paths relative to the sample folder, values the exact contents. The binary file
  // passes its length because a plain C string would end at the leading NUL and give an empty
  // file. The non-ASCII name is spelled as UTF-8 bytes; a hex escape takes in every hex digit
  // after it, so a letter from a to f must not directly follow one.
  const std::map<std::string, std::string> files = {
      {"a.txt", "alpha\r\n"},
      {"docs\\b.txt", std::string(100000, 'b')},
      {"docs\\deep\\c.bin", std::string("\0\1\2\3", 4)},
      {"empty.txt", ""},
      {"\xc3\xa9t\xc3\xa9\\r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt", "non-ASCII names"},
  };
  for (const auto& [rel, data] : files) WriteFile(path::Windows::Join(sample, rel), data);
  std::string conf = path::Windows::Join(dir, "config");
  // Single quotes keep the backslashes of Windows paths literal in YAML; within double quotes they
  // would start escape sequences.
  WriteFile(path::Windows::Join(conf, "agent.yaml"), "backup_enabled: true\nbackup_paths: ['" + sample +
                                                         "']\nbackup_provider: local\nbackup_local_path: '" + storage +
                                                         "'\n");

  auto run = RunSim({"backup_run", "backup_list"}, conf);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text << str::Join(run.helper_log, "\n");
  auto job = Answer<JobView>(run, 0);
  EXPECT_EQ(job.Status, "completed");
  EXPECT_EQ(job.FilesBackedUp, static_cast<int>(files.size()));
  ASSERT_TRUE(job.Snapshot);
  const std::string id = job.Snapshot->id;
  auto listed = Answer<std::vector<backup::Snapshot>>(run, 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);

  // The stored manifest: Windows source paths, "path_0" groups, "/" keys.
  auto text = fs::ReadFile(path::Windows::Join(storage, "snapshots", id, "manifest.json"));
  ASSERT_TRUE(text) << text.error().Message();
  backup::Snapshot manifest;
  ASSERT_TRUE(json::Decode(*text, manifest).ok()) << *text;
  ASSERT_EQ(manifest.files.size(), files.size());
  for (const auto& f : manifest.files) {
    // The prefix must hold before the path is cut, since substr throws when the path is shorter
    // than the offset.
    ASSERT_TRUE(f.sourcePath.starts_with(sample + "\\")) << f.sourcePath;
    std::string rel = f.sourcePath.substr(sample.size() + 1);
    EXPECT_TRUE(files.contains(rel)) << rel;
    // For docs\b.txt the expected key is snapshots/<id>/files/path_0/docs/b.txt.gz: the relative
    // path with its slashes turned, then the .gz suffix.
    EXPECT_EQ(f.backupPath, "snapshots/" + id + "/files/path_0/" + path::Windows::ToSlash(rel) + ".gz");
    // The manifest records the size before compression, so docs\b.txt counts 100000 bytes. The
    // contains test keeps at() from throwing on an unexpected name, which the check above has
    // already reported.
    EXPECT_EQ(f.size, static_cast<int64_t>(files.contains(rel) ? files.at(rel).size() : 0));
    // The bound lies in September 2020, so a modification time left at zero is caught without
    // tying the test to an exact clock value.
    EXPECT_GT(f.modTime.unix_sec, 1600000000) << f.sourcePath;
  }

  std::string target = path::Windows::Join(dir, "restored");
  // json::Encode supplies the quotes and escapes the backslashes of the target path; pasted in
  // raw, they would make the command's JSON invalid.
  auto check = RunSim({R"(backup_restore={"snapshotId":")" + id + R"(","targetPath":)" + json::Encode(target) + "}",
                       R"(backup_verify={"snapshotId":")" + id + R"("})"},
                      conf);
  ASSERT_EQ(check.exit_code, 0) << check.stderr_text << str::Join(check.helper_log, "\n");
  auto restored = Answer<backup::RestoreResult>(check, 0);
  EXPECT_EQ(restored.status, "completed") << json::Encode(restored);
  EXPECT_EQ(restored.filesRestored, static_cast<int>(files.size()));
  for (const auto& f : manifest.files) {
    // A restored file keeps its full source path beneath the target, and DestinationUnder works
    // out that place from the drive path.
    auto got = fs::ReadFile(backup::DestinationUnder<path::Windows>(target, f.sourcePath));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, files.at(f.sourcePath.substr(sample.size() + 1))) << f.sourcePath;
  }
  auto verify = Answer<backup::VerifyResult>(check, 1);
  EXPECT_EQ(verify.status, "passed") << json::Encode(verify);
  EXPECT_EQ(verify.filesVerified, static_cast<int>(files.size()));
  EXPECT_TRUE(fs::RemoveAll(dir).ok());
}

// Wine's shadow-copy service answers "not implemented": both writer commands
// fail with the creation text, and a backup with shadow copies enabled goes on
// reading the live files, without shadow-copy facts in its record.
TEST(WindowsE2E, ShadowCopyCommandsAndABackupWithoutTheService) {
  std::string dir = TempDir("win-vss-*");
  std::string sample = path::Windows::Join(dir, "sample"), storage = path::Windows::Join(dir, "storage");
  WriteFile(path::Windows::Join(sample, "a.txt"), "live");
  std::string conf = path::Windows::Join(dir, "config");
  WriteFile(path::Windows::Join(conf, "agent.yaml"),
            "backup_enabled: true\nbackup_vss_enabled: true\nbackup_paths: ['" + sample +
                "']\nbackup_provider: local\nbackup_local_path: '" + storage + "'\n");
  auto run = RunSim({"vss_status", "vss_writer_list", "backup_run"}, conf);
  // The exit code covers the whole session, so it is 1 even though the backup succeeds; the
  // backup's success is read from its own result below.
  EXPECT_EQ(run.exit_code, 1) << run.stderr_text;  // the writer commands fail
  ASSERT_EQ(run.results.size(), 3u) << run.stdout_text << run.stderr_text;
  for (size_t i : {0, 1}) {
    ipc::BackupCommandResult r;
    ASSERT_TRUE(json::Decode(run.results[i], r).ok()) << run.results[i];
    EXPECT_FALSE(r.Success);
    // 0x80004001 is E_NOTIMPL, so this exact text holds under Wine and not on a system whose
    // shadow-copy service works.
    EXPECT_EQ(r.Stderr, "vss: CreateVssBackupComponentsInternal HRESULT 0x80004001");
  }
  ipc::BackupCommandResult r;
  ASSERT_TRUE(json::Decode(run.results[2], r).ok()) << run.results[2];
  EXPECT_TRUE(r.Success) << r.Stderr;
  // The raw text is matched, which pins the order of the fields and shows that the missing
  // metadata is written as an explicit null.
  EXPECT_NE(r.Stdout.find(R"("Status":"completed","Error":null,"VSSMetadata":null,)"), std::string::npos) << r.Stdout;
  auto job = Answer<JobView>(run, 2);
  EXPECT_EQ(job.FilesBackedUp, 1);
  // The warning may arrive on standard error or in the helper's log, so both are searched as one
  // text.
  std::string seen = run.stderr_text + str::Join(run.helper_log, "\n");
  EXPECT_NE(seen.find("[backup] VSS shadow copy failed, proceeding without VSS: "
                      "vss: CreateVssBackupComponentsInternal HRESULT 0x80004001"),
            std::string::npos)
      << seen;
  EXPECT_TRUE(fs::RemoveAll(dir).ok());
}

// The local vault on Windows paths: a backup gives its own result and the
// automatic sync's; vault_sync fills an emptied vault again; with the backup
// folder gone the vault serves the restore;
// vault_configure switches it off through agent.yaml and secrets.yaml.
TEST(WindowsE2E, VaultSyncRestoreAndConfigure) {
  std::string dir = TempDir("win-vault-*");
  std::string sample = path::Windows::Join(dir, "sample"), storage = path::Windows::Join(dir, "storage");
  std::string vault = path::Windows::Join(dir, "vault"), conf = path::Windows::Join(dir, "config");
  WriteFile(path::Windows::Join(sample, "a.txt"), "alpha\r\n");
  WriteFile(path::Windows::Join(sample, "docs", "b.txt"), std::string(100000, 'b'));
  // The inline auth_token is there so that vault_configure, later in this test, has a credential
  // to move into secrets.yaml.
  WriteFile(path::Windows::Join(conf, "agent.yaml"),
            "backup_enabled: true\nbackup_paths: ['" + sample + "']\nbackup_provider: local\nbackup_local_path: '" +
                storage + "'\nvault_enabled: true\nvault_path: '" + vault + "'\nauth_token: inline-token\n");

  // The automatic sync answers under an id of its own, without a command sent for it. Awaiting it
  // makes it the second result and lets vault_status run after the copy is done, when the count is
  // 1.
  auto run = RunSim({"backup_run", "@await=vault-auto-sync-*", "vault_status"}, conf);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text << str::Join(run.helper_log, "\n");
  auto job = Answer<JobView>(run, 0);
  ASSERT_TRUE(job.Snapshot);
  const std::string id = job.Snapshot->id;
  ipc::BackupCommandResult synced;
  ASSERT_TRUE(json::Decode(run.results.at(1), synced).ok()) << run.results.at(1);
  EXPECT_EQ(synced.CommandID, "vault-auto-sync-" + id);
  // The count of 3 is the two sample files plus the manifest.
  EXPECT_TRUE(synced.Stdout.starts_with(R"({"auto":true,"fileCount":3,"manifestVerified":true,)")) << synced.Stdout;
  EXPECT_EQ(Answer<backup::VaultStatus>(run, 2).SnapshotCount, 1);

  // vault_sync copies the snapshot again into an emptied vault.
  EXPECT_TRUE(fs::RemoveAll(path::Windows::Join(vault, "snapshots")).ok());
  // The backup folder must still exist at this point, as it is what the emptied vault is filled
  // from.
  auto resync = RunSim({R"(vault_sync={"vaultId":"v-1","snapshotId":")" + id + R"("})"}, conf);
  ASSERT_EQ(resync.exit_code, 0) << resync.stderr_text;
  ipc::BackupCommandResult answered;
  ASSERT_TRUE(json::Decode(resync.results.at(0), answered).ok()) << resync.results.at(0);
  EXPECT_TRUE(answered.Stdout.starts_with(R"({"fileCount":3,"manifestVerified":true,"snapshotId":")" + id +
                                          R"(","synced":true,)"))
      << answered.Stdout << answered.Stderr;

  // From here the vault holds the only copy of the snapshot, so a successful restore cannot have
  // come from the backup folder.
  EXPECT_TRUE(fs::RemoveAll(storage).ok());
  std::string target = path::Windows::Join(dir, "restored");
  // The restore has to come before the switch-off: afterwards neither the vault nor the backup
  // folder could supply the files.
  auto after = RunSim({R"(backup_restore={"snapshotId":")" + id + R"(","targetPath":)" + json::Encode(target) + "}",
                       R"(vault_configure={"enabled":false})", "vault_status"},
                      conf);
  EXPECT_EQ(after.exit_code, 1) << after.stderr_text;  // the last status fails
  EXPECT_EQ(Answer<backup::RestoreResult>(after, 0).status, "completed");
  auto got =
      fs::ReadFile(backup::DestinationUnder<path::Windows>(target, path::Windows::Join(sample, "docs", "b.txt")));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::string(100000, 'b'));
  ipc::BackupCommandResult configured, status;
  ASSERT_TRUE(json::Decode(after.results.at(1), configured).ok());
  ASSERT_TRUE(json::Decode(after.results.at(2), status).ok());
  EXPECT_EQ(configured.Stdout, R"({"configured":true,"enabled":false})") << configured.Stderr;
  EXPECT_EQ(status.Stderr, "vault is not configured on this device");
  auto config = fs::ReadFile(path::Windows::Join(conf, "agent.yaml"));
  auto secrets = fs::ReadFile(path::Windows::Join(conf, "secrets.yaml"));
  ASSERT_TRUE(config && secrets);
  EXPECT_NE(config->find("vault_enabled: false"), std::string::npos) << *config;
  // The search is for the token's value, not its key, so a copy left anywhere in agent.yaml is
  // found.
  EXPECT_EQ(config->find("inline-token"), std::string::npos) << *config;
  EXPECT_NE(secrets->find("inline-token"), std::string::npos) << *secrets;
  EXPECT_TRUE(fs::RemoveAll(dir).ok());
}

}  // namespace
}  // namespace kb::e2e
