// The engine as a long-lived helper runs it: many jobs on one manager, with
// faults, changes during the walk, restarts and retention in between. After
// every job each snapshot that stays, restored alone into an empty folder,
// must give back exactly the tree its own job's walk found.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "backup/listing.h"
#include "backup/manager.h"
#include "backup/restore.h"
#include "backup/restore_paths.h"
#include "backup/snapshot.h"
#include "backup/verify.h"
#include "core/crypto/crypto.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/os/system.h"
#include "core/path.h"
#include "fakes/faulty_provider.h"
#include "fakes/memory_provider.h"
#include "storage/forwarding.h"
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
    if (old) {
      EXPECT_TRUE(fs::SetModTime(p, Time::FromUnix(978307200)).ok());
    }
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
  const std::string& Root() const { return root_; }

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
  // The helper restarts before the job: a new manager over the same storage.
  bool restart = false;
};

std::vector<Step> ChangePatterns() {
  const std::string stale = "snapshot-20200101T000000Z-0000000a", young = NewSnapshotID();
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
         std::string part = (stdfs::path(t.Root()).parent_path() / "killed-part").string();
         std::ofstream(part, std::ios::binary) << "half";
         for (const auto& id : {stale, young})
           ASSERT_TRUE(p.Upload(Context::Background(), part, SnapshotFileKey(id, "path_0/a.txt")).ok());
         stdfs::remove(part);
       },
       {},
       false,
       false,
       [=](fakes::FaultyProvider& p) {
         auto keys = p.List(Context::Background(), "snapshots/");
         ASSERT_TRUE(keys);
         auto under = [&](const std::string& id) {
           return std::any_of(keys->begin(), keys->end(),
                              [&](const std::string& k) { return k.starts_with("snapshots/" + id + "/"); });
         };
         EXPECT_FALSE(under(stale)) << "the day-old leftover stays";
         EXPECT_TRUE(under(young)) << "a leftover a running job may still write was removed";
       }},
      {"nothing changed", [](Tree&, fakes::FaultyProvider&) {}, {}},
      {"the helper restarts, nothing changed", [](Tree&, fakes::FaultyProvider&) {}, {}, false, false, nullptr, true},
      {"a file moved in with an old time, then the helper restarts",
       [](Tree& t, fakes::FaultyProvider&) { t.Write("d/moved-late.txt", "late", true); },
       {},
       false,
       false,
       nullptr,
       true},
      {"a folder removed", [](Tree& t, fakes::FaultyProvider&) { stdfs::remove_all(t.At("d")); }, {}},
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
    static_cast<void>(fs::RemoveAll(scratch_));  // best effort: the test's scratch folder
  }

  // Runs every change pattern as jobs of one manager (a new one where the
  // helper restarts) and checks the stored snapshots after each job.
  void RunSequence(std::shared_ptr<storage::BackupProvider> store) {
    const int retention = GetParam();
    Tree tree(scratch_ + "/src");
    for (const char* f : {"a.txt", "b.txt", "c.txt", "d/e.txt"}) tree.Write(f, std::string(f) + " v1");
    auto provider = std::make_shared<fakes::FaultyProvider>(std::move(store), prefix_);
    BackupConfig cfg;
    cfg.Provider = provider;
    cfg.Paths = {tree.Root()};
    cfg.Retention = retention;
    auto mgr = std::make_unique<BackupManager>(cfg);
    int n = 0;
    bool settled = false;  // the last job stored the whole tree as it stood
    for (const Step& step : ChangePatterns()) {
      SCOPED_TRACE(std::to_string(++n) + ": " + step.what);
      step.before(tree, *provider);
      if (step.restart) mgr = std::make_unique<BackupManager>(cfg);
      Model expected = ModelOf(tree);
      const size_t uploads_before = provider->Uploaded().size();
      auto [job, err] = mgr->RunBackup();
      provider->before_upload = nullptr;
      provider->ClearFaults();
      ASSERT_TRUE(job);
      if (step.after) step.after(*provider);
      if (step.job_fails) {
        EXPECT_EQ(job->Status, "failed");
      } else if (!step.faulty) {
        ASSERT_TRUE(err.ok()) << err.Message();
      }
      if (settled && std::string(step.what).find("nothing changed") != std::string::npos) {
        EXPECT_EQ(job->Status, "skipped") << "a job with nothing to store stores nothing";
        EXPECT_EQ(provider->Uploaded().size(), uploads_before);
      }
      settled = !step.faulty && !step.job_fails && step.may_miss.empty() && (job->Status == "completed" || settled);
      if (job->Snapshot && job->Status != "failed") {
        Model& m = models_[job->Snapshot->id] = expected;
        m.uncertain.insert(step.may_miss.begin(), step.may_miss.end());
      }
      CheckRestorable(provider.get(), tree, step.faulty || !job->Snapshot ? 0 : retention);
    }
  }

  // What one snapshot must give back alone: the tree its walk found, where
  // `uncertain` files may be missing or older (changed during the job, or
  // their upload failed).
  struct Model {
    Files files;
    std::map<std::string, Time> times;
    std::set<std::string> uncertain;
  };
  static Model ModelOf(const Tree& tree) {
    Model m{tree.Read(), {}, {}};
    for (const auto& [rel, content] : m.files) {
      if (auto t = fs::ModTime(tree.At(rel))) m.times[rel] = *t;
    }
    return m;
  }

  // Restores every listed snapshot alone into an empty folder and finds its
  // model there, nothing more; no more than `retention` snapshots stay when
  // it is above 0. The newest one is the tree as it stands.
  void CheckRestorable(storage::BackupProvider* provider, const Tree& tree, int retention,
                       const std::string& time_unknown = "") {
    auto [snaps, err] = ListSnapshots(Context::Background(), provider);
    ASSERT_TRUE(err.ok()) << err.Message();
    if (retention > 0) {
      EXPECT_LE(snaps.size(), static_cast<size_t>(retention));
    }
    for (const auto& s : snaps) {
      SCOPED_TRACE("snapshot " + s.id);
      auto model = models_.find(s.id);
      ASSERT_NE(model, models_.end()) << "a snapshot no job made is listed";
      std::string target = scratch_ + "/restore-" + crypto::RandomHex(4);
      auto out = RestoreFromSnapshotContext(Context::Background(), provider, nullptr, s.id, target, std::nullopt);
      ASSERT_TRUE(out.error.ok()) << out.error.Message();
      ASSERT_EQ(out.result->status, "completed") << s.id;
      std::set<std::string> allowed;
      for (const auto& [rel, content] : model->second.files) {
        std::string at = DestinationUnder<path::Native>(target, tree.At(rel));
        allowed.insert(stdfs::path(fs::FsPath(at)).lexically_normal().string());
        if (model->second.uncertain.contains(rel)) continue;
        auto got = fs::ReadFile(at);
        EXPECT_TRUE(got && *got == content) << rel << " restored as " << (got ? *got : got.error().Message());
        auto want_time = model->second.times.find(rel);
        auto got_time = fs::ModTime(at);
        if (rel == time_unknown || want_time == model->second.times.end()) continue;  // changed while read
        EXPECT_TRUE(got_time && want_time->second == *got_time) << rel << ": modification time not kept";
      }
      // Nothing else came back (where the platform can walk the folder: long paths may stop it).
      std::error_code ec;
      for (stdfs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        EXPECT_TRUE(allowed.contains(it->path().lexically_normal().string())) << "not in the tree: " << it->path();
      }
      // Best effort: a path past the platform's length limit may not go (as it may not be walked).
      static_cast<void>(fs::RemoveAll(target));
    }
  }

  std::string scratch_;
  std::string prefix_;
  std::map<std::string, Model> models_;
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
  cfg.Paths = {tree.Root()};
  auto [job, err] = BackupManager(cfg).RunBackup();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(job->FilesBackedUp, static_cast<int>(source.size()));
  models_[job->Snapshot->id] = ModelOf(tree);
  CheckRestorable(store.get(), tree, 0);
  EXPECT_EQ(VerifyIntegrity(Context::Background(), *store, job->Snapshot->id).status, "passed");
  EXPECT_EQ(TestRestore(Context::Background(), *store, job->Snapshot->id).status, "passed");
}

// Names that are not valid UTF-8 (POSIX names are bytes) round trip: the
// manifest keeps a readable name and the exact bytes, the object's key is
// text, and a second job finds the files unchanged.
TEST_F(SequenceTest, NamesThatAreNotUtf8RoundTrip) {
  if (path::Native::kSeparator == '\\') GTEST_SKIP() << "Windows names are UTF-16";
  Tree tree(scratch_ + "/src");
  tree.Write("bad\xff.txt", "one");
  tree.Write("dir\xfe\xfd/inner.txt", "two");
  tree.Write("ok-\xc3\xa9.txt", "three");  // valid UTF-8 stays as it is
  auto store = std::make_shared<storage::LocalProvider>(scratch_ + "/store");
  BackupConfig cfg;
  cfg.Provider = store;
  cfg.Paths = {tree.Root()};
  BackupManager mgr(cfg);
  auto [job, err] = mgr.RunBackup();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(job->FilesBackedUp, 3);
  EXPECT_EQ(job->FilesFailed, 0);
  std::string answer = json::Encode(*job);
  EXPECT_NE(answer.find("\"sourcePathBytes\":"), std::string::npos);
  models_[job->Snapshot->id] = ModelOf(tree);
  CheckRestorable(store.get(), tree, 0);
  EXPECT_EQ(VerifyIntegrity(Context::Background(), *store, job->Snapshot->id).status, "passed");
  EXPECT_EQ(TestRestore(Context::Background(), *store, job->Snapshot->id).status, "passed");
  auto [again, again_err] = mgr.RunBackup();
  EXPECT_EQ(again->Status, "skipped") << "every job stored them again";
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
  cfg.Paths = {tree.Root()};
  auto [job, err] = BackupManager(cfg).RunBackup();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(job->FilesBackedUp, 2);
  EXPECT_EQ(appended, 2);  // read once more, then stored as read
  provider->before_upload = nullptr;
  models_[job->Snapshot->id] = ModelOf(tree);
  CheckRestorable(provider.get(), tree, 0, "app.log");
  EXPECT_EQ(VerifyIntegrity(Context::Background(), *provider, job->Snapshot->id).status, "passed");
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
  cfg.Paths = {tree.Root()};
  auto [job, err] = BackupManager(cfg).RunBackup();
  ASSERT_TRUE(err.ok()) << err.Message();
  const SnapshotFile& a = job->Snapshot->files[0];
  ASSERT_EQ(a.sha256, crypto::HexEncode(crypto::Sha256Of("right")));
  tree.Write("wrong", "wrong");
  ASSERT_TRUE(store->Upload(Context::Background(), tree.At("wrong"), a.backupPath).ok());

  auto verify = VerifyIntegrity(Context::Background(), *store, job->Snapshot->id);
  EXPECT_EQ(verify.status, "partial");
  EXPECT_EQ(verify.failedFiles, std::vector<std::string>{a.backupPath});
  auto test = TestRestore(Context::Background(), *store, job->Snapshot->id);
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
  EXPECT_FALSE(fs::Exists(DestinationUnder<path::Native>(scratch_ + "/restore", a.sourcePath)));
}

// A seeded run of random changes and faults between many jobs, with helper
// restarts, checked after every job against a model of each job's walk.
// KB_SEQUENCE_SEED repeats a run; KB_SEQUENCE_JOBS lengthens it (CI runs a
// short one).
TEST_F(SequenceTest, RandomChangesFaultsAndRestarts) {
  uint64_t seed = std::random_device{}();
  if (auto env = sys::GetEnv("KB_SEQUENCE_SEED"); !env.empty()) seed = std::stoull(env);
  int jobs = 24;
  if (auto env = sys::GetEnv("KB_SEQUENCE_JOBS"); !env.empty()) jobs = std::stoi(env);
  SCOPED_TRACE("KB_SEQUENCE_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  Tree tree(scratch_ + "/src");
  auto provider = std::make_shared<fakes::FaultyProvider>(std::make_shared<fakes::MemoryContextProvider>());
  BackupConfig cfg;
  cfg.Provider = provider;
  cfg.Paths = {tree.Root()};
  cfg.Retention = static_cast<int>(pick(6));
  SCOPED_TRACE("retention " + std::to_string(cfg.Retention));
  auto mgr = std::make_unique<BackupManager>(cfg);
  int made = 0;
  auto files = [&] {
    std::vector<std::string> out;
    for (const auto& [rel, content] : tree.Read()) out.push_back(rel);
    return out;
  };
  auto content = [&](size_t size) {
    std::string c(size, 'x');
    for (auto& ch : c) ch = static_cast<char>('a' + pick(26));
    return c;
  };
  auto old_time = [&](const std::string& rel) { return *fs::ModTime(tree.At(rel)); };
  for (int i = 0; i < 6; ++i) tree.Write("f" + std::to_string(made++) + ".txt", content(1 + pick(40)));
  const bool has_change_time = fs::Lstat(tree.Root())->change_time.has_value();

  for (int job_no = 1; job_no <= jobs; ++job_no) {
    std::string what;
    for (size_t changes = pick(3); changes > 0; --changes) {
      auto present = files();
      const std::string f = present.empty() ? "" : present[pick(present.size())];
      switch (pick(f.empty() ? 1 : 10)) {
        case 0: {  // create, maybe in a new folder (not where a file of that name is)
          std::string dir = "dir" + std::to_string(pick(3));
          bool in_dir = pick(2) && !stdfs::is_regular_file(tree.At(dir));
          tree.Write((in_dir ? dir + "/" : "") + "n" + std::to_string(made++), content(pick(30)));
          what += " create";
          break;
        }
        case 1:  // modify with a newer time
          tree.Write(f, content(1 + pick(50)));
          EXPECT_TRUE(fs::SetModTime(tree.At(f), Time::Now() + std::chrono::seconds(1 + job_no)).ok());
          what += " modify";
          break;
        case 2: {  // modify with the same time and size: only the change time tells
          if (!has_change_time) break;
          Time t = old_time(f);
          tree.Write(f, content(fs::ReadFile(tree.At(f))->size()));
          EXPECT_TRUE(fs::SetModTime(tree.At(f), t).ok());
          what += " same-time";
          break;
        }
        case 3:  // truncate
          tree.Write(f, "");
          what += " truncate";
          break;
        case 4:
          tree.Remove(f);
          what += " delete";
          break;
        case 5:  // rename a file, or the folder holding it
          if (auto slash = f.find('/'); slash != std::string::npos && pick(2)) {
            stdfs::rename(tree.At(f.substr(0, slash)), tree.At("moved" + std::to_string(made++)));
          } else {
            stdfs::rename(tree.At(f), tree.At("r" + std::to_string(made++)));
          }
          what += " rename";
          break;
        case 6: {  // replace a file by a folder of that name, and a folder by a file
          if (auto slash = f.find('/'); slash != std::string::npos) {
            stdfs::remove_all(tree.At(f.substr(0, slash)));
            tree.Write(f.substr(0, slash), content(5));
          } else {
            tree.Remove(f);
            tree.Write(f + "/inner", content(7));
          }
          what += " replace";
          break;
        }
        case 7:  // moved in with an old time
          tree.Write("in" + std::to_string(made++), content(9), true);
          what += " move-in";
          break;
        default:
          break;
      }
    }
    // Faults for this job.
    std::set<std::string> uncertain;
    std::thread stopper;
    std::once_flag stop_once;
    bool restart = false, killed = false, stopped = false;
    auto present = files();
    switch (pick(10)) {
      case 0:
        restart = true;
        break;
      case 1: {  // a changed file cannot be stored
        if (present.empty()) break;
        std::string f = present[pick(present.size())];
        tree.Write(f, content(3 + pick(9)));
        provider->FailUpload([key = "/path_0/" + f + ".gz"](const std::string& k) { return k.ends_with(key); }, 1000);
        uncertain.insert(f);
        break;
      }
      case 2:  // killed before its manifest: a prefix without one is left
        provider->FailUpload([](const std::string& k) { return IsManifestPath(k); });
        killed = true;
        break;
      case 3:  // stopped while it uploads
        provider->before_upload = [&](const std::string&) {
          std::call_once(stop_once, [&] { stopper = std::thread([&] { mgr->Stop(); }); });
        };
        stopped = true;
        break;
      case 4: {  // appended to while it is stored
        if (present.empty()) break;
        std::string f = present[pick(present.size())];
        tree.Write(f, content(4));
        provider->before_upload = [&tree, f](const std::string& k) {
          if (k.ends_with("/path_0/" + f + ".gz")) std::ofstream(tree.At(f), std::ios::app) << "more";
        };
        uncertain.insert(f);
        break;
      }
      default:
        break;
    }
    SCOPED_TRACE("job " + std::to_string(job_no) + ":" + what + (restart ? " restart" : "") +
                 (killed ? " killed" : "") + (stopped ? " stopped" : ""));
    if (restart) mgr = std::make_unique<BackupManager>(cfg);
    Model expected = ModelOf(tree);
    auto [job, err] = mgr->RunBackup();
    if (stopper.joinable()) stopper.join();
    provider->before_upload = nullptr;
    provider->ClearFaults();
    ASSERT_TRUE(job);
    // A stop that comes once the manifest is stored leaves the snapshot standing.
    if (job->Snapshot && job->Status != "failed") {
      Model& m = models_[job->Snapshot->id] = expected;
      m.uncertain = uncertain;
    }
    CheckRestorable(provider.get(), tree, 0);
    if (HasFatalFailure()) return;
  }
}

// Every retention on the in-memory store; the real stores (slower) with the retentions that delete.
class LocalSequenceTest : public SequenceTest {};
class S3SequenceTest : public SequenceTest {};

TEST_P(SequenceTest, MemoryStorage) { RunSequence(std::make_shared<fakes::MemoryContextProvider>()); }

TEST_P(LocalSequenceTest, LocalStorage) { RunSequence(std::make_shared<storage::LocalProvider>(scratch_ + "/store")); }

// s3rver answers a listing with the delimiter "/" with only the folders
// that hold an object directly (Amazon S3 names every folder), so a folder
// of nothing but deeper objects, as a killed job leaves one, would go
// unseen: one-level listings are folded from whole ones here.
class WholeListings : public storage::ForwardingProvider {
 public:
  using ForwardingProvider::ForwardingProvider;
  Result<std::vector<std::string>> ListChildren(const Context& ctx, const std::string& prefix) override {
    return BackupProvider::ListChildren(ctx, prefix);
  }
};

// Against s3rver on loopback (KB_S3_ENDPOINT, set by scripts/test.sh).
TEST_P(S3SequenceTest, S3Storage) {
  std::string endpoint = sys::GetEnv("KB_S3_ENDPOINT");
  if (endpoint.empty()) GTEST_SKIP() << "KB_S3_ENDPOINT is not set: start tests/emulators/s3rver/start.sh";
  prefix_ = "sequence-" + crypto::RandomHex(6) + "/";
  RunSequence(std::make_shared<WholeListings>(
      std::make_shared<storage::S3Provider>(storage::S3Settings{.bucket = "kb-test",
                                                                .region = "us-east-1",
                                                                .endpoint = endpoint,
                                                                .access_key_id = "S3RVER",
                                                                .secret_access_key = "S3RVER",
                                                                .session_token = ""})));
}

std::string KeepName(const ::testing::TestParamInfo<int>& info) { return "keep" + std::to_string(info.param); }
INSTANTIATE_TEST_SUITE_P(Retention, SequenceTest, ::testing::Values(0, 1, 2, 3), KeepName);
INSTANTIATE_TEST_SUITE_P(Retention, LocalSequenceTest, ::testing::Values(1, 2), KeepName);
INSTANTIATE_TEST_SUITE_P(Retention, S3SequenceTest, ::testing::Values(2), KeepName);

}  // namespace
}  // namespace kb::backup
