// The engine as a long-lived helper runs it: many jobs on one manager, with
// faults, changes during the walk and retention in between. After every job
// the snapshots that stay, restored oldest first into one folder, must give
// back the newest content of every file the walk found.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "backup/listing.h"
#include "backup/manager.h"
#include "backup/restore.h"
#include "backup/restore_paths.h"
#include "backup/snapshot.h"
#include "backup/verify.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/system.h"
#include "fakes/faulty_provider.h"
#include "fakes/memory_provider.h"
#include "storage/local.h"
#include "storage/s3.h"

namespace kb::backup {
namespace {

namespace stdfs = std::filesystem;
using Files = std::map<std::string, std::string>;  // relative path -> content

// The folder being backed up.
class Tree {
 public:
  explicit Tree(std::string root) : root_(std::move(root)) {}
  // Writes a file; an `old` one gets a modification time far in the past, as a file moved in does.
  void Write(const std::string& rel, const std::string& content, bool old = false) {
    std::string p = At(rel);
    stdfs::create_directories(stdfs::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    if (old) fs::SetModTime(p, Time::FromUnix(978307200));
  }
  void Remove(const std::string& rel) { stdfs::remove(At(rel)); }
  Files Read() const {
    Files out;
    for (auto& e : stdfs::recursive_directory_iterator(root_)) {
      if (!e.is_regular_file()) continue;
      out[stdfs::relative(e.path(), root_).generic_string()] = *fs::ReadFile(e.path().string());
    }
    return out;
  }
  std::string At(const std::string& rel) const { return path::Native::FromSlash(root_ + "/" + rel); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// One step of a sequence: a change to the tree, faults armed for the job that
// follows, and the files whose newest content that job may miss (changed
// during its walk, or their upload failed): the others must be restorable.
struct Step {
  const char* what;
  std::function<void(Tree&, fakes::FaultyProvider&)> before;
  std::vector<std::string> may_miss;
  bool job_fails = false;
  // Retention may keep more than it counts after a job that could not store
  // everything: an old snapshot may hold the only copy of a file not stored again.
  bool faulty = false;
  // Checks the storage after the job, beside the restores.
  std::function<void(fakes::FaultyProvider&)> after = nullptr;
};

std::vector<Step> ChangePatterns() {
  const std::string stale = "snapshot-20200101T000000Z-0000000a", young = newSnapshotID();
  auto ends = [](std::string tail) { return [tail](const std::string& k) { return k.ends_with(tail); }; };
  return {
      {"first full job", [](Tree&, fakes::FaultyProvider&) {}, {}},
      {"one file changed", [](Tree& t, fakes::FaultyProvider&) { t.Write("a.txt", "a2"); }, {}},
      {"a file moved in with an old time",
       [](Tree& t, fakes::FaultyProvider&) { t.Write("moved.txt", "m", true); },
       {}},
      {"a changed file's upload fails once",
       [=](Tree& t, fakes::FaultyProvider& p) {
         t.Write("b.txt", "b2");
         p.FailUpload(ends("/b.txt.gz"));
       },
       {"b.txt"},
       false,
       true},
      {"nothing changed", [](Tree&, fakes::FaultyProvider&) {}, {}},
      {"the manifest upload fails once",
       [=](Tree& t, fakes::FaultyProvider& p) {
         t.Write("c.txt", "c2");
         p.FailUpload(ends("/manifest.json"));
       },
       {"c.txt"},
       true,
       true},
      {"nothing changed", [](Tree&, fakes::FaultyProvider&) {}, {}},
      {"every unchanged file's upload fails once",
       [=](Tree& t, fakes::FaultyProvider& p) {
         t.Write("a.txt", "a3");
         p.FailUpload([](const std::string& k) { return !k.ends_with("/a.txt.gz") && !k.ends_with(".json"); }, 1000);
       },
       {},
       false,
       true},
      {"a file changes while the job uploads",
       [](Tree& t, fakes::FaultyProvider& p) {
         t.Write("b.txt", "b3");
         p.before_upload = [&t](const std::string& k) {
           if (k.ends_with("/b.txt.gz")) t.Write("d/e.txt", "e2 written during the upload");
         };
       },
       {"d/e.txt"},
       false,
       true},
      {"nothing changed", [](Tree&, fakes::FaultyProvider&) {}, {}},
      {"a file removed, another changed",
       [](Tree& t, fakes::FaultyProvider&) {
         t.Remove("moved.txt");
         t.Write("c.txt", "c3");
       },
       {}},
      {"a killed job left a snapshot without a manifest a day ago, another one just now",
       [=](Tree& t, fakes::FaultyProvider& p) {
         t.Write("a.txt", "a4");
         std::string part = (stdfs::path(t.root()).parent_path() / "killed-part").string();
         std::ofstream(part, std::ios::binary) << "half";
         for (const auto& id : {stale, young}) ASSERT_FALSE(p.Upload(part, snapshotFileKey(id, "path_0/a.txt")));
         stdfs::remove(part);
       },
       {},
       false,
       false,
       [=](fakes::FaultyProvider& p) {
         auto keys = p.List("snapshots/");
         ASSERT_TRUE(keys);
         auto under = [&](const std::string& id) {
           return std::any_of(keys->begin(), keys->end(),
                              [&](const std::string& k) { return k.starts_with("snapshots/" + id + "/"); });
         };
         EXPECT_FALSE(under(stale)) << "the day-old leftover stays";
         EXPECT_TRUE(under(young)) << "a leftover a running job may still write was removed";
       }},
      {"nothing changed", [](Tree&, fakes::FaultyProvider&) {}, {}},
      {"nothing changed", [](Tree&, fakes::FaultyProvider&) {}, {}},
  };
}

class SequenceTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    scratch_ = *fs::MkdirTemp("", "sequence-test-*");
    log::SetPlainSink([](std::string_view) {});
  }
  void TearDown() override {
    log::SetPlainSink(nullptr);
    fs::RemoveAll(scratch_);
  }

  // Runs every change pattern as jobs of one manager and checks the stored
  // snapshots after each job.
  void RunSequence(std::shared_ptr<storage::BackupProvider> store) {
    const int retention = GetParam();
    Tree tree(scratch_ + "/src");
    for (const char* f : {"a.txt", "b.txt", "c.txt", "d/e.txt"}) tree.Write(f, std::string(f) + " v1");
    auto provider = std::make_shared<fakes::FaultyProvider>(std::move(store), prefix_);
    BackupConfig cfg;
    cfg.Provider = provider;
    cfg.Paths = {tree.root()};
    cfg.Retention = retention;
    BackupManager mgr(cfg);
    int n = 0;
    for (const Step& step : ChangePatterns()) {
      SCOPED_TRACE(std::to_string(++n) + ": " + step.what);
      step.before(tree, *provider);
      Files expected = tree.Read();
      auto [job, err] = mgr.RunBackup();
      provider->before_upload = nullptr;
      provider->ClearFaults();
      ASSERT_TRUE(job);
      if (step.after) step.after(*provider);
      if (step.job_fails) {
        EXPECT_EQ(job->Status, "failed");
      } else if (!step.faulty) {
        ASSERT_FALSE(err) << err.Message();
      }
      for (const auto& m : step.may_miss) expected.erase(m);
      CheckRestorable(provider.get(), tree, expected, step.faulty || !job->Snapshot ? 0 : retention);
    }
  }

  // Restores every listed snapshot, oldest first, into one folder and finds
  // `expected` there; no more than `retention` snapshots stay when it is above 0.
  void CheckRestorable(storage::BackupProvider* provider, const Tree& tree, const Files& expected, int retention,
                       const std::string& time_unknown = "") {
    auto [snaps, err] = ListSnapshots(provider);
    ASSERT_FALSE(err) << err.Message();
    if (retention > 0) {
      EXPECT_LE(snaps.size(), static_cast<size_t>(retention));
    }
    std::string target = scratch_ + "/restore-" + crypto::RandomHex(4);
    for (const auto& s : snaps) {
      auto out = RestoreFromSnapshotContext(Context::Background(), provider, nullptr, s.id, target, std::nullopt);
      ASSERT_FALSE(out.error) << out.error.Message();
      ASSERT_EQ(out.result->status, "completed") << s.id;
    }
    for (const auto& [rel, content] : expected) {
      std::string at = destinationUnder<path::Native>(target, tree.At(rel));
      auto got = fs::ReadFile(at);
      EXPECT_TRUE(got && *got == content) << rel << " restored as " << (got ? *got : got.error().Message());
      auto want_time = fs::ModTime(tree.At(rel)), got_time = fs::ModTime(at);
      if (rel == time_unknown) continue;  // changed while read: its time before the read is kept
      EXPECT_TRUE(want_time && got_time && *want_time == *got_time) << rel << ": modification time not kept";
    }
    fs::RemoveAll(target);
  }

  std::string scratch_;
  std::string prefix_;
};

// Names that once broke a round trip: a file beside its own key ("x" and
// "x.gz"), names near the file-name limit, and a deep path whose flat
// staging name would be too long.
TEST_F(SequenceTest, AwkwardNamesRoundTrip) {
  Tree tree(scratch_ + "/src");
  const std::vector<std::string> names = {"x",
                                          "x.gz",
                                          "X.GZ",
                                          std::string(240, 'l') + ".txt",
                                          std::string(254, 'm'),
                                          std::string(200, 'd') + "/" + std::string(120, 'f')};
  for (const auto& n : names) tree.Write(n, "content of " + n.substr(0, 20) + std::to_string(n.size()));
  // Where names ignore letter case (Windows) "X.GZ" is "x.gz" written again.
  const auto source = tree.Read();
  ASSERT_GE(source.size(), names.size() - 1);
  auto store = std::make_shared<storage::LocalProvider>(scratch_ + "/store");
  BackupConfig cfg;
  cfg.Provider = store;
  cfg.Paths = {tree.root()};
  auto [job, err] = BackupManager(cfg).RunBackup();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(job->FilesBackedUp, static_cast<int>(source.size()));
  CheckRestorable(store.get(), tree, tree.Read(), 0);
  EXPECT_EQ(VerifyIntegrity(*store, job->Snapshot->id).status, "passed");
  EXPECT_EQ(TestRestore(*store, job->Snapshot->id).status, "passed");
}

// A log file appended to while it is stored is kept (as read), and restores whole.
TEST_F(SequenceTest, FileAppendedDuringTheBackupRoundTrips) {
  Tree tree(scratch_ + "/src");
  tree.Write("app.log", "line 1\n");
  tree.Write("other.txt", "other");
  auto provider =
      std::make_shared<fakes::FaultyProvider>(std::make_shared<storage::LocalProvider>(scratch_ + "/store"));
  int appended = 0;
  provider->before_upload = [&](const std::string& key) {
    if (key.ends_with("/app.log.gz"))
      std::ofstream(tree.At("app.log"), std::ios::app) << "line " << ++appended + 1 << "\n";
  };
  BackupConfig cfg;
  cfg.Provider = provider;
  cfg.Paths = {tree.root()};
  auto [job, err] = BackupManager(cfg).RunBackup();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(job->FilesBackedUp, 2);
  EXPECT_EQ(appended, 2);  // read once more, then stored as read
  provider->before_upload = nullptr;
  CheckRestorable(provider.get(), tree, tree.Read(), 0, "app.log");
  EXPECT_EQ(VerifyIntegrity(*provider, job->Snapshot->id).status, "passed");
}

// Stored bytes that no longer match the manifest's digest fail verification,
// test restore and restore for that file, with the reason.
TEST_F(SequenceTest, ContentIsCheckedAgainstTheManifest) {
  Tree tree(scratch_ + "/src");
  tree.Write("a.txt", "right");
  tree.Write("b.txt", "fine");
  auto store = std::make_shared<storage::LocalProvider>(scratch_ + "/store");
  BackupConfig cfg;
  cfg.Provider = store;
  cfg.Paths = {tree.root()};
  auto [job, err] = BackupManager(cfg).RunBackup();
  ASSERT_FALSE(err) << err.Message();
  const SnapshotFile& a = job->Snapshot->files[0];
  ASSERT_EQ(a.sha256, crypto::HexEncode(crypto::Sha256Of("right")));
  tree.Write("wrong", "wrong");
  ASSERT_FALSE(store->Upload(tree.At("wrong"), a.backupPath));

  auto verify = VerifyIntegrity(*store, job->Snapshot->id);
  EXPECT_EQ(verify.status, "partial");
  EXPECT_EQ(verify.failedFiles, std::vector<std::string>{a.backupPath});
  auto test = TestRestore(*store, job->Snapshot->id);
  EXPECT_EQ(test.status, "partial");
  EXPECT_EQ(test.failedFiles, std::vector<std::string>{a.backupPath});
  auto out = RestoreFromSnapshotContext(Context::Background(), store.get(), nullptr, job->Snapshot->id,
                                        scratch_ + "/restore", std::nullopt);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->status, "partial");
  EXPECT_EQ(out.result->failedFiles, std::vector<std::string>{a.sourcePath});
  ASSERT_EQ(out.result->warnings.size(), 1u);
  EXPECT_TRUE(out.result->warnings[0].starts_with("content does not match the manifest: sha256 "))
      << out.result->warnings[0];
  EXPECT_FALSE(fs::Exists(destinationUnder<path::Native>(scratch_ + "/restore", a.sourcePath)));
}

// Every retention on the in-memory store; the real stores (slower) with the retentions that delete.
class LocalSequenceTest : public SequenceTest {};
class S3SequenceTest : public SequenceTest {};

TEST_P(SequenceTest, MemoryStorage) { RunSequence(std::make_shared<fakes::MemoryContextProvider>()); }

TEST_P(LocalSequenceTest, LocalStorage) { RunSequence(std::make_shared<storage::LocalProvider>(scratch_ + "/store")); }

// Against s3rver on loopback (KB_S3_ENDPOINT, set by scripts/test.sh).
TEST_P(S3SequenceTest, S3Storage) {
  std::string endpoint = sys::GetEnv("KB_S3_ENDPOINT");
  if (endpoint.empty()) GTEST_SKIP() << "KB_S3_ENDPOINT is not set: start tests/emulators/s3rver/start.sh";
  prefix_ = "sequence-" + crypto::RandomHex(6) + "/";
  RunSequence(std::make_shared<storage::S3Provider>(storage::S3Settings{.bucket = "kb-test",
                                                                        .region = "us-east-1",
                                                                        .endpoint = endpoint,
                                                                        .access_key_id = "S3RVER",
                                                                        .secret_access_key = "S3RVER",
                                                                        .session_token = ""}));
}

std::string KeepName(const ::testing::TestParamInfo<int>& info) { return "keep" + std::to_string(info.param); }
INSTANTIATE_TEST_SUITE_P(Retention, SequenceTest, ::testing::Values(0, 1, 2, 3), KeepName);
INSTANTIATE_TEST_SUITE_P(Retention, LocalSequenceTest, ::testing::Values(1, 2), KeepName);
INSTANTIATE_TEST_SUITE_P(Retention, S3SequenceTest, ::testing::Values(2), KeepName);

}  // namespace
}  // namespace kb::backup
