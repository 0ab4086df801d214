// The fixed folders restores and test restores use in the shared temporary
// directory: another account cannot redirect them by planting a link or a
// folder of its own under those names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "backup/restore.h"
#include "backup/restore_paths.h"
#include "backup/snapshot.h"
#include "backup/verify.h"
#include "core/os/fs.h"
#include "tests/fakes/dir_provider.h"

namespace kb::backup {
namespace {

namespace stdfs = std::filesystem;

class TempDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *fs::MkdirTemp("", "temp-dirs-*");
    tmp_ = dir_ + "/tmp";
    elsewhere_ = dir_ + "/elsewhere";
    stdfs::create_directories(tmp_);
    stdfs::create_directories(elsewhere_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    store_ = std::make_unique<fakes::DirProvider>(dir_ + "/store");
    Snapshot snap;
    snap.id = "s1";
    SnapshotFile f{"/data/a.txt", SnapshotFileKey("s1", "path_0/a.txt"), 5, {}};
    store_->Put(f.backupPath, "alpha");
    snap.files.push_back(f);
    store_->Put(SnapshotManifestKey("s1"), EncodeSnapshotManifest(snap));
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    static_cast<void>(fs::RemoveAll(dir_));  // best effort: the test's scratch folder
  }
  bool ElsewhereEmpty() { return stdfs::is_empty(elsewhere_); }
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::string dir_, tmp_, elsewhere_;
  std::unique_ptr<fakes::DirProvider> store_;
};

TEST_F(TempDirsTest, PlantedLinksAndForeignFoldersAreRefused) {
  struct Case {
    std::string name;    // planted in the temporary directory
    bool link;           // a link to `elsewhere`, or a folder owned by another user
    std::string target;  // the restore's target ("" for the default root)
    std::string want;    // the restore's error
  };
  const Case cases[] = {
      {"kavrin-restore", true, "",
       "create restore root: unsafe directory " + tmp_ + "/kavrin-restore: it is a symbolic link"},
      {"kavrin-restore-staging", true, dir_ + "/out",
       "create staging dir: unsafe directory " + tmp_ + "/kavrin-restore-staging: it is a symbolic link"},
      {"kavrin-restore-staging", false, dir_ + "/out",
       "create staging dir: unsafe directory " + tmp_ + "/kavrin-restore-staging: it is owned by user 65534"},
      {"kavrin-restore", false, "",
       "create restore root: unsafe directory " + tmp_ + "/kavrin-restore: it is owned by user 65534"},
  };
  for (const auto& c : cases) {
    std::string planted = tmp_ + "/" + c.name;
    if (c.link) {
      stdfs::create_directory_symlink(elsewhere_, planted);
    } else {
      stdfs::create_directory(planted);
      ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);  // the tests run as root
    }
    auto out = RestoreFromSnapshotContext(Context::Background(), store_.get(), nullptr, "s1", c.target, std::nullopt);
    EXPECT_EQ(out.error.Message(), c.want) << c.name;
    EXPECT_TRUE(ElsewhereEmpty()) << c.name;
    EXPECT_FALSE(fs::Exists(dir_ + "/out/data/a.txt")) << c.name;
    stdfs::remove_all(tmp_);
    stdfs::create_directory(tmp_);
  }

  // The test restore's root the same way.
  stdfs::create_directory_symlink(elsewhere_, tmp_ + "/kavrin-restore-test");
  auto tr = TestRestore(Context::Background(), *store_, "s1");
  EXPECT_EQ(tr.status, "failed");
  EXPECT_EQ(tr.error,
            "failed to create restore dir: unsafe directory " + tmp_ + "/kavrin-restore-test: it is a symbolic link");
  EXPECT_TRUE(ElsewhereEmpty());
}

TEST_F(TempDirsTest, FoldersAreMadeForThisAccountAlone) {
  ::umask(022);
  // A staging folder of ours left open to others by an older run is closed again.
  stdfs::create_directory(tmp_ + "/kavrin-restore-staging");
  ::chmod((tmp_ + "/kavrin-restore-staging").c_str(), 0777);
  auto failed_store = std::make_unique<fakes::DirProvider>(dir_ + "/empty-store");
  Snapshot snap;
  snap.id = "s1";
  snap.files.push_back(SnapshotFile{"/data/a.txt", "missing-key", 5, {}});
  snap.files.push_back(SnapshotFile{"/data/b.txt", "present-key", 1, {}});
  failed_store->Put("present-key", "b");
  failed_store->Put(SnapshotManifestKey("s1"), EncodeSnapshotManifest(snap));
  // A partly failed restore keeps the staging folder for its resume state, so its levels can be looked at.
  auto out = RestoreFromSnapshotContext(Context::Background(), failed_store.get(), nullptr, "s1", "", std::nullopt);
  ASSERT_TRUE(out.error.ok()) << out.error.Message();
  ASSERT_EQ(out.result->status, "partial");
  std::string staging = out.result->stagingDir;
  ASSERT_FALSE(staging.empty());
  for (std::string p = staging; p != tmp_; p = stdfs::path(p).parent_path().string()) EXPECT_EQ(Mode(p), 0700u) << p;
  EXPECT_EQ(Mode(tmp_ + "/kavrin-restore"), 0700u);

  auto tr = TestRestore(Context::Background(), *store_, "s1");
  EXPECT_EQ(tr.status, "passed") << tr.error;
  EXPECT_EQ(Mode(tmp_ + "/kavrin-restore-test"), 0700u);
  // And a restore through our own folders still works.
  auto ok = RestoreFromSnapshotContext(Context::Background(), store_.get(), nullptr, "s1", "", std::nullopt);
  ASSERT_TRUE(ok.error.ok()) << ok.error.Message();
  EXPECT_EQ(ok.result->status, "completed");
  EXPECT_EQ(*fs::ReadFile(tmp_ + "/kavrin-restore/data/a.txt"), "alpha");
}

}  // namespace
}  // namespace kb::backup
