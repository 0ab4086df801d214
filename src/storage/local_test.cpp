/*
 * Tests the local provider in two layers: the rule that keeps keys under the base, checked as pure
 * path tables, and the provider itself, run on real files in a scratch directory. The path tables
 * name their own current directory, so POSIX and Windows rules both run on any build. The provider
 * tests upload, download, list or delete, then compare the whole directory tree as well as the
 * answers, so a leftover temporary or a wrongly made folder shows up. Several of them cancel the
 * context before the call, which makes the point of interruption the same on every run.
 */
#include "storage/local.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/os/fs.h"
#include "core/text/strings.h"
#include "storage/test_util.h"

namespace kb::storage {
namespace {

namespace stdfs = std::filesystem;
using testing::ScratchTest;

struct ContainCase {
  const char* cwd;
  const char* base;
  const char* key;
  const char* want;  // the resolved path, or the error text
  // Selects what `want` is compared with: the resolved path when true, the error's message when
  // false.
  bool ok;
};

// Runs each row through ContainedPathIn with the given path flavour. The trace adds the base and
// key to a failure, since the rows share the same few assertions.
template <class Flavor>
void CheckContainment(const std::vector<ContainCase>& cases) {
  for (const auto& c : cases) {
    auto got = ContainedPathIn<Flavor>(c.cwd, c.base, c.key);
    SCOPED_TRACE(std::string("base ") + c.base + " key " + c.key);
    if (c.ok) {
      // An ASSERT leaves this helper, so a row that succeeds or fails against expectation ends the
      // table there, before a missing value or error could be read. A mere difference in text is
      // an EXPECT, and the later rows still run.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// The resolved path decides, not the presence of "..": "a/../b.txt" climbs once and stays inside,
// while "a/../../x" under "/srv/backup" ends at "/srv/x" and is refused. "../backup2/x" ends at
// "/srv/backup2/x", which a plain comparison of leading characters would accept. The error repeats
// the key as given but shows the base in absolute form, so "store" appears as "/work/store".
TEST(ContainedPathTest, PosixRules) {
  CheckContainment<path::Posix>({
      {"/work", "/srv/backup", "a/b.txt", "/srv/backup/a/b.txt", true},
      {"/work", "/srv/backup/", "a/../b.txt", "/srv/backup/b.txt", true},
      {"/work", "/srv/backup", "", "/srv/backup", true},
      {"/work", "/srv/backup", ".", "/srv/backup", true},
      // An absolute key is joined under the base, never taken as it stands.
      {"/work", "/srv/backup", "/etc/passwd", "/srv/backup/etc/passwd", true},
      {"/work", "/srv/backup", "a\\..\\..\\x", "/srv/backup/a\\..\\..\\x", true},  // "\" is a name byte here
      {"/work", "store", "a", "/work/store/a", true},
      {"/work", "/", "a/b", "/a/b", true},  // a root base holds every key below it
      {"/work", "/srv/backup", "..", R"(path traversal detected: ".." resolves outside base "/srv/backup")", false},
      {"/work", "/srv/backup", "a/../../x",
       R"(path traversal detected: "a/../../x" resolves outside base "/srv/backup")", false},
      // A sibling sharing the base's name as a prefix is outside.
      {"/work", "/srv/backup", "../backup2/x",
       R"(path traversal detected: "../backup2/x" resolves outside base "/srv/backup")", false},
      {"/work", "store", "../x", R"(path traversal detected: "../x" resolves outside base "/work/store")", false},
  });
}

// Both slashes separate names here. Relative bases depend on the drive: with "C:\work" as current
// directory, "C:store" is on the same drive and becomes "C:\work\store", "D:store" is on another
// and starts from that drive's root, and "\store" takes only the drive letter. The expected
// messages hold doubled backslashes because keys and bases are quoted with escapes.
TEST(ContainedPathTest, WindowsRules) {
  CheckContainment<path::Windows>({
      {R"(C:\work)", R"(C:\backup)", "a/b.txt", R"(C:\backup\a\b.txt)", true},
      {R"(C:\work)", R"(C:\backup)", "", R"(C:\backup)", true},
      {R"(C:\work)", R"(C:\backup)", "/Windows/x", R"(C:\backup\Windows\x)", true},
      {R"(C:\work)", R"(C:\backup)", R"(\\server\share\x)", R"(C:\backup\server\share\x)", true},
      // Drive letters inside a key name no volume: the result stays under the base.
      {R"(C:\work)", R"(C:\backup)", "C:foo", R"(C:\backup\C:foo)", true},
      {R"(C:\work)", R"(C:\backup)", R"(D:\x)", R"(C:\backup\D:\x)", true},
      {R"(C:\work)", R"(D:\)", "a", R"(D:\a)", true},
      {R"(C:\work)", R"(\\srv\share\b)", "a/c", R"(\\srv\share\b\a\c)", true},
      {R"(C:\work)", "store", "a", R"(C:\work\store\a)", true},
      {R"(C:\work)", R"(D:store)", "a", R"(D:\store\a)", true},
      {R"(C:\work)", R"(C:store)", "a", R"(C:\work\store\a)", true},
      {R"(C:\work)", R"(\store)", "a", R"(C:\store\a)", true},
      {R"(C:\work)", R"(C:\backup)", "../x", R"(path traversal detected: "../x" resolves outside base "C:\\backup")",
       false},
      {R"(C:\work)", R"(C:\backup)", R"(a\..\..\x)",
       R"(path traversal detected: "a\\..\\..\\x" resolves outside base "C:\\backup")", false},
      {R"(C:\work)", R"(C:\backup)", "../backup2/x",
       R"(path traversal detected: "../backup2/x" resolves outside base "C:\\backup")", false},
      // Letter case is significant: climbing out and back in differently cased is refused.
      {R"(C:\work)", R"(C:\backup)", R"(..\BACKUP\x)",
       R"(path traversal detected: "..\\BACKUP\\x" resolves outside base "C:\\backup")", false},
      {R"(C:\work)", R"(\\srv\share\b)", "../../x",
       R"(path traversal detected: "../../x" resolves outside base "\\\\srv\\share\\b")", false},
  });
}

// Gives each test a fresh provider over "base" in the scratch directory. The provider's
// constructor only stores the path, so a test writes whatever it needs there first, and files
// beside "base" stand for data the provider must not reach.
class LocalProviderTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    base_ = At("base");
    provider_ = std::make_unique<LocalProvider>(base_);
  }
  std::string base_;
  std::unique_ptr<LocalProvider> provider_;
};

// The keys reach outside in different ways: straight to a real file, through a folder and back
// out, to the base's parent, and to a sibling whose name starts like the base's. Each operation
// must refuse them with the same message, before touching the disk.
TEST_F(LocalProviderTest, KeysOutsideTheBaseTouchNothing) {
  Write(At("src.txt"), "data");
  Write(At("victim.txt"), "keep");
  Write(At("base/inside.txt"), "in");
  const std::string out = At("out/restored.txt");
  for (std::string key : {"../victim.txt", "a/../../victim.txt", "..", "../base2/x"}) {
    SCOPED_TRACE(key);
    const std::string want =
        "path traversal detected: " + str::Quote(key) + " resolves outside base " + str::Quote(base_);
    EXPECT_EQ(provider_->Upload(Context::Background(), At("src.txt"), key).Message(), want);
    EXPECT_EQ(provider_->Download(Context::Background(), key, out).Message(), want);
    EXPECT_EQ(provider_->Delete(Context::Background(), key).Message(), want);
    auto listed = provider_->List(Context::Background(), key);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().Message(), want);
  }
  // The exact tree shows that the refused calls made neither "out" for the download nor "base2"
  // for the upload, and that the refused deletions removed nothing.
  EXPECT_EQ(Tree(dir_), (std::vector<std::string>{"base", "base/inside.txt", "src.txt", "victim.txt"}));
  EXPECT_EQ(Read(At("victim.txt")), "keep");
}

// Arguments are checked before files are opened: source "a" is never written, yet the errors name
// the missing argument. The empty base is reported ahead of the rest. An empty prefix is no
// missing argument for List, since it names the whole base; only the base is at fault there.
TEST_F(LocalProviderTest, MissingArguments) {
  LocalProvider none("");
  EXPECT_EQ(none.Upload(Context::Background(), "a", "k").Message(), "local provider base path is required");
  EXPECT_EQ(none.Download(Context::Background(), "k", "a").Message(), "local provider base path is required");
  EXPECT_EQ(none.Delete(Context::Background(), "k").Message(), "local provider base path is required");
  EXPECT_EQ(none.List(Context::Background(), "").error().Message(), "local provider base path is required");
  EXPECT_EQ(provider_->Upload(Context::Background(), "", "k").Message(), "local source path is required");
  EXPECT_EQ(provider_->Upload(Context::Background(), "a", "").Message(), "remote path is required");
  EXPECT_EQ(provider_->Download(Context::Background(), "", "a").Message(), "remote path is required");
  EXPECT_EQ(provider_->Download(Context::Background(), "k", "").Message(), "local destination path is required");
  EXPECT_EQ(provider_->Delete(Context::Background(), "").Message(), "remote path is required");
}

TEST_F(LocalProviderTest, ExactCopyKeepsModificationTime) {
  // The odd length, 3145745 bytes, is no multiple of any even buffer size, so the copy has to
  // handle a short last read.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // The first term repeats every 256 bytes, and the second adds one for every 512. Byte 0 is 0 and
  // byte 512 is 1, so a neighbouring block written twice, dropped or swapped changes the content.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  Write(At("src.bin"), data);
  // Sub-second, in the 100 ns ticks that NTFS keeps (the standard library's
  // file times are whole seconds on Windows, so the engine's own are used).
  const Time mtime = Time::FromUnix(1'700'000'000, 123'456'700);
  ASSERT_TRUE(fs::SetModTime(At("src.bin"), mtime).ok());

  ASSERT_TRUE(provider_->Upload(Context::Background(), At("src.bin"), "snapshots/s1/files/src.bin").ok());
  const std::string stored = At("base/snapshots/s1/files/src.bin");
  EXPECT_EQ(Read(stored), data);
  EXPECT_EQ(fs::ModTime(stored).value(), mtime);

  // Downloading replaces an existing file and creates missing parents.
  Write(At("restore/old.bin"), "previous content");
  ASSERT_TRUE(provider_->Download(Context::Background(), "snapshots/s1/files/src.bin", At("restore/old.bin")).ok());
  ASSERT_TRUE(
      provider_->Download(Context::Background(), "snapshots/s1/files/src.bin", At("restore/new/dir/src.bin")).ok());
  EXPECT_EQ(Read(At("restore/old.bin")), data);
  EXPECT_EQ(Read(At("restore/new/dir/src.bin")), data);
  // The time has passed through two copies by now, upload and download, and must still match to
  // the last tick rather than show when the copy was made.
  EXPECT_EQ(fs::ModTime(At("restore/new/dir/src.bin")).value(), mtime);
  // Nothing but the objects themselves is left beside them.
  EXPECT_EQ(Tree(At("restore")), (std::vector<std::string>{"new", "new/dir", "new/dir/src.bin", "old.bin"}));
}

// Order is by directory, not by whole key: the entry "a" sorts before "a.txt", so everything in
// "a/" comes first, although "." precedes "/" as a character and a plain sort of the keys would
// put "a.txt" ahead. A prefix must name a whole directory or file: "snapshots/ab" does not pick up
// "snapshots/abc/y", and "snapshots/a" matches nothing.
TEST_F(LocalProviderTest, ListIsLexicalAndPrefixesAreDirectories) {
  for (const char* key : {"b.txt", "a.txt", "a/z.txt", "a/b/c.txt", "snapshots/ab/x", "snapshots/abc/y"}) {
    Write(path::Native::Join(base_, path::Native::FromSlash(key)), key);
  }
  using Keys = std::vector<std::string>;
  struct Case {
    const char* prefix;
    Keys want;
  };
  for (const auto& c : std::vector<Case>{
           {"", {"a/b/c.txt", "a/z.txt", "a.txt", "b.txt", "snapshots/ab/x", "snapshots/abc/y"}},
           {"snapshots/ab", {"snapshots/ab/x"}},
           {"snapshots/ab/", {"snapshots/ab/x"}},
           {"snapshots/a", {}},
           {"a.txt", {"a.txt"}},
           {"missing/dir", {}},
       }) {
    auto got = provider_->List(Context::Background(), c.prefix);
    ASSERT_TRUE(got.has_value()) << c.prefix << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.prefix;
  }
  // A base that does not exist yet holds no keys.
  EXPECT_EQ(LocalProvider(At("nowhere")).List(Context::Background(), "").value(), Keys{});
}

// Checks that asking for one level gives the same names as listing every key and folding it:
// "snapshots/abc/y/z" under "snapshots/abc/" becomes "y/". The two agree only while there are no
// empty folders, which ListChildren reports and a list of keys cannot; the files written here
// leave none.
TEST_F(LocalProviderTest, ListChildrenGivesOneLevelAsAFoldedListingWould) {
  for (const char* key : {"b.txt", "a/z.txt", "a/b/c.txt", "snapshots/ab/x", "snapshots/abc/y/z"}) {
    Write(path::Native::Join(base_, path::Native::FromSlash(key)), key);
  }
  using Names = std::vector<std::string>;
  struct Case {
    const char* prefix;
    Names want;
  };
  for (const auto& c : std::vector<Case>{
           {"", {"a/", "b.txt", "snapshots/"}},
           {"a/", {"b/", "z.txt"}},
           {"snapshots/", {"ab/", "abc/"}},
           {"snapshots/abc/", {"y/"}},
           {"missing/", {}},
       }) {
    auto got = provider_->ListChildren(Context::Background(), c.prefix);
    ASSERT_TRUE(got.has_value()) << c.prefix << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.prefix;
    // What a provider without the capability answers: its full listing, folded.
    auto keys = provider_->List(Context::Background(), c.prefix);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(FoldChildren(c.prefix, *keys), c.want) << c.prefix;
  }
}

TEST_F(LocalProviderTest, UnpublishedUploadsWriteInPlaceAndNeverLeaveAPartialObject) {
  Write(At("one.txt"), "first content");
  Write(At("two.txt"), "second content");
  auto upload = [&](const Context& ctx, const char* src, const std::string& key) {
    return provider_->UploadDigest(ctx, At(src), key, Placement::Unpublished);
  };
  // Missing folders are made; no temporary name is left beside the object.
  for (const std::string key : {"s/deep/er/a.txt.gz", "s/deep/b.txt"}) {
    auto got = upload(Context::Background(), "one.txt", key);
    ASSERT_TRUE(got.has_value()) << key << ": " << got.error().Message();
    // The size counts the source bytes read, not the bytes stored: "first content" is 13 long for
    // the compressed key and the plain one alike.
    EXPECT_EQ(got->size, 13);
    ASSERT_TRUE(provider_->Download(Context::Background(), key, At("back.txt")).ok());
    EXPECT_EQ(Read(At("back.txt")), "first content") << key;
  }
  // "er" holds just its object and "deep" just its object and "er", so writing in place left no
  // second name in either folder.
  EXPECT_EQ(Tree(At("base/s")), (std::vector<std::string>{"deep", "deep/b.txt", "deep/er", "deep/er/a.txt.gz"}));
  // A key written again (a file read once more) is replaced whole.
  ASSERT_TRUE(upload(Context::Background(), "two.txt", "s/deep/er/a.txt.gz").has_value());
  ASSERT_TRUE(provider_->Download(Context::Background(), "s/deep/er/a.txt.gz", At("back.txt")).ok());
  EXPECT_EQ(Read(At("back.txt")), "second content");
  // A cancelled upload removes what it began.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the upload starts, so the outcome does not depend on timing. Both keys are
  // new, which means any file found afterwards would be a partial one.
  cancel();
  for (const std::string key : {"s/new.txt.gz", "s/new.txt"}) {
    auto got = upload(ctx, "one.txt", key);
    ASSERT_FALSE(got.has_value()) << key;
    EXPECT_TRUE(Is(got.error(), ErrCanceled()));
  }
  EXPECT_EQ(Tree(At("base/s")), (std::vector<std::string>{"deep", "deep/b.txt", "deep/er", "deep/er/a.txt.gz"}));
}

// Deleting a key also removes the folders it leaves empty, going upwards. "a/b/c.txt" takes "a/b"
// and then "a" with it; "x/y/gone.txt" takes "x/y" but stops at "x", which still holds "keep.txt".
// Once that goes too, "x" disappears and the climb ends at the base.
TEST_F(LocalProviderTest, DeleteRemovesEmptiedDirectoriesButNeverTheBase) {
  Write(At("base/a/b/c.txt"), "1");
  Write(At("base/x/keep.txt"), "2");
  Write(At("base/x/y/gone.txt"), "3");
  ASSERT_TRUE(provider_->Delete(Context::Background(), "a/b/c.txt").ok());
  ASSERT_TRUE(provider_->Delete(Context::Background(), "x/y/gone.txt").ok());
  EXPECT_EQ(Tree(base_), (std::vector<std::string>{"x", "x/keep.txt"}));
  ASSERT_TRUE(provider_->Delete(Context::Background(), "x/keep.txt").ok());
  EXPECT_TRUE(stdfs::is_directory(base_));
  EXPECT_TRUE(Tree(base_).empty());
  // A missing key is no error; a key naming the base itself removes nothing.
  EXPECT_TRUE(provider_->Delete(Context::Background(), "never/there.txt").ok());
  // "." passes the containment rule, since it resolves to the base itself, so Delete needs this
  // refusal of its own.
  EXPECT_EQ(provider_->Delete(Context::Background(), ".").Message(),
            "failed to delete backup file: remove " + base_ + ": the base directory is not a backup file");
  EXPECT_TRUE(stdfs::is_directory(base_));
}

// Covers both ways of storing, plain and ".gz", each with a new key and an existing one. A
// published upload must leave the first absent and the second with its old content.
TEST_F(LocalProviderTest, CancelledUploadLeavesNoObjectAndKeepsTheOldOne) {
  Write(At("src.txt"), "new content");
  Write(At("base/k/old.txt"), "old content");
  Write(At("base/k/old.txt.gz"), "old gzip");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  struct Case {
    const char* key;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"k/new.txt", "failed to copy file: context canceled"},
                                         {"k/new.txt.gz", "failed to compress file: context canceled"},
                                         {"k/old.txt", "failed to copy file: context canceled"},
                                         {"k/old.txt.gz", "failed to compress file: context canceled"}}) {
    Error e = provider_->Upload(ctx, At("src.txt"), c.key);
    EXPECT_EQ(e.Message(), c.want);
    // The added text tells which step failed, but the cause stays recognisable through it, so
    // callers can test for cancellation without comparing messages.
    EXPECT_TRUE(Is(e, ErrCanceled()));
  }
  // Listing the whole base also rules out an abandoned temporary beside the old objects.
  EXPECT_EQ(Tree(base_), (std::vector<std::string>{"k", "k/old.txt", "k/old.txt.gz"}));
  EXPECT_EQ(Read(At("base/k/old.txt")), "old content");
  EXPECT_EQ(Read(At("base/k/old.txt.gz")), "old gzip");
}

TEST_F(LocalProviderTest, UnwritableDestinationGivesAClearErrorAndKeepsObjects) {
  Write(At("src.txt"), "data");
  Write(At("base/blocker"), "a file where a directory is wanted");
  // "blocker" is a file, so the folder needed for "blocker/x.txt" cannot be made, and the upload
  // fails before it reaches the destination file.
  EXPECT_EQ(provider_->Upload(Context::Background(), At("src.txt"), "blocker/x.txt").Message(),
            "failed to create backup directory: mkdir " + At("base/blocker") + ": Not a directory");
  // A source that cannot be read to the end never replaces the stored object.
  Write(At("base/obj.txt"), "stored");
  stdfs::create_directory(At("srcdir"));
#ifdef _WIN32  // a directory cannot even be opened as a file there
  EXPECT_EQ(provider_->Upload(Context::Background(), At("srcdir"), "obj.txt").Message(),
            "failed to open source file: open " + At("srcdir") + ": Is a directory");
#else
  // Here a directory opens like a file and fails only at the first read, so the error comes from
  // the copying step. That is the case of interest: the upload had begun, and "obj.txt" must still
  // hold "stored" below.
  EXPECT_EQ(provider_->Upload(Context::Background(), At("srcdir"), "obj.txt").Message(),
            "failed to copy file: read " + At("srcdir") + ": Is a directory");
#endif
  EXPECT_EQ(provider_->Upload(Context::Background(), At("src.txt"), ".").Message(),
            "failed to create destination file: open " + base_ + ": Is a directory");
  EXPECT_EQ(Read(At("base/obj.txt")), "stored");
  EXPECT_EQ(Tree(base_), (std::vector<std::string>{"blocker", "obj.txt"}));
}

// Replacing an object needs a new file in its folder, so a folder without write permission must
// fail the upload and leave the old object alone.
TEST_F(LocalProviderTest, ReadOnlyBase) {
  Write(At("src.txt"), "data");
  Write(At("base/obj.txt"), "stored");
  // Read and execute stay, so the existing object can still be found and only the creation of
  // entries is denied.
  stdfs::permissions(base_, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  // A user such as root ignores permission bits. If a temporary can be created all the same, the
  // test has nothing to show and is skipped.
  if (fs::CreateTemp(base_, "probe-*")) {
    // Restored before the skip, which returns from the test at once; the scratch directory could
    // not be emptied otherwise.
    stdfs::permissions(base_, stdfs::perms::owner_all);
    GTEST_SKIP() << "permissions are not enforced for this user";
  }
  Error e = provider_->Upload(Context::Background(), At("src.txt"), "obj.txt");
  stdfs::permissions(base_, stdfs::perms::owner_all);
  // Only the two ends are compared, leaving the temporary's name free. "createtemp" shows that the
  // failure came before any byte was written.
  EXPECT_TRUE(e.Message().starts_with("failed to create destination file: createtemp " + base_)) << e.Message();
  EXPECT_TRUE(e.Message().ends_with(": Permission denied")) << e.Message();
  EXPECT_EQ(Read(At("base/obj.txt")), "stored");
}

}  // namespace
}  // namespace kb::storage
