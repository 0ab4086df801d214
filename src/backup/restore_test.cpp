/*
 * Runs whole restores through RestoreFromSnapshotContext against real files in a scratch folder. A
 * fixture stores objects and a manifest, runs the restore while recording its progress, and the
 * tests compare the target tree, the result and the resume state left in the staging folder. The
 * order of runs matters: the staging folder is named after snapshot, target and selection, so a
 * second run with the same three picks up what the first one left. A derived fixture swaps the
 * fake store for a concurrent local one, to check order, cancellation and resuming over 303 files.
 * The last test exercises OrderedParallel by itself.
 */
#include "backup/restore.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "backup/file_meta.h"
#include "backup/restore_paths.h"
#include "backup/resume_state.h"
#include "core/crypto/crypto.h"
#include "core/log.h"
#include "core/ordered_parallel.h"
#include "core/os/fs.h"
#include "core/path.h"
#include "storage/local.h"
#include "tests/fakes/dir_provider.h"
#include "tests/fakes/tampered_objects.h"

namespace kb::backup {
namespace {

namespace stdfs = std::filesystem;
using P = path::Native;
using Paths = std::optional<std::vector<std::string>>;

// A file that cannot be read gives a marker text instead of ending the test, so a comparison with
// the expected content fails with a readable message.
std::string ReadAll(const std::string& p) {
  auto t = fs::ReadFile(p);
  return t ? *t : "<missing>";
}

// Replaces what the file held and creates its folders first. Binary mode keeps the bytes as given,
// on which the recorded sizes and digests depend.
void WriteText(const std::string& p, const std::string& text) {
  stdfs::create_directories(stdfs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Keeps the store, the target and TMPDIR inside one scratch folder per test. Staging folders and
// the default restore root follow TMPDIR, so they land there too and TearDown removes them
// together.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *fs::MkdirTemp("", "restore-test-*");
    ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
    // Tests list this folder and expect to find just what a restore left in it, so it has to exist
    // and start out empty.
    stdfs::create_directories(dir_ + "/tmp");
    // The target is named but not created: making it is the restore's work, and one test checks
    // that a failed request leaves it absent.
    target_ = dir_ + "/out";
    store_ = std::make_unique<fakes::DirProvider>(dir_ + "/store");
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    static_cast<void>(fs::RemoveAll(dir_));  // best effort: the test's scratch folder
  }

  // Stores a snapshot whose files have these source paths and contents.
  void Store(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files) {
    Snapshot snap;
    snap.id = id;
    for (size_t i = 0; i < files.size(); ++i) {
      SnapshotFile f;
      f.sourcePath = files[i].first;
      // Keys follow the position in the list, f0, f1 and so on, so a test can name an object
      // without a lookup. Storing again under the same ID uses the same keys.
      f.backupPath = SnapshotFileKey(id, "path_0/f" + std::to_string(i));
      f.size = static_cast<int64_t>(files[i].second.size());
      f.modTime = mod_time_;
      if (with_digests_) f.sha256 = crypto::HexEncode(crypto::Sha256Of(files[i].second));
      store_->Put(f.backupPath, files[i].second);
      snap.files.push_back(f);
      snap.size += f.size;
    }
    // The manifest keeps the order of the list, which is the order in which the tests expect
    // progress and failed files.
    store_->Put(SnapshotManifestKey(id), EncodeSnapshotManifest(snap));
  }

  // Expects a result without an error. Partial, failed and cancelled restores can pass this as
  // well, since they show in the result's status; tests that expect an error call
  // RestoreFromSnapshotContext directly.
  RestoreResult Run(const Context& ctx, const std::string& target, const Paths& selected = std::nullopt) {
    // Each run starts with an empty list, so after two runs the list describes the second one
    // alone.
    progress_.clear();
    auto out = RestoreFromSnapshotContext(
        ctx, provider_ ? provider_ : store_.get(),
        [this](const std::string& phase, int64_t cur, int64_t total, const std::string& msg) {
          // Gives lines such as "restoring 2/3 restored: /data/sub/b.txt". ExpectMonotonicProgress
          // reads the count back from behind the first space, so the two must change together.
          progress_.push_back(phase + " " + std::to_string(cur) + "/" + std::to_string(total) + " " + msg);
        },
        id_, target, selected);
    EXPECT_TRUE(out.error.ok()) << out.error.Message();
    EXPECT_TRUE(out.result.has_value());
    // The expectations above do not end the test, so a missing result is replaced by an empty one
    // instead of being dereferenced.
    return out.result.value_or(RestoreResult{});
  }
  RestoreResult Run(const std::string& target, const Paths& selected = std::nullopt) {
    return Run(Context::Background(), target, selected);
  }

  // The contents are 5, 6 and 7 bytes long, 18 in all, so a byte total tells which files were
  // counted. "/database" begins with "/data" without lying inside it, which the selection test
  // relies on.
  static inline const std::vector<std::pair<std::string, std::string>> kFiles = {
      {"/data/a.txt", "alpha"}, {"/data/sub/b.txt", "bravo!"}, {"/database/c.txt", "charlie"}};

  std::string dir_, target_;
  std::unique_ptr<fakes::DirProvider> store_;
  storage::BackupProvider* provider_ = nullptr;    // store_ unless a test sets another
  std::string id_ = "s1";                          // the snapshot Run restores
  Time mod_time_ = Time::FromUnix(1600000000, 5);  // of the files Store records
  bool with_digests_ = false;                      // whether Store records their sha256
  std::vector<std::string> progress_;
};

TEST_F(RestoreTest, WholeRestoreReportsEachFileAndRemovesStaging) {
  Store("s1", kFiles);
  RestoreResult r = Run(target_);
  // Comparing the whole encoding also shows that an empty error, staging folder, warning list and
  // list of failed files are left out of it.
  EXPECT_EQ(json::Encode(r),
            R"({"snapshotId":"s1","status":"completed","filesRestored":3,"bytesRestored":18,"filesFailed":0})");
  EXPECT_EQ(ReadAll(target_ + "/data/a.txt"), "alpha");
  EXPECT_EQ(ReadAll(target_ + "/data/sub/b.txt"), "bravo!");
  EXPECT_EQ(ReadAll(target_ + "/database/c.txt"), "charlie");
  EXPECT_EQ(progress_, (std::vector<std::string>{
                           "starting 0/3 restoring 3 files", "restoring 1/3 restored: /data/a.txt",
                           "restoring 2/3 restored: /data/sub/b.txt", "restoring 3/3 restored: /database/c.txt"}));
  EXPECT_FALSE(fs::Exists(*RestoreStagingDir("s1", target_, std::nullopt)));
}

// "/data" also takes "/database/c.txt", because the match is on characters and not on folders;
// "/data/" keeps to the folder. The match is case-sensitive, so "/Data/" selects nothing. An empty
// list selects everything, as an absent one does.
TEST_F(RestoreTest, SelectionIsAPlainPrefixOfTheSourcePath) {
  Store("s1", kFiles);
  struct Case {
    Paths selected;
    std::vector<std::string> restored;
  } cases[] = {
      {Paths(std::vector<std::string>{"/data"}), {"/data/a.txt", "/data/sub/b.txt", "/database/c.txt"}},
      {Paths(std::vector<std::string>{"/data/"}), {"/data/a.txt", "/data/sub/b.txt"}},
      {Paths(std::vector<std::string>{"/Data/", "/database/c.txt"}), {"/database/c.txt"}},
      {Paths(std::vector<std::string>{}), {"/data/a.txt", "/data/sub/b.txt", "/database/c.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.selected));
    // Without clearing the target, files from the case before would look as if this one had
    // restored them.
    EXPECT_TRUE(fs::RemoveAll(target_).ok());
    RestoreResult r = Run(target_, c.selected);
    EXPECT_EQ(r.status, "completed");
    EXPECT_EQ(r.filesRestored, static_cast<int>(c.restored.size()));
    // Goes over all the stored files, not just the expected ones, so a file restored without being
    // selected fails the case too.
    for (const auto& [src, content] : kFiles) {
      bool want = std::find(c.restored.begin(), c.restored.end(), src) != c.restored.end();
      EXPECT_EQ(fs::Exists(target_ + src), want) << src;
    }
  }
}

TEST_F(RestoreTest, NothingSelectedWarnsWithoutStaging) {
  Store("s1", kFiles);
  Paths sel(std::vector<std::string>{"/nope"});
  RestoreResult r = Run(target_, sel);
  // A selection that matches nothing counts as completed, with a warning to tell it from a restore
  // that did some work.
  EXPECT_EQ(json::Encode(r), R"({"snapshotId":"s1","status":"completed","filesRestored":0,"bytesRestored":0,)"
                             R"("filesFailed":0,"warnings":["no files matched the selected paths"]})");
  EXPECT_FALSE(fs::Exists(*RestoreStagingDir("s1", target_, sel)));
  // Not even the "starting" report is sent when there is nothing to restore.
  EXPECT_TRUE(progress_.empty());

  // A snapshot that holds no files also completes, but without the warning, as no selection was
  // given that could have failed to match.
  Store("s1", {});
  r = Run(target_);
  EXPECT_EQ(r.status, "completed");
  EXPECT_TRUE(r.warnings.empty());
}

TEST_F(RestoreTest, WithoutTargetFilesKeepTheirFoldersUnderTheDefaultRoot) {
  Store("s1", kFiles);
  // An empty target stands for the folder kavrin-restore under TMPDIR, below which the source
  // folders are kept as they were.
  RestoreResult r = Run("");
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(ReadAll(dir_ + "/tmp/kavrin-restore/data/sub/b.txt"), "bravo!");
  EXPECT_EQ(ReadAll(dir_ + "/tmp/kavrin-restore/database/c.txt"), "charlie");
}

TEST_F(RestoreTest, RepeatedRestoreResumesWhereThePartialRunEnded) {
  Store("s1", kFiles);
  std::string b_key = SnapshotFileKey("s1", "path_0/f1");
  store_->failing[b_key] = "object unavailable";
  RestoreResult first = Run(target_);
  EXPECT_EQ(first.status, "partial");
  EXPECT_EQ(first.filesFailed, 1);
  EXPECT_EQ(first.failedFiles, std::vector<std::string>{"/data/sub/b.txt"});
  EXPECT_EQ(first.stagingDir, *RestoreStagingDir("s1", target_, std::nullopt));
  auto state = LoadResumeState(first.stagingDir);
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->completedFiles.size(), 2u);
  // a.txt and c.txt are in place, 5 + 7 bytes; the 6 bytes of the failed b.txt are not counted.
  EXPECT_EQ((*state)->bytesRestored, 12);

  // c.txt was changed since: its size no longer matches and it is restored again.
  store_->failing.clear();
  WriteText(target_ + "/database/c.txt", "x");
  // Reset so that the count below covers the second run alone.
  store_->downloads = 0;
  RestoreResult second = Run(target_);
  EXPECT_EQ(second.status, "completed");
  // A skipped file counts as restored, in number and in bytes. The totals are therefore those of
  // the whole snapshot, 3 files and 18 bytes, although only two files were fetched.
  EXPECT_EQ(second.filesRestored, 3);
  EXPECT_EQ(second.bytesRestored, 18);
  EXPECT_EQ(store_->downloads, 3);  // manifest, b and c; a is skipped
  EXPECT_EQ(progress_, (std::vector<std::string>{
                           "starting 0/3 restoring 3 files", "restoring 1/3 skipped (resumed): /data/a.txt",
                           "restoring 2/3 restored: /data/sub/b.txt", "restoring 3/3 restored: /database/c.txt"}));
  EXPECT_EQ(ReadAll(target_ + "/database/c.txt"), "charlie");
  EXPECT_TRUE(second.stagingDir.empty());
  EXPECT_FALSE(fs::Exists(first.stagingDir));
}

// A file an earlier run put in place is trusted only while it still matches
// the entry: another snapshot restored over it in between puts it back again.
TEST_F(RestoreTest, ResumedFilesAreCheckedAgainstTheEntry) {
  // With a digest in the manifest the content itself can be compared; without one, only size and
  // modification time can show that a file was replaced.
  for (bool digests : {true, false}) {
    SCOPED_TRACE(digests ? "by sha256" : "by size and time");
    EXPECT_TRUE(fs::RemoveAll(target_).ok());
    with_digests_ = digests;
    // Snapshot 1 cannot put its second file in place: a file stands where its folder goes.
    mod_time_ = Time::FromUnix(1600000000);
    Store("s1", {{"/data/a.txt", "alpha"}, {"/blocked/b.txt", "bravo"}});
    mod_time_ = Time::FromUnix(1600000100);
    // "ALPHA" is as long as "alpha", so the size cannot tell the two apart. That leaves the
    // digest, or in the second round the time, which differs by 100 seconds.
    Store("s2", {{"/data/a.txt", "ALPHA"}});
    WriteText(target_ + "/blocked", "in the way");

    id_ = "s1";
    // The run has to stay partial: a completed one would remove its staging folder, and with it
    // the record that a.txt was put in place.
    EXPECT_EQ(Run(target_).status, "partial");
    id_ = "s2";
    EXPECT_EQ(Run(target_).status, "completed");
    EXPECT_EQ(ReadAll(target_ + "/data/a.txt"), "ALPHA");
    id_ = "s1";
    RestoreResult again = Run(target_);
    EXPECT_EQ(again.status, "partial");
    EXPECT_EQ(ReadAll(target_ + "/data/a.txt"), "alpha");
    ASSERT_GE(progress_.size(), 2u);
    // Entry 0 is the "starting" report, so entry 1 belongs to a.txt, the first file of the
    // manifest.
    EXPECT_EQ(progress_[1], "restoring 1/2 restored: /data/a.txt");

    // Untouched since, it is skipped.
    again = Run(target_);
    ASSERT_GE(progress_.size(), 2u);
    EXPECT_EQ(progress_[1], "restoring 1/2 skipped (resumed): /data/a.txt");
    // The second round uses the same ID and target and thus the same staging folder. Left in
    // place, its state would carry over into that round.
    EXPECT_TRUE(fs::RemoveAll(again.stagingDir).ok());
  }
}

// The staging folder of a snapshot stays only while it holds something to
// resume: a run that put nothing in place leaves nothing in the temporary
// directory.
TEST_F(RestoreTest, StagingStaysOnlyWhileThereIsSomethingToResume) {
  Store("s1", kFiles);
  const std::string staging = *RestoreStagingDir("s1", target_, std::nullopt);
  // With all three objects failing, no file is put in place and the status is "failed", not
  // "partial".
  for (int i = 0; i < 3; ++i) store_->failing[SnapshotFileKey("s1", "path_0/f" + std::to_string(i))] = "unavailable";
  RestoreResult r = Run(target_);
  EXPECT_EQ(r.status, "failed");
  EXPECT_TRUE(r.stagingDir.empty());
  EXPECT_FALSE(fs::Exists(staging));

  // One file in place is enough to keep the staging folder and to report it in the result.
  store_->failing.erase(SnapshotFileKey("s1", "path_0/f0"));
  r = Run(target_);
  EXPECT_EQ(r.status, "partial");
  EXPECT_EQ(r.stagingDir, staging);
  EXPECT_TRUE(fs::Exists(P::Join(staging, "resume-state.json")));

  // The file it kept is gone from the target, and nothing else comes back.
  EXPECT_TRUE(fs::RemoveAll(target_).ok());
  store_->failing[SnapshotFileKey("s1", "path_0/f0")] = "unavailable";
  r = Run(target_);
  EXPECT_EQ(r.status, "failed");
  // The state listed a.txt alone. That file is gone from the target and cannot be fetched again,
  // so nothing is left to resume and the older state goes too.
  EXPECT_FALSE(fs::Exists(staging));

  store_->failing.clear();
  EXPECT_EQ(Run(target_).status, "completed");
  EXPECT_FALSE(fs::Exists(P::Dir(staging))) << "nor the snapshot's folder above it";
  std::vector<std::string> temp;
  for (const auto& e : stdfs::directory_iterator(dir_ + "/tmp")) temp.push_back(e.path().filename().string());
  // The shared folder above all snapshots stays. Anything else in the list would be a temporary
  // file the restore left behind.
  EXPECT_EQ(temp, std::vector<std::string>{"kavrin-restore-staging"});
}

// A stored object that does not hold what the manifest records fails its
// file with the content text and leaves nothing at its destination, whether
// the provider streams (local storage, compressed) or downloads to a file.
TEST_F(RestoreTest, TamperedObjectsFailTheirFileWithTheContentText) {
  // The manifest must carry digests here, because the expected warning compares a sha256.
  with_digests_ = true;
  storage::LocalProvider local(dir_ + "/local");
  // Each case builds its damaged object from the right content of b.txt; the other two files stay
  // intact, to show that the damage stays with one file.
  for (const auto& c : fakes::kTamperCases) {
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (streaming ? ", streamed" : ", downloaded"));
      EXPECT_TRUE(fs::RemoveAll(target_).ok());
      Store("s1", kFiles);
      const std::string key = SnapshotFileKey("s1", "path_0/f1");
      const std::string content = kFiles[1].second;
      if (!streaming) {
        store_->Put(key, c.object(content));
        // A null provider_ makes Run use store_, which has just received the damaged object.
        provider_ = nullptr;
      } else {
        // The same objects in local storage, where ".gz" objects are kept compressed.
        for (size_t i = 0; i < kFiles.size(); ++i) {
          std::string k = SnapshotFileKey("s1", "path_0/f" + std::to_string(i));
          WriteText(dir_ + "/src/f", i == 1 && !c.stored_gzip ? c.object(content) : kFiles[i].second);
          ASSERT_TRUE(local.Upload(Context::Background(), dir_ + "/src/f", k).ok());
        }
        // Cases with stored_gzip supply the bytes of the stored object itself. They are written
        // over the stored file directly, since an upload would treat them as content to be stored.
        // The other cases were uploaded as plain content above.
        if (c.stored_gzip) WriteText(dir_ + "/local/" + key, c.object(content));
        // The manifest is taken from the folder of store_, which is why Store runs for the
        // streamed cases as well.
        ASSERT_TRUE(
            local.Upload(Context::Background(), dir_ + "/store/" + SnapshotManifestKey("s1"), SnapshotManifestKey("s1"))
                .ok());
        provider_ = &local;
      }
      RestoreResult r = Run(target_);
      EXPECT_EQ(r.status, "partial");
      EXPECT_EQ(r.failedFiles, std::vector<std::string>{"/data/sub/b.txt"});
      ASSERT_EQ(r.warnings.size(), 1u);
      EXPECT_TRUE(r.warnings[0].starts_with("content does not match the manifest: sha256 ")) << r.warnings[0];
      EXPECT_FALSE(fs::Exists(target_ + "/data/sub/b.txt"));
      EXPECT_EQ(ReadAll(target_ + "/data/a.txt"), "alpha");
      // A partial run keeps its state. The next case has the same ID and target and would
      // otherwise begin by resuming this one.
      EXPECT_TRUE(fs::RemoveAll(r.stagingDir).ok());
    }
  }
  // The local store ends with this test, so the fixture must not go on pointing to it.
  provider_ = nullptr;
}

TEST_F(RestoreTest, CancellationEndsWithAResultNotAnError) {
  Store("s1", kFiles);
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before the run begins, so not even the manifest is fetched and the download count
    // stays at 0.
    cancel();
    RestoreResult r = Run(ctx, target_);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error, "operation cancelled: context canceled");
    EXPECT_EQ(store_->downloads, 0);
  }
  {
    // Stopped while the second file downloads: the first stays in place, the
    // second never reaches its destination and its staging file is gone.
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::string b_key = SnapshotFileKey("s1", "path_0/f1");
    store_->after_download = [&, cancel = cancel](const std::string& key) {
      if (key == b_key) cancel();
    };
    RestoreResult r = Run(ctx, target_);
    // One file was already in place when the run stopped, which makes it partial; the case above
    // had none and is failed.
    EXPECT_EQ(r.status, "partial");
    EXPECT_EQ(r.error, "operation cancelled: context canceled");
    EXPECT_EQ(r.filesRestored, 1);
    EXPECT_TRUE(fs::Exists(target_ + "/data/a.txt"));
    EXPECT_FALSE(fs::Exists(target_ + "/data/sub/b.txt"));
    EXPECT_FALSE(fs::Exists(P::Join(r.stagingDir, SanitizeFileName(b_key))));
    EXPECT_TRUE(fs::Exists(P::Join(r.stagingDir, "resume-state.json")));
  }
}

// The state is written in batches; a run that ends early still leaves every
// file it put in place in the state, and a later run skips them.
TEST_F(RestoreTest, CancelledRestoreKeepsItsProgressInTheResumeState) {
  Store("s1", kFiles);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::string b_key = SnapshotFileKey("s1", "path_0/f1");
  store_->after_download = [&, cancel = cancel](const std::string& key) {
    if (key == b_key) cancel();
  };
  RestoreResult r = Run(ctx, target_);
  ASSERT_EQ(r.status, "partial");
  auto state = LoadResumeState(r.stagingDir);
  ASSERT_TRUE(state && *state);
  // One file is far from filling a batch of any size above one, so this entry shows that the state
  // is also written when the run ends early.
  EXPECT_EQ((*state)->completedFiles.size(), 1u);
  EXPECT_TRUE((*state)->completedFiles.contains(SnapshotFileKey("s1", "path_0/f0")));
  store_->after_download = nullptr;
  store_->downloads = 0;
  EXPECT_EQ(Run(target_).status, "completed");
  EXPECT_EQ(store_->downloads, 3);  // manifest, b and c
}

TEST_F(RestoreTest, SourcePathsThatClimbOutOfTheRootAreRefused) {
  // The target is the folder "out" in dir_. "/../../escape.txt" would therefore land beside dir_
  // itself, and "/../out-sibling/x" in a folder next to the target whose name begins with the
  // target's own.
  Store("s1", {{"/../../escape.txt", "evil"}, {"/data/a.txt", "alpha"}, {"/../out-sibling/x", "evil"}});
  RestoreResult r = Run(target_);
  EXPECT_EQ(r.status, "partial");
  EXPECT_EQ(r.filesRestored, 1);
  EXPECT_EQ(r.filesFailed, 2);
  // Refused paths count in filesFailed but are not listed in failedFiles; their warnings name them
  // instead.
  EXPECT_TRUE(r.failedFiles.empty());
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"path traversal blocked: /../../escape.txt",
                                                  "path traversal blocked: /../out-sibling/x"}));
  EXPECT_FALSE(fs::Exists(P::Dir(dir_) + "/escape.txt"));
  EXPECT_FALSE(fs::Exists(dir_ + "/out-sibling"));
  EXPECT_EQ(ReadAll(target_ + "/data/a.txt"), "alpha");

  Store("s1", {{"/../../escape.txt", "evil"}});
  // With its only file refused, the run puts nothing in place and is failed rather than partial.
  EXPECT_EQ(Run(target_).status, "failed");
}

TEST_F(RestoreTest, UnwritableDestinationFailsOnlyItsFiles) {
  Store("s1", kFiles);
  // A plain file takes the place of the folder "data", so neither a.txt nor sub/b.txt can get its
  // folder, while "database" is not affected.
  WriteText(target_ + "/data", "a file where a folder should be");
  RestoreResult r = Run(target_);
  EXPECT_EQ(r.status, "partial");
  EXPECT_EQ(r.failedFiles, (std::vector<std::string>{"/data/a.txt", "/data/sub/b.txt"}));
  EXPECT_EQ(ReadAll(target_ + "/database/c.txt"), "charlie");
  // The file in the way is kept: the restore does not delete it to make room for a folder.
  EXPECT_EQ(ReadAll(target_ + "/data"), "a file where a folder should be");
}

#ifndef _WIN32
// A destination on another file system that fills up during the copy: the
// file fails, the file already there keeps its content, and the rest goes on.
TEST_F(RestoreTest, FullDestinationLeavesTheExistingFileWhole) {
  struct stat tmp_st {
  }, shm_st{};
  // A rename cannot cross file systems, so with different devices the staged file has to be copied
  // to its destination. On a single device there might be no copy to interrupt.
  if (::stat(dir_.c_str(), &tmp_st) != 0 || ::stat("/dev/shm", &shm_st) != 0 || tmp_st.st_dev == shm_st.st_dev)
    GTEST_SKIP() << "needs /dev/shm on another file system";
  // This target lies outside the scratch folder, so TearDown does not reach it and the test
  // removes it at its end.
  std::string target = *fs::MkdirTemp("/dev/shm", "restore-full-*");
  // 256 KiB is four times the limit set below, so the copy breaks off after it has begun.
  std::string big(256 * 1024, 'b');
  Store("s1", {{"/big.bin", big}, {"/small.txt", "small"}});
  WriteText(target + "/big.bin", "old content");

  // Files may grow to 64 KiB once the big object is staged, as on a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  auto limit = [](rlim_t n) {
    rlimit rl{};
    ::getrlimit(RLIMIT_FSIZE, &rl);
    // Only the soft limit moves. An unprivileged process could not raise a lowered hard limit
    // again.
    rl.rlim_cur = n;
    ::setrlimit(RLIMIT_FSIZE, &rl);
  };
  store_->after_download = [&](const std::string& key) {
    // Set when the download of big.bin has ended, so staging it is not limited but the copy to the
    // target is. The next download lifts the limit again.
    limit(key == SnapshotFileKey("s1", "path_0/f0") ? 64 * 1024 : RLIM_INFINITY);
  };
  RestoreResult r = Run(target);
  // The limit holds for the whole process and would reach into later tests.
  limit(RLIM_INFINITY);

  EXPECT_EQ(r.status, "partial");
  EXPECT_EQ(r.failedFiles, std::vector<std::string>{"/big.bin"});
  EXPECT_EQ(ReadAll(target + "/big.bin"), "old content");
  EXPECT_EQ(ReadAll(target + "/small.txt"), "small");
  // Two entries are big.bin and small.txt; a third would be a leftover of the broken copy.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(target)) ++entries;
  EXPECT_EQ(entries, 2) << "no temporary file is left beside the destination";
  EXPECT_TRUE(fs::RemoveAll(target).ok());
}
#endif

TEST_F(RestoreTest, TruncatedGzipObjectFailsOnlyThatFile) {
  storage::LocalProvider local(dir_ + "/local");
  Snapshot snap;
  snap.id = "s1";
  for (size_t i = 0; i < kFiles.size(); ++i) {
    std::string src = dir_ + "/src/f" + std::to_string(i);
    // The padding is part of the recorded size as well: a.txt has 5 + 4096 = 4101 bytes.
    WriteText(src, kFiles[i].second + std::string(4096, 'x'));
    // No sha256 is set in these entries, so the failure expected below does not rest on a digest.
    SnapshotFile f{kFiles[i].first,
                   SnapshotFileKey("s1", "path_0/f" + std::to_string(i)),
                   static_cast<int64_t>(kFiles[i].second.size()) + 4096,
                   {}};
    ASSERT_TRUE(local.Upload(Context::Background(), src, f.backupPath).ok());
    snap.files.push_back(f);
  }
  WriteText(dir_ + "/src/manifest.json", EncodeSnapshotManifest(snap));
  ASSERT_TRUE(local.Upload(Context::Background(), dir_ + "/src/manifest.json", SnapshotManifestKey("s1")).ok());
  std::string stored = dir_ + "/local/" + snap.files[1].backupPath;
  // Cutting the stored object in half removes the end of the gzip stream, with the checksum and
  // length that close it.
  stdfs::resize_file(stored, stdfs::file_size(stored) / 2);

  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  provider_ = &local;
  RestoreResult r = Run(target_);
  // The sink writes into a local vector, so it is taken out before that vector goes away and
  // before later tests log anything.
  log::SetSink(nullptr);

  EXPECT_EQ(r.status, "partial");
  EXPECT_EQ(r.failedFiles, std::vector<std::string>{"/data/sub/b.txt"});
  EXPECT_EQ(ReadAll(target_ + "/data/a.txt"), "alpha" + std::string(4096, 'x'));
  EXPECT_EQ(ReadAll(target_ + "/database/c.txt"), "charlie" + std::string(4096, 'x'));
  EXPECT_FALSE(fs::Exists(target_ + "/data/sub/b.txt"));
  EXPECT_FALSE(fs::Exists(P::Join(r.stagingDir, SanitizeFileName(snap.files[1].backupPath))));
  // One line for the whole run: the two intact files log nothing, and the damaged one is logged
  // once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"failed to download file\" backupPath=" + snap.files[1].backupPath), std::string::npos)
      << lines[0];
}

TEST_F(RestoreTest, BadRequestsAndUnreadableManifests) {
  // Missing arguments give an error and no result at all, unlike the failures below, which give
  // both. The null progress callback is allowed in all of these calls.
  auto out = RestoreFromSnapshotContext(Context::Background(), nullptr, nullptr, "s1", target_, std::nullopt);
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.error.Message(), "backup provider is required");
  out = RestoreFromSnapshotContext(Context::Background(), store_.get(), nullptr, "", target_, std::nullopt);
  EXPECT_FALSE(out.result);
  EXPECT_EQ(out.error.Message(), "snapshot ID is required");

  // No manifest has been stored yet, so fetching it fails. The request itself was valid, hence a
  // result with the status "failed" beside the error.
  out = RestoreFromSnapshotContext(Context::Background(), store_.get(), nullptr, "s1", target_, std::nullopt);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->status, "failed");
  EXPECT_TRUE(out.error.Message().starts_with("download manifest: download manifest: open ")) << out.error.Message();

  // JSON that breaks off inside the list: the manifest can be fetched but not decoded.
  store_->Put(SnapshotManifestKey("s1"), "{\"files\": [");
  out = RestoreFromSnapshotContext(Context::Background(), store_.get(), nullptr, "s1", target_, std::nullopt);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->status, "failed");
  EXPECT_TRUE(out.error.Message().starts_with("download manifest: decode manifest: ")) << out.error.Message();
  EXPECT_FALSE(fs::Exists(target_));
  int temps = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir_ + "/tmp")) ++temps;
  EXPECT_EQ(temps, 0) << "the temporary manifest is removed";
}

TEST_F(RestoreTest, ResumeStateFile) {
  std::string staging = dir_ + "/staging";
  stdfs::create_directories(staging);
  auto none = LoadResumeState(staging);
  ASSERT_TRUE(none);
  // There are two levels to check: the outer value tells whether loading worked, the inner one
  // whether there was a state. A missing file is no error, just no state.
  EXPECT_FALSE(*none);

  ResumeState st{"s1", {{"snapshots/s1/files/path_0/a.gz", true}}, 5};
  ASSERT_TRUE(SaveResumeState(staging, st).ok());
  EXPECT_EQ(ReadAll(staging + "/resume-state.json"),
            R"({"snapshotId":"s1","completedFiles":{"snapshots/s1/files/path_0/a.gz":true},"bytesRestored":5})");
  auto loaded = LoadResumeState(staging);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->completedFiles, st.completedFiles);

  // Field names match without regard to case, a null map reads as an empty one, and the missing
  // bytesRestored does not make the load fail.
  WriteText(staging + "/resume-state.json", R"({"SNAPSHOTID":"s1","completedFiles":null})");
  loaded = LoadResumeState(staging);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->snapshotId, "s1");
  EXPECT_TRUE((*loaded)->completedFiles.empty());

  WriteText(staging + "/resume-state.json", "{not json");
  loaded = LoadResumeState(staging);
  // A damaged file is reported as an error, so a caller can tell it from a first run without a
  // state.
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Message().starts_with("decode resume state: "));
}

// A local store whose downloads run concurrently, with chosen objects failing
// and a hook that sees the number of each file's download as it starts (the
// manifest, read before them, is not counted).
class ConcurrentStore : public storage::LocalProvider {
 public:
  using LocalProvider::LocalProvider;
  Error DownloadTo(const Context& ctx, const std::string& key, const storage::ContentSink& sink) override {
    if (IsSnapshotManifestKey(key)) return LocalProvider::DownloadTo(ctx, key, sink);
    // The number is kept in a local variable, because other downloads may raise the counter before
    // the hook is called. Each number thus reaches the hook once.
    int n = ++downloads;
    if (on_download) on_download(n);
    if (failing.contains(key)) return Error::New("object unavailable");
    return LocalProvider::DownloadTo(ctx, key, sink);
  }
  int DownloadConcurrency() const override { return 4; }

  // The set and the hook are read by the download threads without a lock, so they may be changed
  // only while no restore is running. The counter is atomic because those threads raise it.
  std::set<std::string> failing;
  std::function<void(int)> on_download;
  std::atomic<int> downloads{0};
};

// Several hundred small files in nested folders and a few large ones, stored
// compressed with their digests, modes and times.
class ParallelRestoreTest : public RestoreTest {
 protected:
  struct Entry {
    std::string source, content;
    uint32_t mode;
  };

  // The base part comes first, since the local store lives in the scratch folder it makes.
  // Pointing provider_ at that store makes Run use it in place of store_.
  void SetUp() override {
    RestoreTest::SetUp();
    local_ = std::make_unique<ConcurrentStore>(dir_ + "/local");
    provider_ = local_.get();
    uint32_t seed = 7;
    // The fixed seed gives the same bytes in every run. Such noise hardly compresses, so the large
    // objects stay large in the store; the shift skips the low bits, which repeat soonest in this
    // kind of generator.
    auto noise = [&seed](size_t n) {
      std::string out(n, '\0');
      for (char& c : out) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
      return out;
    };
    const uint32_t modes[] = {0640, 0600, 0755, 0444};
    for (int i = 0; i < 300; ++i) {
      std::string dir = "/tree/d" + std::to_string(i % 7) + (i % 3 ? "/sub" + std::to_string(i % 5) : "");
      entries_.push_back(
          {dir + "/f" + std::to_string(i) + ".txt", std::string(i * 7 % 3000, 'a' + i % 26), modes[i % 4]});
    }
    // 5 << 18 is 1310720 bytes, and adding i makes the three sizes differ. These files have the
    // indexes 300 to 302.
    for (int i = 0; i < 3; ++i) entries_.push_back({"/big/b" + std::to_string(i), noise((5 << 18) + i), 0600});

    Snapshot snap;
    snap.id = "s1";
    for (size_t i = 0; i < entries_.size(); ++i) {
      std::string src = dir_ + "/src/" + std::to_string(i);
      WriteText(src, entries_[i].content);
      SnapshotFile f;
      f.sourcePath = entries_[i].source;
      f.backupPath = SnapshotFileKey("s1", "path_0/f" + std::to_string(i)) + ".gz";
      auto stored = local_->UploadDigest(Context::Background(), src, f.backupPath, storage::Placement::Replace);
      ASSERT_TRUE(stored) << stored.error().Message();
      // Size and digest come from the upload itself, so the manifest records what the store was
      // given.
      f.size = stored->size;
      f.sha256 = stored->sha256;
      // Every file gets a second of its own, so a time applied to the wrong file shows.
      f.modTime = Time::FromUnix(1700000000 + static_cast<int64_t>(i), 0);
      f.mode = FormatMode(entries_[i].mode);
      snap.files.push_back(f);
    }
    files_ = snap.files;
    WriteText(dir_ + "/src/manifest.json", EncodeSnapshotManifest(snap));
    ASSERT_TRUE(local_->Upload(Context::Background(), dir_ + "/src/manifest.json", SnapshotManifestKey("s1")).ok());
  }

  // The file at the destination of entry `i`, when it is whole and as backed up.
  bool Intact(size_t i) {
    std::string p = target_ + entries_[i].source;
    auto info = fs::Lstat(p);
    // The return value only tells whether the file is there. Wrong content, time or mode fails an
    // expectation instead, so callers can use the value to count files.
    if (!info) return false;
    EXPECT_EQ(ReadAll(p), entries_[i].content) << p;
    EXPECT_EQ(info->mod_time.unix_sec, files_[i].modTime.unix_sec) << p;
    // The mode is optional and is compared only where the system reports one.
    if (info->mode) {
      EXPECT_EQ(*info->mode, entries_[i].mode) << p;
    }
    return true;
  }

  // Progress after "starting" counts up, one report per file in place.
  void ExpectMonotonicProgress(int restored) {
    ASSERT_FALSE(progress_.empty());
    int64_t last = 0;
    for (size_t i = 1; i < progress_.size(); ++i) {
      // In "restoring 7/303 restored: ..." the number starts behind the first space, and stoll
      // stops at the slash, giving 7.
      int64_t cur = std::stoll(progress_[i].substr(progress_[i].find(' ') + 1));
      EXPECT_GT(cur, last) << progress_[i];
      last = cur;
    }
    // Entry 0 is the "starting" report and is not counted.
    EXPECT_EQ(static_cast<int>(progress_.size()) - 1, restored);
  }

  std::unique_ptr<ConcurrentStore> local_;
  std::vector<Entry> entries_;
  std::vector<SnapshotFile> files_;
};

TEST_F(ParallelRestoreTest, EveryFileComesBackWithItsBytesModeAndTime) {
  RestoreResult r = Run(target_);
  EXPECT_EQ(r.status, "completed") << json::Encode(r);
  EXPECT_EQ(r.filesRestored, static_cast<int>(entries_.size()));
  for (size_t i = 0; i < entries_.size(); ++i) EXPECT_TRUE(Intact(i)) << entries_[i].source;
  ExpectMonotonicProgress(r.filesRestored);
  // "restoring " has 10 characters, so the search starts at the count and finds the space behind
  // it, which leaves "restoring 303/303".
  EXPECT_EQ(progress_.back().substr(0, progress_.back().find(' ', 10)), "restoring 303/303");
  EXPECT_FALSE(fs::Exists(*RestoreStagingDir("s1", target_, std::nullopt)));
}

// Failures are listed in manifest order whatever order the workers finish in.
TEST_F(ParallelRestoreTest, FailedObjectsFailOnlyTheirFilesInManifestOrder) {
  // The first, second and last of these stand out of manifest order on purpose; index 301 is one
  // of the large files.
  local_->failing = {files_[250].backupPath, files_[3].backupPath, files_[301].backupPath};
  // A stored object that no longer matches its digest.
  WriteText(dir_ + "/src/other", "tampered");
  // Replaced by a regular upload, so the object can be read without trouble and only its content
  // differs from the manifest.
  ASSERT_TRUE(local_->Upload(Context::Background(), dir_ + "/src/other", files_[120].backupPath).ok());
  RestoreResult r = Run(target_);
  EXPECT_EQ(r.status, "partial");
  EXPECT_EQ(r.failedFiles, (std::vector<std::string>{entries_[3].source, entries_[120].source, entries_[250].source,
                                                     entries_[301].source}));
  // Only the object with the wrong content adds a warning; the three unavailable ones appear in
  // failedFiles alone.
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_TRUE(r.warnings[0].starts_with("content does not match the manifest")) << r.warnings[0];
  EXPECT_EQ(r.filesRestored, static_cast<int>(entries_.size()) - 4);
  for (size_t i : {3, 120, 250, 301}) EXPECT_FALSE(fs::Exists(target_ + entries_[i].source));
  // These are the neighbours of the failed files and both ends of the list, where a result
  // credited to the wrong index would show first.
  for (size_t i : {0, 4, 119, 121, 300, 302}) EXPECT_TRUE(Intact(i));
  ExpectMonotonicProgress(r.filesRestored);
}

// Stopped part-way: what is at the target is whole and is exactly what the
// resume state lists; the next run fetches only the rest and ends with the
// same tree as an uninterrupted one.
TEST_F(ParallelRestoreTest, CancelledThenResumedEndsWithTheSameTree) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  local_->on_download = [cancel = cancel](int n) {
    // The test for equality makes one download cancel the run. The hook runs before that download
    // reads any data, so the hundredth file cannot be in place.
    if (n == 100) cancel();
  };
  RestoreResult first = Run(ctx, target_);
  EXPECT_EQ(first.status, "partial");
  EXPECT_EQ(first.error, "operation cancelled: context canceled");
  auto state = LoadResumeState(first.stagingDir);
  ASSERT_TRUE(state && *state);
  int in_place = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    bool there = Intact(i);
    in_place += there;
    // Checked in both directions: a file in place but not listed would be fetched again, and a
    // listed file that is absent would be a false record.
    EXPECT_EQ(there, (*state)->completedFiles.contains(files_[i].backupPath)) << entries_[i].source;
  }
  EXPECT_GT(in_place, 0);
  EXPECT_LT(in_place, 100);
  EXPECT_EQ(first.filesRestored, in_place);
  ExpectMonotonicProgress(first.filesRestored);
  std::vector<std::string> staged;
  for (const auto& e : stdfs::directory_iterator(first.stagingDir)) staged.push_back(e.path().filename().string());
  // Downloads that were under way at the cancellation leave no staged files behind.
  EXPECT_EQ(staged, std::vector<std::string>{"resume-state.json"});

  local_->on_download = nullptr;
  local_->downloads = 0;
  RestoreResult second = Run(target_);
  EXPECT_EQ(second.status, "completed");
  EXPECT_EQ(second.filesRestored, static_cast<int>(entries_.size()));
  // The manifest is not counted by this store. With 60 files in place, for example, the second run
  // would fetch 303 - 60 = 243.
  EXPECT_EQ(local_->downloads, static_cast<int>(entries_.size()) - in_place);
  for (size_t i = 0; i < entries_.size(); ++i) EXPECT_TRUE(Intact(i)) << entries_[i].source;
}

TEST(OrderedParallel, ResultsComeInOrderAndStopLeavesTheRestUnstarted) {
  for (size_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    std::atomic<int> started{0};
    // The last argument, 8, is how far workers may run ahead of the results already taken.
    OrderedParallel<size_t> work(
        1000, threads,
        [&](size_t i) {
          ++started;
          return i * i;
        },
        8);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(work.Take(i), i * i);
    work.Stop();
    size_t more = 0;
    // Stop keeps workers from claiming further items, so Claimed is then the end of the range that
    // may have been started.
    for (size_t i = 10, end = work.Claimed(); i < end; ++i) {
      // Ten results were taken and the lead is 8, so the highest index a worker can have claimed
      // is 17.
      EXPECT_LT(i, 18u) << "workers stay within their lead";
      if (auto v = work.TakeIfDone(i)) {
        EXPECT_EQ(*v, i * i);
        ++more;
      }
    }
    // Every started item is accounted for, either among the ten taken or among those found done
    // after the stop. An item started later, or a lost result, would break the sum.
    EXPECT_EQ(static_cast<size_t>(started), 10 + more);
  }
}

}  // namespace
}  // namespace kb::backup
