/*
 * Runs the collector over real files in a scratch folder and checks which files come back, under
 * which snapshot paths and with which errors. The fixture makes a new folder for each test and
 * removes it afterwards; its helpers build platform paths, write small files and reduce a result
 * to its snapshot paths. The volume helpers are tested on strings alone with the Windows rules
 * passed in, so that test needs no Windows volumes.
 */
#include "backup/collect.h"

#include <gtest/gtest.h>

#include "backup/file_meta.h"
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>

#include "backup/errors.h"
#include "core/os/fs.h"
#include "core/path.h"

namespace kb::backup {
namespace {

namespace stdfs = std::filesystem;

std::string WinVolume(std::string_view p) { return path::Windows::VolumeName(p); }

TEST(ShadowPaths, VolumesAndRewriteWithWindowsRules) {
  std::vector<std::string> paths = {"C:\\data", "D:\\x", "C:\\y", "", "\\\\srv\\share\\dir", "relative"};
  // "C:" appears twice in the input and comes out once; the empty and the relative path have no
  // volume and add nothing.
  EXPECT_EQ(ExtractVolumes(paths, WinVolume), (std::vector<std::string>{"C:", "D:", "\\\\srv\\share"}));
  std::map<std::string, std::string> shadows = {{"C:", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1"},
                                                {"\\\\srv\\share", "\\\\?\\S2"}};
  // "E:" has no shadow and passes unchanged, and the empty path keeps its place, so both lists
  // stay equally long.
  EXPECT_EQ(RewritePathsForVSS({"C:\\data\\a", "E:\\z", "\\\\srv\\share\\d", ""}, shadows, WinVolume),
            (std::vector<std::string>{"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\data\\a", "E:\\z",
                                      "\\\\?\\S2\\d", ""}));
}

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = *fs::MkdirTemp("", "collect-test-*"); }
  void TearDown() override { static_cast<void>(fs::RemoveAll(root_)); }  // best effort: the test's scratch folder
  // `rel` uses "/"; the result is in the platform's form, as the collector reports paths.
  std::string At(const std::string& rel) const { return path::Native::Join(root_, path::Native::FromSlash(rel)); }
  // The stream is a temporary that closes at the end of its statement, so the content is written
  // before the path is returned. The default content is one byte, which the size check in the path
  // group test counts on.
  std::string Write(const std::string& rel, const std::string& content = "x") {
    std::string p = At(rel);
    stdfs::create_directories(stdfs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::vector<std::string> SnapPaths(const std::vector<BackupFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.snapshotPath);
    return out;
  }
  std::string root_;
};

TEST_F(CollectTest, PathGroupsErrorsAndSpecialFiles) {
  std::string single = Write("single.txt");
  Write("dir/b.txt");
  Write("dir/sub/c.txt");
  Write("dir/a b/d.txt");
#ifndef _WIN32  // links and FIFOs are neither followed nor collected
  // The expected list below names none of these three, so it is the same on every platform.
  stdfs::create_symlink(At("dir/b.txt"), At("dir/link.txt"));
  stdfs::create_directory_symlink(At("dir/sub"), At("dir/linkdir"));
  ASSERT_EQ(::mkfifo(At("dir/fifo").c_str(), 0600), 0);
#endif

  // Index 1 is empty and index 3 does not exist: both give errors, while the directory at index 2
  // keeps the prefix path_2.
  std::vector<std::string> paths = {single, "", At("dir"), At("missing")};
  auto [files, err] = CollectBackupFilesFromPaths(Context::Background(), paths, Time());
  EXPECT_EQ(SnapPaths(files),
            (std::vector<std::string>{"path_0/single.txt", "path_2/a b/d.txt", "path_2/b.txt", "path_2/sub/c.txt"}));
  EXPECT_EQ(files[0].sourcePath, single);
  EXPECT_EQ(files[0].ReadPath(), single);
  EXPECT_EQ(files[3].size, 1);
  ASSERT_FALSE(err.ok());
  // Errors come in path order, one to a line. Only the start is compared, because the system's own
  // text follows the last colon.
  EXPECT_TRUE(
      err.Message().starts_with("backup path at index 1 is empty\nfailed to stat backup path " + At("missing") + ": "))
      << err.Message();
}

TEST_F(CollectTest, OnlyFilesModifiedAfterSince) {
  std::string same = Write("d/same.txt"), newer = Write("d/newer.txt"), older = Write("d/older.txt");
  auto since = stdfs::last_write_time(same);
  // The times are set explicitly, one second to either side, so the outcome does not hang on how
  // fast the files were written.
  stdfs::last_write_time(newer, since + std::chrono::seconds(1));
  stdfs::last_write_time(older, since - std::chrono::seconds(1));
  // Read the same way the walk reads it, so that same.txt compares as exactly equal and is left
  // out.
  Time since_t = fs::Lstat(same)->mod_time;
  auto [files, err] = CollectBackupFilesFromPaths(Context::Background(), {At("d")}, since_t);
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(SnapPaths(files), (std::vector<std::string>{"path_0/newer.txt"}));
  EXPECT_TRUE(ShouldIncludeFile(since_t, Time()));
  EXPECT_FALSE(ShouldIncludeFile(since_t, since_t));
}

// A held file comes again when its mode or attributes alone changed (the time
// stays); an entry of an older manifest, which records neither, does not.
TEST_F(CollectTest, HeldFilesComeAgainWhenModeOrAttributesChanged) {
  std::string p = Write("d/a.txt");
  auto info = fs::Lstat(p);
  ASSERT_TRUE(info);
  SnapshotFile recorded;
  RecordFileMeta(*info, recorded);
  // The cases are an entry that matches, one that records neither field, and one that differs.
  // Where the platform records no mode or no attributes, that field stays empty in the last case
  // and the other has to make the difference.
  struct Case {
    std::string mode, attributes;
    bool taken;
  } cases[] = {
      {recorded.mode, recorded.attributes, false},
      {"", "", false},
      {recorded.mode.empty() ? "" : "0777", recorded.attributes.empty() ? "" : "readonly,system", true},
  };
  for (const auto& c : cases) {
    HeldFiles held;
    // No change time is set here, and size and time match the file, so only mode and attributes
    // can decide.
    held.Add(SnapshotFile{.sourcePath = p,
                          .backupPath = "k",
                          .size = info->size,
                          .modTime = info->mod_time,
                          .mode = c.mode,
                          .attributes = c.attributes});
    held.Seal();
    CollectOptions opts;
    opts.held = &held;
    // `since` is the file's own time, which would leave it out; that the last case still takes it
    // shows that the held list decides alone.
    auto [files, err] = CollectBackupFilesFromPaths(Context::Background(), {At("d")}, info->mod_time, opts);
    EXPECT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(files.size(), c.taken ? 1u : 0u) << c.mode << " " << c.attributes;
  }
}

TEST_F(CollectTest, CancelledContextStops) {
  Write("d/a.txt");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the check ahead of the first path ends the run and no directory
  // is read.
  cancel();
  auto [files, err] = CollectBackupFilesFromPaths(ctx, {At("d")}, Time());
  EXPECT_TRUE(Is(err, ErrBackupStopped()));
  EXPECT_TRUE(files.empty());
}

TEST_F(CollectTest, ShadowFilesRecordTheirLivePaths) {
  Write("shadow/data/a.txt");
  std::string single = Write("shadow/one.txt");
  // These live paths are never created: they are only recorded, and a walk that tried to read them
  // would report errors. One is a directory, whose path grows with each entry, and the other a
  // single file, whose path is used whole.
  std::vector<std::string> live = {At("live/data"), At("live/one.txt")};
  auto [files, err] = CollectBackupFilesFromPaths(Context::Background(), {At("shadow/data"), single}, Time(),
                                                  CollectOptions{.livePaths = &live});
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].sourcePath, At("live/data/a.txt"));
  EXPECT_EQ(files[0].ReadPath(), At("shadow/data/a.txt"));
  EXPECT_EQ(files[1].sourcePath, At("live/one.txt"));
  EXPECT_EQ(files[1].ReadPath(), single);
}

}  // namespace
}  // namespace kb::backup
