#include "backup/held_files.h"

#include <gtest/gtest.h>

namespace kb::backup {
namespace {

// What goes in comes back exactly as the manifest wrote it, whatever shape
// the key, the digest or the name has; a later entry for a path replaces it.
TEST(HeldFiles, EntriesComeBackAsWritten) {
  const std::string sha(64, 'a');
  std::vector<SnapshotFile> in = {
      {.sourcePath = "/t/b",
       .backupPath = "snapshots/snapshot-2/path_0/b",
       .size = 3,
       .modTime = Time::FromUnix(5, 7),
       .sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       .mode = "0640",
       .attributes = "",
       .changeTime = Time::FromUnix(6, 1),
       .sourcePathBytes = {}},
      {.sourcePath = "/t/a",
       .backupPath = "snapshots/snapshot-1/path_0/a",
       .size = 0,
       .modTime = Time(),
       .sha256 = "",
       .mode = "",
       .attributes = "readonly,hidden",
       .changeTime = std::nullopt,
       .sourcePathBytes = {}},
      // Upper case and malformed digests, and keys outside "snapshots/", are kept as written.
      {.sourcePath = "/t/c",
       .backupPath = "elsewhere/c",
       .size = 1,
       .modTime = Time::FromUnix(1),
       .sha256 = std::string(64, 'A'),
       .mode = "0600",
       .attributes = "",
       .changeTime = std::nullopt,
       .sourcePathBytes = {}},
      {.sourcePath = "/t/d\xff",
       .backupPath = "snapshots/x",
       .size = 1,
       .modTime = Time::FromUnix(1),
       .sha256 = "nothex",
       .mode = "0600",
       .attributes = "",
       .changeTime = std::nullopt,
       .sourcePathBytes = {}},
      // Longer than a block of the arena.
      {.sourcePath = "/t/" + std::string(600 * 1024, 'n'),
       .backupPath = "snapshots/snapshot-1/" + std::string(300 * 1024, 'k'),
       .size = 2,
       .modTime = Time::FromUnix(2),
       .sha256 = sha,
       .mode = "0640",
       .attributes = "",
       .changeTime = std::nullopt,
       .sourcePathBytes = {}},
  };
  HeldFiles held;
  SnapshotFile replaced = in[0];
  replaced.backupPath = "snapshots/snapshot-0/path_0/b";
  held.Add(SnapshotFile(replaced));
  for (const auto& f : in) held.Add(SnapshotFile(f));
  held.Seal();
  ASSERT_EQ(held.size(), in.size());
  for (const auto& f : in) {
    const HeldFiles::Entry* e = held.Find(f.sourcePath);
    ASSERT_NE(e, nullptr) << f.sourcePath.substr(0, 10);
    EXPECT_EQ(held.EntryOf(*e), f) << f.sourcePath.substr(0, 10);
  }
  EXPECT_EQ(held.Find("/t"), nullptr);
  EXPECT_EQ(held.Find("/t/b/"), nullptr);
  EXPECT_FALSE(held.AllSeen());
  for (const auto& e : held.Entries()) e.seen = true;
  EXPECT_TRUE(held.AllSeen());
}

}  // namespace
}  // namespace kb::backup
