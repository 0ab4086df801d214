#include "backup/listing.h"

#include <gtest/gtest.h>

#include <map>

#include "backup/errors.h"
#include "backup/stale_snapshots.h"
#include "core/os/fs.h"
#include "core/os/scoped_path.h"
#include "fakes/memory_provider.h"
#include "storage/local.h"

namespace kb::backup {
namespace {

// Stores a snapshot with one file object and its manifest.
void PutSnapshot(fakes::MemoryProvider& p, const std::string& id, int64_t unix_sec) {
  Snapshot s;
  s.id = id;
  s.timestamp = Time::FromUnix(unix_sec);
  std::string key = SnapshotFileKey(id, "path_0/a.txt");
  s.files.push_back(SnapshotFile{"/a.txt", key, 1, Time::FromUnix(unix_sec), "", "", ""});
  s.size = 1;
  p.Put(key, "a");
  p.Put(SnapshotManifestKey(id), EncodeSnapshotManifest(s));
}

std::vector<std::string> IDs(const std::vector<Snapshot>& snaps) {
  std::vector<std::string> out;
  for (const auto& s : snaps) out.push_back(s.id);
  return out;
}

TEST(ListSnapshots, EmptyStorageAndMissingProvider) {
  fakes::MemoryProvider p;
  auto [snaps, err] = ListSnapshots(Context::Background(), &p);
  EXPECT_TRUE(snaps.empty());
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(ListSnapshots(Context::Background(), nullptr).error.Message(), "backup provider is required");
}

TEST(ListSnapshots, OldestFirstSkippingCorruptAndIncomplete) {
  fakes::MemoryProvider p;
  PutSnapshot(p, "s-late", 300);
  PutSnapshot(p, "s-early", 100);
  PutSnapshot(p, "s-mid", 200);
  p.Put("snapshots/s-bad/manifest.json", "{\"id\":");
  p.Put("snapshots/s-incomplete/files/path_0/x.gz", "x");  // no manifest: invisible
  auto [snaps, err] = ListSnapshots(Context::Background(), &p);
  EXPECT_EQ(IDs(snaps), (std::vector<std::string>{"s-early", "s-mid", "s-late"}));
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Message().starts_with("failed to decode manifest snapshots/s-bad/manifest.json: ")) << err.Message();

  fakes::MemoryProvider only_bad;
  only_bad.Put("snapshots/s-bad/manifest.json", "not json");
  auto [none, bad_err] = ListSnapshots(Context::Background(), &only_bad);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(bad_err.ok());
}

// A job compares its walk with the newest file snapshot's restore point: its
// own files and the carried ones. A manifest that breaks off after its first
// entries is no restore point (it cannot be restored as listed), snapshots of
// other kinds are none either, and what each snapshot uses of older prefixes
// is known for retention.
TEST(ScanSnapshots, TheNewestRestorePointAndWhatEachSnapshotUses) {
  fakes::MemoryProvider p;
  auto manifest = [](const std::string& id, int64_t t, const std::vector<std::pair<std::string, int64_t>>& files,
                     const std::vector<SnapshotFile>& carried = {}) {
    Snapshot s;
    s.id = id;
    s.timestamp = Time::FromUnix(t);
    for (const auto& [path, size] : files) {
      s.files.push_back(SnapshotFile{path, SnapshotFileKey(id, "path_0" + path), size, Time::FromUnix(t), "", "", ""});
    }
    s.carried = carried;
    return EncodeSnapshotManifest(s);
  };
  const std::string s1 = "snapshot-20260101T000100Z-00000001", s2 = "snapshot-20260101T000200Z-00000002",
                    s4 = "snapshot-20260101T000400Z-00000004";
  p.Put(SnapshotManifestKey(s1), manifest(s1, 100, {{"/a", 1}, {"/b", 1}}));
  SnapshotFile b_from_s1{"/b", SnapshotFileKey(s1, "path_0/b"), 1, Time::FromUnix(100), "", "", ""};
  p.Put(SnapshotManifestKey(s2), manifest(s2, 200, {{"/a", 2}}, {b_from_s1}));
  // A newer database snapshot is no restore point of the file tree.
  p.Put(SnapshotManifestKey("mssql-20260101T000500Z-00000005"), manifest("mssql-x", 500, {{"/db.bak", 9}}));
  std::string damaged = manifest(s4, 400, {{"/d", 4}, {"/e", 4}});
  damaged.resize(damaged.find("{\"sourcePath\":\"/e\"") + 5);
  p.Put(SnapshotManifestKey(s4), damaged);

  StoredSnapshots got = ScanSnapshots(Context::Background(), &p);
  std::map<std::string, std::string> held;  // path -> key of the copy
  for (const auto& e : got.held.Entries()) held[std::string(e.sourcePath)] = got.held.BackupPath(e);
  EXPECT_EQ(got.baseID, s2);
  EXPECT_EQ(held, (std::map<std::string, std::string>{{"/a", SnapshotFileKey(s2, "path_0/a")},
                                                      {"/b", SnapshotFileKey(s1, "path_0/b")}}));
  ASSERT_EQ(got.all.size(), 3u);
  EXPECT_EQ(got.all.front().id, s1);
  EXPECT_TRUE(got.listed);
  EXPECT_FALSE(got.complete);
  EXPECT_TRUE(got.err.Message().starts_with("failed to decode manifest snapshots/" + s4 + "/manifest.json: "))
      << got.err.Message();
  EXPECT_EQ(got.uses.at(s2).holders, std::vector<std::string>{s1});
  EXPECT_EQ(got.uses.at(s2).keys, std::vector<uint64_t>{KeyHash(b_from_s1.backupPath)});
  EXPECT_TRUE(got.uses.at(s1).holders.empty());
}

// Retention drops a snapshot from the list, but what the snapshots that stay
// carry from it stays under its prefix until none of them uses it.
TEST(Retention, ObjectsThatStayingSnapshotsUseStay) {
  fakes::MemoryProvider p;
  const std::string s1 = "snapshot-20260101T000100Z-00000001", s2 = "snapshot-20260101T000200Z-00000002",
                    s3 = "snapshot-20260101T000300Z-00000003";
  const std::string a1 = SnapshotFileKey(s1, "path_0/a"), b1 = SnapshotFileKey(s1, "path_0/b"),
                    c2 = SnapshotFileKey(s2, "path_0/c"), a3 = SnapshotFileKey(s3, "path_0/a");
  auto put = [&](const std::string& id, int64_t t, std::vector<std::string> own, std::vector<std::string> carried) {
    Snapshot s{.id = id, .timestamp = Time::FromUnix(t)};
    for (auto& k : own) {
      p.Put(k, "x");
      s.files.push_back(SnapshotFile{.sourcePath = "/" + k, .backupPath = k, .size = 1});
    }
    for (auto& k : carried) s.carried.push_back(SnapshotFile{.sourcePath = "/" + k, .backupPath = k, .size = 1});
    p.Put(SnapshotManifestKey(id), EncodeSnapshotManifest(s));
  };
  put(s1, 100, {a1, b1}, {});
  put(s2, 200, {c2}, {a1, b1});
  put(s3, 300, {a3}, {b1, c2});  // a changed: s1's copy of it is no longer needed once s2 goes

  ASSERT_TRUE(DeleteSnapshotContext(Context::Background(), &p, 2).ok());
  EXPECT_FALSE(p.Has(SnapshotManifestKey(s1)));
  EXPECT_TRUE(p.Has(a1) && p.Has(b1)) << "s2 still uses both";
  ASSERT_TRUE(DeleteSnapshotContext(Context::Background(), &p, 1).ok());
  EXPECT_FALSE(p.Has(SnapshotManifestKey(s2)));
  EXPECT_TRUE(p.Has(b1) && p.Has(c2) && p.Has(a3));
  auto [listed, err] = ListSnapshots(Context::Background(), &p);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, s3);

  // s1's folder has no manifest now; the clean-up of such folders takes only
  // what no listed snapshot uses, and nothing while a manifest is unreadable.
  const Time later = Time::FromUnix(1893456000);  // 2030
  References unknown;
  unknown.complete = false;
  EXPECT_TRUE(RemoveStaleIncompleteSnapshots(Context::Background(), &p, later, unknown).empty());
  EXPECT_TRUE(p.Has(a1));
  StoredSnapshots listed_now = ScanSnapshots(Context::Background(), &p);
  RemoveStaleIncompleteSnapshots(Context::Background(), &p, later, listed_now.NeededBy(listed_now.all));
  EXPECT_FALSE(p.Has(a1));
  EXPECT_TRUE(p.Has(b1) && p.Has(c2) && p.Has(a3));
}

// Folders come from one-level listings where the provider has them, and from
// its whole listing otherwise; both give the same answer.
TEST(ListSnapshots, SnapshotFoldersAlikeFromEitherListing) {
  auto dir = fs::MkdirTemp("", "kb-listing-test-*");
  ASSERT_TRUE(dir.has_value());
  fs::ScopedPath remove(*dir);
  storage::LocalProvider local(*dir + "/store");
  fakes::MemoryProvider memory;
  auto put = [&](const std::string& key) {
    memory.Put(key, "x");
    std::string src = *dir + "/src";
    ASSERT_TRUE(fs::WriteFileAtomic(src, "x").ok());
    ASSERT_TRUE(local.Upload(Context::Background(), src, key).ok());
  };
  put(SnapshotFileKey("snapshot-b", "path_0/a.txt"));
  put(SnapshotManifestKey("snapshot-b"));
  put(SnapshotFileKey("snapshot-a", "path_0/deep/a.txt"));  // no manifest
  put(SnapshotManifestKey("snapshot-c"));
  put("snapshots/loose-object");  // no folder
  put("snapshotsX/snapshot-d/manifest.json");
  for (storage::BackupProvider* p : std::initializer_list<storage::BackupProvider*>{&local, &memory}) {
    auto dirs = ListSnapshotDirs(Context::Background(), *p);
    ASSERT_TRUE(dirs.has_value()) << dirs.error().Message();
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& d : *dirs) got.emplace_back(d.id, d.manifest);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                       {"snapshot-a", false}, {"snapshot-b", true}, {"snapshot-c", true}}));
  }
}

TEST(Retention, DeletesOldestBeyondKeep) {
  fakes::MemoryProvider p;
  for (int i = 0; i < 9; ++i) PutSnapshot(p, "s" + std::to_string(i), 1000 - i * 10);  // s8 is the oldest
  p.Put("snapshots/orphan/files/path_0/x.gz", "x");
  EXPECT_TRUE(DeleteSnapshotContext(Context::Background(), &p, 7).ok());
  auto [snaps, err] = ListSnapshots(Context::Background(), &p);
  EXPECT_EQ(snaps.size(), 7u);
  for (const auto& k : p.Keys()) {
    EXPECT_FALSE(k.starts_with("snapshots/s8/") || k.starts_with("snapshots/s7/")) << k;
  }
  EXPECT_EQ(p.objects.count("snapshots/orphan/files/path_0/x.gz"), 1u);
}

// A job killed during retention, or a delete that fails, must never leave a
// listed snapshot with files missing: the manifest is deleted first.
TEST(Retention, TheManifestGoesFirstAndAFailedOneKeepsTheSnapshotWhole) {
  fakes::MemoryProvider p;
  for (int i = 0; i < 3; ++i) PutSnapshot(p, "s" + std::to_string(i), 100 + i);
  p.Put(SnapshotFileKey("s0", "path_0/b.txt"), "b");
  ASSERT_TRUE(DeleteSnapshotContext(Context::Background(), &p, 2).ok());
  ASSERT_FALSE(p.deleted.empty());
  EXPECT_EQ(p.deleted[0], SnapshotManifestKey("s0"));
  EXPECT_EQ(p.deleted.size(), 3u);

  p.deleted.clear();
  p.Put(SnapshotFileKey("s1", "path_0/b.txt"), "b");
  // The manifest of s1 cannot be deleted: s1 stays listed, so every file of it stays.
  PutSnapshot(p, "s3", 103);
  p.fail_delete = [](const std::string& key) {
    return key.ends_with("/manifest.json") ? Error::New("denied") : Error();
  };
  Error err = DeleteSnapshotContext(Context::Background(), &p, 2);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(p.deleted, std::vector<std::string>{});
  auto [snaps, list_err] = ListSnapshots(Context::Background(), &p);
  EXPECT_EQ(IDs(snaps), (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(p.objects.count(SnapshotFileKey("s1", "path_0/b.txt")), 1u);
}

TEST(Retention, KeepBelowOneTouchesNothingAndCancelStops) {
  fakes::MemoryProvider p;
  PutSnapshot(p, "s1", 1);
  PutSnapshot(p, "s2", 2);
  for (int keep : {0, -3}) EXPECT_TRUE(DeleteSnapshotContext(Context::Background(), &p, keep).ok());
  EXPECT_EQ(p.lists, 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(DeleteSnapshotContext(ctx, &p, 1), ErrBackupStopped()));
  EXPECT_EQ(p.Keys().size(), 4u);
}

TEST(Retention, CorruptManifestIsNotCounted) {
  fakes::MemoryProvider p;
  for (int i = 0; i < 3; ++i) PutSnapshot(p, "s" + std::to_string(i), 100 + i);
  p.Put("snapshots/s-bad/manifest.json", "{");
  Error err = DeleteSnapshotContext(Context::Background(), &p, 3);
  ASSERT_FALSE(err.ok());                                                // the unreadable manifest is reported ...
  EXPECT_EQ(ListSnapshots(Context::Background(), &p).value.size(), 3u);  // ... and nothing was deleted for it
}

// A manifest whose id is empty or climbs must never widen deletion to other snapshots.
TEST(Retention, MalformedSnapshotIDsDeleteNothingElse) {
  for (const char* id : {"", ".", "..", "../snapshots", "a/b"}) {
    fakes::MemoryProvider p;
    Snapshot s;
    s.id = id;
    s.timestamp = Time::FromUnix(1);
    p.Put("snapshots/evil/manifest.json", EncodeSnapshotManifest(s));
    PutSnapshot(p, "s-new", 100);
    Error err = DeleteSnapshotContext(Context::Background(), &p, 1);
    ASSERT_FALSE(err.ok()) << id;
    EXPECT_TRUE(err.Message().starts_with("failed to list snapshot")) << err.Message();
    EXPECT_TRUE(p.deleted.empty()) << id;
  }
}

TEST(SnapshotPrefix, KeepsOnlyThatSnapshot) {
  fakes::MemoryProvider p;
  p.Put("snapshots/a/manifest.json", "{}");
  p.Put("snapshots/a/files/path_0/x.gz", "x");
  p.Put("snapshots/ab/manifest.json", "{}");
  p.extra_prefix = "snapshots/ab";  // a provider that returns more than asked
  auto keys = ListSnapshotPrefixItems(Context::Background(), &p, "a");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"snapshots/a/files/path_0/x.gz", "snapshots/a/manifest.json"}));
  CleanupSnapshotPrefix(&p, "a");
  EXPECT_EQ(p.Keys(), (std::vector<std::string>{"snapshots/ab/manifest.json"}));
}

}  // namespace
}  // namespace kb::backup
