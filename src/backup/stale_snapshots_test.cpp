/*
 * Checks the removal of manifest-less snapshots on two levels: directly, against an in-memory
 * store with a fixed `now`, and through a whole backup job that runs on the real clock. The direct
 * tests plant snapshots that differ in one respect each, so a wrongly removed or kept one points
 * to the rule that broke.
 */
#include "backup/stale_snapshots.h"

#include <gtest/gtest.h>

#include <fstream>

#include "backup/manager.h"
#include "backup/snapshot.h"
#include "core/log.h"
#include "core/os/fs.h"
#include "fakes/memory_provider.h"

namespace kb::backup {
namespace {

TEST(StaleSnapshotsTest, IdentifierTimes) {
  EXPECT_EQ(FormatRFC3339Nano(*SnapshotIDTime("snapshot-20260102T030405Z-0a1b2c3d")), "2026-01-02T03:04:05Z");
  // In turn: another prefix, a cut-off time, month 13, X in place of T, no suffix after the time,
  // and no structure at all.
  for (const char* id : {"mssql-20260102T030405Z-0a1b2c3d", "snapshot-2026", "snapshot-20261302T030405Z-00",
                         "snapshot-20260102X030405Z-00", "snapshot-20260102T030405Z", "x"})
    EXPECT_FALSE(SnapshotIDTime(id).has_value()) << id;
}

TEST(StaleSnapshotsTest, RemovesOnlyOldFileSnapshotsWithoutManifest) {
  fakes::MemoryProvider store;
  const Time now = *ParseRFC3339("2026-03-10T12:00:00Z");
  const std::string old_orphan = "snapshot-20260308T120000Z-00000001";    // two days, no manifest
  const std::string young_orphan = "snapshot-20260310T010000Z-00000002";  // hours old: a job may still write it
  const std::string old_complete = "snapshot-20260301T000000Z-00000003";
  const std::string old_running = "snapshot-20260301T000000Z-00000004";  // the caller's own job
  const std::string old_sql = "mssql-20260301T000000Z-00000005";
  const std::string odd = "snapshot-notatime";
  for (const auto& id : {old_orphan, young_orphan, old_complete, old_running, old_sql, odd}) {
    store.Put(SnapshotFileKey(id, "path_0/a.txt"), "a");
    store.Put(SnapshotFileKey(id, "path_0/deep/b.txt"), "b");
  }
  store.Put(SnapshotManifestKey(old_complete), "{}");
  // The same identifier under a root that merely begins with "snapshots": matching without the
  // slash would delete this object.
  store.Put("snapshots-other/" + old_orphan + "/x", "not under snapshots/");
  std::vector<std::string> logged;
  log::SetPlainSink([&](std::string_view l) { logged.emplace_back(l); });
  auto removed = RemoveStaleIncompleteSnapshots(Context::Background(), &store, now, References{}, old_running);
  // The sink holds `logged` by reference, so it is detached before any assertion can leave the
  // test.
  log::SetPlainSink(nullptr);
  // The cutoff is 2026-03-09T12:00:00Z: the first orphan is 48 hours old, the young one only 11.
  EXPECT_EQ(removed, std::vector<std::string>{old_orphan});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].ends_with(" [backup] removed incomplete snapshot " + old_orphan + " (2 objects, no manifest)"))
      << logged[0];
  for (const auto& k : store.Keys()) EXPECT_FALSE(k.starts_with("snapshots/" + old_orphan + "/")) << k;
  // Five untouched snapshots with two objects each, one manifest and the object under the other
  // root: 12 keys.
  EXPECT_EQ(store.Keys().size(), 5u * 2 + 1 + 1);
  // A day and a second later the young one goes too.
  removed = RemoveStaleIncompleteSnapshots(Context::Background(), &store, now + std::chrono::hours(36), References{});
  // With `now` 36 hours on, the young orphan is 47 hours old; the running one goes as well because
  // no `in_use` is passed this time.
  EXPECT_EQ(removed, (std::vector<std::string>{old_running, young_orphan}));
}

// Sequence: a job killed long ago left objects without a manifest; the next
// job of a new helper removes them and keeps what is complete.
TEST(StaleSnapshotsTest, ALaterBackupJobRemovesThem) {
  auto dir = fs::MkdirTemp("", "stale-*");
  ASSERT_TRUE(dir);
  std::ofstream(*dir + "/a.txt") << "alpha";
  auto store = std::make_shared<fakes::MemoryProvider>();
  // The job takes its own time, so the identifier lies years back to be stale whenever the test
  // runs.
  const std::string killed = "snapshot-20200101T000000Z-0000000a";
  store->Put(SnapshotFileKey(killed, "path_0/a.txt"), "half");
  BackupConfig cfg;
  cfg.Provider = store;
  cfg.Paths = {*dir};
  auto [job, err] = BackupManager(cfg).RunBackup();
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_TRUE(job->Snapshot);
  for (const auto& k : store->Keys()) {
    EXPECT_FALSE(k.starts_with("snapshots/" + killed)) << k;
    EXPECT_TRUE(k.starts_with("snapshots/" + job->Snapshot->id + "/")) << k;
  }
  EXPECT_TRUE(fs::RemoveAll(*dir).ok());
}

}  // namespace
}  // namespace kb::backup
