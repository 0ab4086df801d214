/*
 * Runs the integrity check and the test restore over the same stored snapshot and compares their
 * status, counts and failed storage keys with what the stored objects call for. The snapshot tests
 * put objects and a manifest for "s1" into a provider, damage or remove some of them, then call
 * both checks. The fixture points TMPDIR into a scratch folder, so the restore directory lands
 * there and anything left behind can be listed. The last test calls CleanupRestoreDir directly,
 * with paths inside and around the restore root.
 */
#include "backup/verify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backup/restore_paths.h"
#include "backup/snapshot.h"
#include "core/crypto/crypto.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "core/path.h"
#include "storage/local.h"
#include "tests/fakes/dir_provider.h"
#include "tests/fakes/tampered_objects.h"

namespace kb::backup {
namespace {

namespace stdfs = std::filesystem;

class VerifyTest : public ::testing::Test {
 protected:
  // The order matters: TMPDIR has to name a folder inside dir_, and that folder has to exist
  // before a test restore makes its own directory below it. The object store sits beside tmp, not
  // in it, so stored objects do not show up as leftovers.
  void SetUp() override {
    dir_ = *fs::MkdirTemp("", "verify-test-*");
    ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
    stdfs::create_directories(dir_ + "/tmp");
    store_ = std::make_unique<fakes::DirProvider>(dir_ + "/store");
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    // TMPDIR is unset before this removal, so the process is not left with a temporary directory
    // that no longer exists.
    static_cast<void>(fs::RemoveAll(dir_));  // best effort: the test's scratch folder
  }

  // Stores snapshot "s1" and returns the storage keys of its files.
  std::vector<std::string> Store(const std::vector<std::pair<std::string, std::string>>& files) {
    // The entries built here get a size but no digest, so a wrong size is the one content mismatch
    // that verification could find in them.
    Snapshot snap;
    snap.id = "s1";
    std::vector<std::string> keys;
    // Keys are numbered by position, not derived from the source path: the first file becomes
    // path_0/f0 whatever it is called. A climbing source path therefore still gets an ordinary
    // storage key, and a test can pick an object by its index in the returned list.
    for (size_t i = 0; i < files.size(); ++i) {
      SnapshotFile f{files[i].first,
                     SnapshotFileKey("s1", "path_0/f" + std::to_string(i)),
                     static_cast<int64_t>(files[i].second.size()),
                     {}};
      store_->Put(f.backupPath, files[i].second);
      snap.files.push_back(f);
      keys.push_back(f.backupPath);
    }
    // The manifest is written last, from the finished list, so it names every object put above.
    store_->Put(SnapshotManifestKey("s1"), EncodeSnapshotManifest(snap));
    return keys;
  }

  // Only the test-restore root may remain in the temporary directory.
  std::vector<std::string> TempLeftovers() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_ + "/tmp"))
      if (e.path().filename() != "kavrin-restore-test") out.push_back(e.path().filename().string());
    return out;
  }

  // Root of everything a test writes: tmp for the restore directory, store for the fake provider,
  // and in some tests local and src.
  std::string dir_;
  std::unique_ptr<fakes::DirProvider> store_;
};

// The contents are 5, 6 and 7 bytes long, which gives the total of 18 that the passing test
// expects from both checks.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"/data/a.txt", "alpha"}, {"/data/b.txt", "bravo!"}, {"/data/c.txt", "charlie"}};

// An undamaged snapshot must give the same counts and bytes in both checks. The restore path is
// still reported after the directory is gone, so the test can use it to see that the removal
// really happened.
TEST_F(VerifyTest, BothChecksPassAndLeaveNothingBehind) {
  Store(kFiles);
  VerifyResult v = VerifyIntegrity(Context::Background(), *store_, "s1");
  EXPECT_EQ(v.status, "passed");
  EXPECT_EQ(v.filesVerified, 3);
  EXPECT_EQ(v.sizeBytes, 18);
  EXPECT_TRUE(v.failedFiles.empty());

  TestRestoreResult t = TestRestore(Context::Background(), *store_, "s1");
  EXPECT_EQ(t.status, "passed");
  EXPECT_EQ(t.filesVerified, 3);
  EXPECT_EQ(t.sizeBytes, 18);
  EXPECT_EQ(t.restorePath, path::Native::FromSlash(dir_ + "/tmp/kavrin-restore-test/s1"));
  EXPECT_TRUE(t.cleanedUp);
  EXPECT_FALSE(fs::Exists(t.restorePath));
  EXPECT_EQ(TempLeftovers(), std::vector<std::string>{});
}

// Two different faults, a deleted object and a download that reports an error, must each cost just
// their own file. With one good file out of three the status is "partial".
TEST_F(VerifyTest, MissingOrBadObjectsMakeThemPartial) {
  auto keys = Store(kFiles);
  EXPECT_TRUE(store_->Delete(Context::Background(), keys[1]).ok());
  store_->failing[keys[2]] = "gzip: invalid header";
  VerifyResult v = VerifyIntegrity(Context::Background(), *store_, "s1");
  EXPECT_EQ(v.status, "partial");
  EXPECT_EQ(v.filesVerified, 1);
  EXPECT_EQ(v.filesFailed, 2);
  // The failed keys come in manifest order, whichever download finished first.
  EXPECT_EQ(v.failedFiles, (std::vector<std::string>{keys[1], keys[2]}));

  TestRestoreResult t = TestRestore(Context::Background(), *store_, "s1");
  EXPECT_EQ(t.status, "partial");
  EXPECT_EQ(t.filesVerified, 1);
  EXPECT_EQ(t.failedFiles, (std::vector<std::string>{keys[1], keys[2]}));
  EXPECT_TRUE(t.cleanedUp);

  // With the last good object gone nothing is verified and three files fail, which turns "partial"
  // into "failed". The restore directory must be removed in that case too.
  EXPECT_TRUE(store_->Delete(Context::Background(), keys[0]).ok());
  EXPECT_EQ(VerifyIntegrity(Context::Background(), *store_, "s1").status, "failed");
  EXPECT_EQ(TestRestore(Context::Background(), *store_, "s1").status, "failed");
  EXPECT_EQ(TempLeftovers(), std::vector<std::string>{});
}

// Covers failures of the snapshot as a whole, where no file is ever checked and the reason is in
// the result's error. A files list that is empty and one that is absent must give the same text.
TEST_F(VerifyTest, SnapshotLevelFailures) {
  struct Case {
    const char* manifest;  // nullptr: no manifest stored
    const char* error_prefix;
  } cases[] = {
      {nullptr, "manifest not found: "},
      {"[1,2", "invalid manifest JSON: "},
      {R"({"id":"s1","files":[]})", "no files in snapshot"},
      {R"({"id":"s1"})", "no files in snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest ? c.manifest : "missing");
    // Clears the manifest of the previous case. In the first case none is stored yet, so this also
    // expects that deleting a missing key succeeds.
    EXPECT_TRUE(store_->Delete(Context::Background(), SnapshotManifestKey("s1")).ok());
    if (c.manifest) store_->Put(SnapshotManifestKey("s1"), c.manifest);
    VerifyResult v = VerifyIntegrity(Context::Background(), *store_, "s1");
    EXPECT_EQ(v.status, "failed");
    // Only the start is compared, because the first two texts go on with details from the provider
    // or the JSON parser.
    EXPECT_TRUE(v.error.starts_with(c.error_prefix)) << v.error;
    TestRestoreResult t = TestRestore(Context::Background(), *store_, "s1");
    EXPECT_EQ(t.status, "failed");
    EXPECT_TRUE(t.error.starts_with(c.error_prefix)) << t.error;
    // Only an empty snapshot gets as far as making (and removing) the directory.
    EXPECT_EQ(t.restorePath.empty(), c.error_prefix[0] != 'n');
    // The two go together here: a manifest failure returns before any directory is made, while the
    // empty snapshot makes one and removes it.
    EXPECT_EQ(t.cleanedUp, !t.restorePath.empty());
    EXPECT_EQ(TempLeftovers(), std::vector<std::string>{});
  }
}

// A source path that climbs out of the restore directory fails its own file and leaves the other
// one to be restored, hence "partial".
TEST_F(VerifyTest, TestRestoreRefusesClimbingSourcePaths) {
  auto keys = Store({{"/../../../escape.txt", "evil"}, {"/data/a.txt", "alpha"}});
  TestRestoreResult t = TestRestore(Context::Background(), *store_, "s1");
  EXPECT_EQ(t.status, "partial");
  EXPECT_EQ(t.failedFiles, std::vector<std::string>{keys[0]});
  EXPECT_FALSE(fs::Exists(dir_ + "/escape.txt"));
  EXPECT_FALSE(fs::Exists(dir_ + "/tmp/escape.txt"));
  // The two downloads are the manifest and a.txt.
  EXPECT_EQ(store_->downloads, 2) << "the refused file is never downloaded";
}

// Checks over local storage read the objects on several threads and stream
// them through the digest: each kind of damage fails its own file, in
// manifest order, and nothing is left in the temporary directory.
TEST_F(VerifyTest, LocalObjectsAreCheckedByDigestOrBySize) {
  storage::LocalProvider local(dir_ + "/local");
  Snapshot snap;
  snap.id = "s1";
  for (int i = 0; i < 40; ++i) {
    std::string src = dir_ + "/src/f" + std::to_string(i);
    stdfs::create_directories(dir_ + "/src");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the upload reads it. Sizes differ per file: number 0 has 1000 bytes and number 7 has
    // 1000 + 7 * 37 = 1259.
    std::ofstream(src, std::ios::binary) << std::string(1000 + i * 37, static_cast<char>('a' + i % 26));
    SnapshotFile f;
    f.sourcePath = "/data/f" + std::to_string(i);
    f.backupPath = SnapshotFileKey("s1", "path_0/f" + std::to_string(i)) + ".gz";
    auto stored = local.UploadDigest(Context::Background(), src, f.backupPath, storage::Placement::Replace);
    ASSERT_TRUE(stored);
    f.size = stored->size;
    f.sha256 = i % 2 ? stored->sha256 : "";  // odd files have a digest, even ones only a size
    snap.files.push_back(f);
  }
  auto object = [&](int i) { return dir_ + "/local/" + snap.files[i].backupPath; };
  // 3: a byte of the deflate data flipped (caught by the gzip check or the digest).
  {
    std::fstream fs3(object(3), std::ios::in | std::ios::out | std::ios::binary);
    fs3.seekp(20);
    char c;
    fs3.seekg(20);
    fs3.get(c);
    // Reading the byte moved the position on to 21, and a file stream needs a seek between a read
    // and a write, so it goes back to 20. The XOR with 0x40 flips one bit, so the byte is certain
    // to change.
    fs3.seekp(20);
    fs3.put(static_cast<char>(c ^ 0x40));
  }
  // 7 (digest) and 10 (size only): the content replaced by another of the same or another size.
  std::ofstream(dir_ + "/src/other", std::ios::binary) << std::string(1000 + 7 * 37, 'z');
  // The new content has 1259 bytes, exactly the size recorded for file 7, so only the digest can
  // tell them apart.
  ASSERT_TRUE(local.Upload(Context::Background(), dir_ + "/src/other", snap.files[7].backupPath).ok());
  std::ofstream(dir_ + "/src/other", std::ios::binary) << "short";
  // File 10 is even and has no digest, so only its size, 5 bytes instead of 1370, gives it away.
  ASSERT_TRUE(local.Upload(Context::Background(), dir_ + "/src/other", snap.files[10].backupPath).ok());
  // 12: gone.
  ASSERT_TRUE(local.Delete(Context::Background(), snap.files[12].backupPath).ok());
  std::ofstream(dir_ + "/src/manifest.json", std::ios::binary) << EncodeSnapshotManifest(snap);
  ASSERT_TRUE(local.Upload(Context::Background(), dir_ + "/src/manifest.json", SnapshotManifestKey("s1")).ok());

  // Listed in manifest order, which is the order both checks must report.
  const std::vector<std::string> bad = {snap.files[3].backupPath, snap.files[7].backupPath, snap.files[10].backupPath,
                                        snap.files[12].backupPath};
  VerifyResult v = VerifyIntegrity(Context::Background(), local, "s1");
  EXPECT_EQ(v.status, "partial");
  // 40 files less the four damaged ones.
  EXPECT_EQ(v.filesVerified, 36);
  EXPECT_EQ(v.failedFiles, bad);
  TestRestoreResult t = TestRestore(Context::Background(), local, "s1");
  EXPECT_EQ(t.status, "partial");
  EXPECT_EQ(t.filesVerified, 37) << "a test restore checks digests, not sizes";
  // File 10, bad[2], is absent: without a digest its replaced content restores without complaint,
  // which makes 37 good files instead of 36.
  EXPECT_EQ(t.failedFiles, (std::vector<std::string>{bad[0], bad[1], bad[3]}));
  EXPECT_TRUE(t.cleanedUp);
  EXPECT_EQ(TempLeftovers(), std::vector<std::string>{});
}

// Both checks cover the whole restore point, carried files included, and a
// stored object that does not match its entry fails that file with the
// content text.
TEST_F(VerifyTest, TamperedObjectsFailTheirFileWithTheContentText) {
  Snapshot snap;
  snap.id = "s1";
  // Builds an entry from the intended content, so its size and digest stay right while the stored
  // object is swapped for a tampered one.
  auto entry = [&](const std::string& src, const std::string& key, const std::string& content) {
    SnapshotFile f;
    f.sourcePath = src;
    f.backupPath = key;
    f.size = static_cast<int64_t>(content.size());
    f.sha256 = crypto::HexEncode(crypto::Sha256Of(content));
    return f;
  };
  snap.files.push_back(entry("/data/a.txt", SnapshotFileKey("s1", "path_0/a.txt"), "alpha"));
  // The carried entry has a key under "s0", an earlier snapshot's prefix, so it is found only if
  // the checks follow the entry's own key.
  snap.carried.push_back(entry("/data/old.txt", SnapshotFileKey("s0", "path_0/old.txt"), "an older file"));
  store_->Put(SnapshotManifestKey("s1"), EncodeSnapshotManifest(snap));
  store_->Put(snap.files[0].backupPath, "alpha");
  const std::string carried_key = snap.carried[0].backupPath;
  for (const auto& c : fakes::kTamperCases) {
    SCOPED_TRACE(c.name);
    store_->Put(carried_key, c.object("an older file"));
    std::vector<std::string> lines;
    // The sink holds a reference to the lines of this round. It is taken out again before the
    // assertions, since a failing ASSERT leaves the function and would otherwise leave the sink
    // pointing at a destroyed vector.
    log::SetPlainSink([&](std::string_view line) { lines.emplace_back(line); });
    VerifyResult v = VerifyIntegrity(Context::Background(), *store_, "s1");
    TestRestoreResult t = TestRestore(Context::Background(), *store_, "s1");
    log::SetPlainSink(nullptr);
    EXPECT_EQ(v.status, "partial");
    EXPECT_EQ(v.failedFiles, std::vector<std::string>{carried_key});
    EXPECT_EQ(t.status, "partial");
    EXPECT_EQ(t.filesVerified, 1);
    EXPECT_EQ(t.failedFiles, std::vector<std::string>{carried_key});
    // One line from each check, verification first. The good file must log nothing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[backup-verify] content does not match the manifest: sha256 "), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("[backup-restore] content does not match the manifest: sha256 "), std::string::npos)
        << lines[1];
  }
  // With the right bytes back under the same key both files pass, so the failures above came from
  // the tampering and not from the carried entry itself.
  store_->Put(carried_key, "an older file");
  EXPECT_EQ(VerifyIntegrity(Context::Background(), *store_, "s1").filesVerified, 2);
  EXPECT_EQ(TestRestore(Context::Background(), *store_, "s1").status, "passed");
}

// Paths are judged after cleaning, but the error quotes them as they were given. The root is
// refused in every spelling, including "/s1/..", which cleans to the root and so lacks the
// separator that ends the prefix.
TEST_F(VerifyTest, CleanupOnlyBelowTheTestRestoreRoot) {
#ifdef _WIN32
  GTEST_SKIP() << "the expected texts quote \"/\"-separated paths";
#endif
  const std::string root = dir_ + "/tmp/kavrin-restore-test";
  stdfs::create_directories(root + "/s1/data");
  stdfs::create_directories(dir_ + "/tmp/keep");
  const std::string prefix = "\"" + root + "/\"";
  // "-other/x" shares the root's text but not the separator after it, so it is refused.
  // "//s1/./data/.." cleans to s1 below the root and is removed. "/gone" does not exist, and
  // removing it is still a success.
  struct Case {
    std::string path;
    std::string error;  // empty: removed
  } cases[] = {
      {root, "path \"" + root + "\" is outside allowed restore prefix " + prefix},
      {root + "/", "path \"" + root + "/\" is outside allowed restore prefix " + prefix},
      {root + "/s1/..", "path \"" + root + "/s1/..\" is outside allowed restore prefix " + prefix},
      {root + "/../keep", "path \"" + root + "/../keep\" is outside allowed restore prefix " + prefix},
      {root + "-other/x", "path \"" + root + "-other/x\" is outside allowed restore prefix " + prefix},
      {"kavrin-restore-test/s1", "path \"kavrin-restore-test/s1\" is outside allowed restore prefix " + prefix},
      {root + "//s1/./data/..", ""},
      {root + "/gone", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = CleanupRestoreDir(c.path);
    EXPECT_EQ(!err.ok() ? err.Message() : "", c.error);
  }
  // The accepted path removed s1 as a whole, not just its data folder, while the root and the
  // neighbouring folder survived the refused calls.
  EXPECT_FALSE(fs::Exists(root + "/s1"));
  EXPECT_TRUE(fs::Exists(root));
  EXPECT_TRUE(fs::Exists(dir_ + "/tmp/keep"));
}

}  // namespace
}  // namespace kb::backup
