/*
 * Checks the metadata handling at three levels: the text forms of modes and attributes, their
 * place in the manifest JSON, and a real tree taken through backup and restore. The text and
 * manifest tests touch no files. The round trip works in a scratch folder holding the source tree,
 * the store and the restore target side by side, and chooses between mode and attribute checks by
 * asking fs::KeepsModes().
 */
#include "backup/file_meta.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup/create.h"
#include "backup/restore.h"
#include "backup/restore_paths.h"
#include "core/path.h"
#include "storage/local.h"

namespace kb::backup {
namespace {

namespace stdfs = std::filesystem;
using P = path::Native;

TEST(FileMetaText, ModesAndAttributesBothWays) {
  // The last row has a bit above 07777: FormatMode drops it, so 017777 becomes "7777" and parsing
  // gives 07777, hence the mask in the comparison below.
  struct ModeCase {
    uint32_t bits;
    std::string text;
  } modes[] = {{0600, "0600"}, {0640, "0640"}, {0755, "0755"}, {04755, "4755"}, {0, "0000"}, {017777, "7777"}};
  for (const auto& c : modes) {
    EXPECT_EQ(FormatMode(c.bits), c.text);
    EXPECT_EQ(ParseMode(c.text), c.bits & 07777) << c.text;
  }
  // One row for each way to fail: no text, a letter, the digit 8, five digits, a sign, and a
  // leading space, which ParseMode does not trim.
  for (std::string bad : {"", "0o644", "0648", "12345", "-644", " 644"}) EXPECT_FALSE(ParseMode(bad)) << bad;
  // Fewer than four digits are accepted and read as if padded with zeros.
  EXPECT_EQ(ParseMode("644"), 0644u);

  struct AttrCase {
    uint32_t bits;
    std::string text;
  } attrs[] = {
      {0, "normal"},
      {fs::kAttrReadOnly, "readonly"},
      {fs::kAttrHidden | fs::kAttrReadOnly, "readonly,hidden"},
      {fs::kAttrArchive | fs::kAttrSystem | fs::kAttrHidden | fs::kAttrReadOnly, "readonly,hidden,system,archive"}};
  for (const auto& c : attrs) {
    EXPECT_EQ(FormatAttributes(c.bits), c.text);
    EXPECT_EQ(ParseAttributes(c.text), c.bits) << c.text;
  }
  // Names a later version may add are skipped; nothing known at all is unreadable.
  EXPECT_EQ(ParseAttributes("Hidden, compressed"), fs::kAttrHidden);
  // Neither text names a known attribute, so the result is nullopt and not 0, which would mean
  // "normal".
  EXPECT_FALSE(ParseAttributes("compressed"));
  EXPECT_FALSE(ParseAttributes(""));
}

// Masking with 0777 removes the leading digit's bits: 02750 becomes 0750. Missing and unreadable
// modes both give nullopt here; it is the restore step that tells them apart and warns about the
// second.
TEST(FileMetaText, RestoredModeNeverCarriesSetIdOrSticky) {
  struct Case {
    std::string recorded;
    std::optional<uint32_t> restored;
  } cases[] = {{"0640", 0640}, {"4755", 0755}, {"2750", 0750}, {"1777", 0777}, {"", std::nullopt}, {"x", std::nullopt}};
  for (const auto& c : cases) {
    SnapshotFile f;
    f.mode = c.recorded;
    EXPECT_EQ(RestoredMode(f), c.restored) << c.recorded;
  }
}

TEST(FileMetaManifest, NewKeysAreAdditive) {
  Snapshot s;
  s.id = "s1";
  // One entry carries only a mode and the other only attributes, so each can show that the other
  // key is left out.
  s.files.resize(2);
  s.files[0].sourcePath = "/a";
  s.files[0].mode = "0640";
  s.files[1].sourcePath = "C:\\b";
  s.files[1].attributes = "readonly,hidden";
  std::string text = EncodeSnapshotManifest(s);
  // The closing brace directly after the mode proves that no empty "attributes" key was written.
  EXPECT_NE(text.find(R"("sourcePath":"/a","backupPath":"","size":0,"modTime":"0001-01-01T00:00:00Z","mode":"0640"})"),
            std::string::npos)
      << text;
  // Here "attributes" follows "modTime" directly, so no empty "mode" key stands between them.
  EXPECT_NE(text.find(R"("modTime":"0001-01-01T00:00:00Z","attributes":"readonly,hidden"})"), std::string::npos)
      << text;
  auto back = DecodeSnapshotManifest(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  // A manifest from before the keys reads as before.
  auto old = DecodeSnapshotManifest(
      R"({"id":"s0","timestamp":"2025-03-14T09:30:05Z","files":[{"sourcePath":"/x","backupPath":"k","size":1,)"
      R"("modTime":"2025-03-14T09:20:00.5Z"}],"size":1})");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->files[0].mode, "");
  EXPECT_EQ(old->files[0].attributes, "");
  // The search cannot hit "modTime" by accident, since that name does not contain "mode". Decoding
  // and encoding an older manifest must not introduce the key.
  EXPECT_EQ(EncodeSnapshotManifest(*old).find("mode"), std::string::npos);
}

// A tree backed up and restored through the engine on this platform: content,
// modification times to the file system's precision, and the mode (POSIX) or
// attributes (Windows) come back; a second restore over the first one works
// even where the first left read-only files.
class FileMetaRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *fs::MkdirTemp("", "file-meta-test-*"); }
  void TearDown() override {
    // Attributes are cleared first because Windows refuses to delete a read-only file, which would
    // leave the scratch folder behind.
    for (const auto& e : stdfs::recursive_directory_iterator(fs::FsPath(dir_)))
      if (e.is_regular_file()) {
        EXPECT_TRUE(fs::SetAttributes(fs::FromFsPath(e.path()), 0).ok());
      }
    static_cast<void>(fs::RemoveAll(dir_));  // best effort: the test's scratch folder
  }

  // Creates missing parent folders and returns the full path. The temporary stream closes at the
  // end of its statement, so a time set by the caller afterwards is not overwritten by a late
  // flush.
  std::string Write(const std::string& rel, const std::string& data) {
    std::string p = P::Join(dir_, P::Join("src", rel));
    stdfs::create_directories(fs::FsPath(P::Dir(p)));
    std::ofstream(fs::FsPath(p), std::ios::binary) << data;
    return p;
  }

  std::string dir_;
};

TEST_F(FileMetaRoundTrip, TimesModesAndAttributesComeBack) {
  // The wanted mode differs from the one set only for "setuid", where 04755 has to come back as
  // 0755.
  struct Case {
    std::string name;
    Time time;
    uint32_t mode;        // POSIX
    uint32_t attributes;  // Windows
    uint32_t want_mode;
  } cases[] = {
      {"old.txt", Time::FromUnix(315532800), 0600, fs::kAttrReadOnly, 0600},  // 1980
      {"subsecond.txt", Time::FromUnix(1700000000, 123456789), 0640, fs::kAttrHidden, 0640},
      {"tool", Time::FromUnix(1600000000, 500000000), 0755, fs::kAttrReadOnly | fs::kAttrHidden, 0755},
      {"setuid", Time::FromUnix(1650000000, 1), 04755, 0, 0755},
  };
  for (const auto& c : cases) {
    std::string p = Write(c.name, "content of " + c.name);
    // The attributes go last, since a file already made read-only may refuse a new time.
    ASSERT_TRUE(fs::SetModTime(p, c.time).ok());
    ASSERT_TRUE(fs::SetMode(p, c.mode).ok());
    ASSERT_TRUE(fs::SetAttributes(p, c.attributes).ok());
  }
  auto [files, walk_err] = CollectBackupFilesFromPaths(Context::Background(), {P::Join(dir_, "src")}, Time());
  ASSERT_TRUE(walk_err.ok()) << walk_err.Message();
  // The store lies beside "src", not inside it, so the backup cannot pick up its own objects.
  storage::LocalProvider store(P::Join(dir_, "store"));
  auto [snap, err] = CreateSnapshotContext(Context::Background(), &store, files);
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_TRUE(snap);

  const std::string target = P::Join(dir_, "out");
  // The second round restores over the output of the first, so replacing existing files is covered
  // too.
  for (int round = 0; round < 2; ++round) {
    auto out = RestoreFromSnapshotContext(Context::Background(), &store, nullptr, snap->id, target, std::nullopt);
    ASSERT_TRUE(out.error.ok()) << out.error.Message();
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->status, "completed") << round;
    // Dropping the set-user-id bit is intended and not a failure, so even "setuid" must produce no
    // warning.
    EXPECT_EQ(out.result->warnings, std::vector<std::string>{}) << round;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string src = P::Join(dir_, P::Join("src", c.name));
      std::string got = DestinationUnder<P>(target, src);
      auto want_info = fs::Lstat(src), got_info = fs::Lstat(got);
      ASSERT_TRUE(want_info && got_info);
      // A file that cannot be read yields "?", which matches no expected content, so the check
      // fails instead of dereferencing an error.
      EXPECT_EQ(fs::ReadFile(got).value_or("?"), "content of " + c.name);
      EXPECT_EQ(got_info->mod_time, want_info->mod_time);
      // The platform's precision: nanoseconds on Linux, 100 ns ticks on Windows.
      int32_t precision = fs::KeepsModes() ? 1 : 100;
      EXPECT_EQ(got_info->mod_time.unix_sec, c.time.unix_sec);
      // Integer division cuts the expected value to the platform's step: with 100, 123456789
      // becomes 123456700 and 1 becomes 0.
      EXPECT_EQ(got_info->mod_time.nsec, c.time.nsec / precision * precision);
      if (fs::KeepsModes()) {
        EXPECT_EQ(got_info->mode, c.want_mode);
      } else {
        // As the source has them (Wine reports every file as archived).
        EXPECT_EQ(got_info->attributes, want_info->attributes);
        EXPECT_EQ(got_info->attributes.value_or(99) & ~fs::kAttrArchive, c.attributes);
      }
    }
  }
}

}  // namespace
}  // namespace kb::backup
