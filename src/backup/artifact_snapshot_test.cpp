/*
 * Tests the snapshot ids, and the writer against an in-memory provider whose objects, upload order
 * and hooks are open to the tests. One writer test stores two files and a manifest, compares the
 * descriptions from Add with the stored bytes, and then damages an object so that verification
 * must notice. The other makes an upload fail or cancels the context midway, and looks at the
 * provider before and after the writer's destructor.
 */
#include "backup/artifact_snapshot.h"

#include <gtest/gtest.h>

#include <regex>

#include "backup/errors.h"
#include "backup/verify.h"
#include "core/crypto/crypto.h"
#include "core/os/scoped_path.h"
#include "core/path.h"
#include "fakes/memory_provider.h"

namespace kb::backup {
namespace {

// In the third case the parts join to " SQL$Express -Café x". Trimming drops the outer space, the
// inner space and the joining dash give two dashes, and "é" and the space after it give two more:
// "sql-express--caf--x".
TEST(ArtifactSnapshotId, OneDashPerCharacterForEveryKind) {
  struct Case {
    std::string kind;
    std::vector<std::string> parts;
    std::string fallback, slug;
  } cases[] = {
      {"mssql", {"MSSQLSERVER", "Sales DB"}, "db", "mssqlserver-sales-db"},
      {"mssql", {"", "!!"}, "db", "db"},
      {"mssql", {" SQL$Express ", "Caf\xC3\xA9 x"}, "db", "sql-express--caf--x"},
      {"hyperv", {"  Web Server 01 "}, "vm", "web-server-01"},
      {"hyperv", {"--DB__1--"}, "vm", "db--1"},
      {"hyperv", {"!!!"}, "vm", "vm"},
      {"hyperv", {"Bob\xE2\x80\x99s"}, "vm", "bob-s"},
      {"hyperv", {"Caf\xC3\xA9"}, "vm", "caf"},
      {"hyperv", {"\xE6\x9D\xB1\xE4\xBA\xAC-2"}, "vm", "2"},
      {"hyperv", {"\xE6\x9D\xB1\xE4\xBA\xAC 2 \xE6\x9D\xB1"}, "vm", "2"},
      {"hyperv", {"a\xF0\x9F\x98\x80z"}, "vm", "a-z"},
      {"hyperv", {"\xE6\x9D\xB1"}, "vm", "vm"},
  };
  for (const auto& c : cases) {
    std::string id = NewArtifactSnapshotId(c.kind, c.parts, c.fallback);
    std::smatch m;
    // The last two fields cannot contain a dash, so the slug group takes everything before them,
    // inner dashes included. An id made without random digits would not match.
    ASSERT_TRUE(std::regex_match(id, m, std::regex(c.kind + R"(-([a-z0-9-]+)-(\d+)-([0-9a-f]{8}))"))) << id;
    EXPECT_EQ(m[1], c.slug) << id;
    EXPECT_TRUE(ValidSnapshotID(id)) << id;
  }
  // Ids made within the same second share the time field, so only the random digits can tell them
  // apart.
  EXPECT_NE(NewArtifactSnapshotId("mssql", {"a", "b"}, "db"), NewArtifactSnapshotId("mssql", {"a", "b"}, "db"));
}

class ArtifactSnapshotTest : public ::testing::Test {
 protected:
  // A local file and what the writer is told of it.
  std::pair<std::string, fs::FileInfo> File(const std::string& name, const std::string& content) {
    std::string p = path::Native::Join(root_.Path(), name);
    EXPECT_TRUE(fs::WriteFileAtomic(p, content).ok());
    auto info = fs::Lstat(p);
    EXPECT_TRUE(info);
    // ASSERT_TRUE works only in functions that return void, so a failed Lstat is recorded above
    // and an empty FileInfo is returned here.
    return {p, info ? *info : fs::FileInfo{}};
  }

  fs::ScopedPath root_{fs::MkdirTemp(fs::TempDir(), "artifact-snapshot-*").value()};
  fakes::MemoryContextProvider provider_;
};

// The files carry the digests of what was stored, the manifest comes last,
// and verification then checks every file's content.
TEST_F(ArtifactSnapshotTest, FilesCarryTheirDigestsAndVerificationChecksThem) {
  auto [bak, bak_info] = File("db.bak", "BAK:sales");
  auto [disk, disk_info] = File("disk.vhdx", std::string(70000, 'v'));
  Snapshot snap{.id = NewArtifactSnapshotId("mssql", {"I", "sales"}, "db"), .timestamp = Time::Now()};
  {
    ArtifactSnapshotWriter writer(provider_, snap.id);
    for (auto [local, rel, info] :
         {std::tuple{bak, "db.bak", bak_info}, std::tuple{disk, "VM/Virtual Hard Disks/d.vhdx", disk_info}}) {
      // The second file's rel differs from its local name and has folders and spaces, which shows
      // that the key follows rel and not the local path.
      auto f = writer.Add(Context::Background(), local, rel, info);
      ASSERT_TRUE(f) << f.error().Message();
      snap.size += f->size;
      snap.files.push_back(*f);
    }
    // The manifest uses the file snapshot encoding because VerifyIntegrity below has to read the
    // file list and digests from it.
    ASSERT_TRUE(writer.Publish(Context::Background(), EncodeSnapshotManifest(snap)).ok());
  }
  const std::string prefix = "snapshots/" + snap.id + "/";
  // Comparing the whole list checks the order, with the manifest last, and also rules out extra
  // uploads.
  ASSERT_EQ(provider_.uploaded,
            (std::vector<std::string>{prefix + "files/db.bak", prefix + "files/VM/Virtual Hard Disks/d.vhdx",
                                      prefix + "manifest.json"}));
  for (const SnapshotFile& f : snap.files) {
    const std::string& stored = provider_.objects.at(f.backupPath);
    EXPECT_EQ(f.sha256, crypto::HexEncode(crypto::Sha256Of(stored))) << f.backupPath;
    EXPECT_EQ(f.size, static_cast<int64_t>(stored.size())) << f.backupPath;
  }
  EXPECT_EQ(snap.files[0].modTime, bak_info.mod_time);
  EXPECT_EQ(provider_.objects.at(prefix + "manifest.json"), EncodeSnapshotManifest(snap));

  EXPECT_EQ(VerifyIntegrity(Context::Background(), provider_, snap.id).status, "passed");
  // With the size unchanged, only the digest can reveal the damage. The other file stays intact,
  // hence "partial" with one failed file.
  provider_.Put(snap.files[1].backupPath, std::string(70000, 'w'));  // same size, other bytes
  VerifyResult damaged = VerifyIntegrity(Context::Background(), provider_, snap.id);
  EXPECT_EQ(damaged.status, "partial");
  EXPECT_EQ(damaged.failedFiles, std::vector<std::string>{snap.files[1].backupPath});
}

// Whatever step fails, and a stop too, nothing stays under the snapshot's prefix.
TEST_F(ArtifactSnapshotTest, AFailureAnywhereLeavesNothingBehind) {
  auto [a, a_info] = File("a.bin", "first");
  auto [b, b_info] = File("b.bin", "second");
  struct Case {
    std::string failing;  // the key's end that fails; "stop" cancels on the second file
    std::string want;
  } cases[] = {{"/VM/b.bin", "quota"}, {"manifest.json", "quota"}, {"stop", "backup stopped"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    provider_.objects.clear();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // No key ends in "stop", so in that case this hook fails nothing and the cancel below is what
    // ends the run.
    provider_.fail_upload = [&](const std::string& key) {
      return key.ends_with(c.failing) ? Error::New("quota") : Error();
    };
    provider_.before_upload_ctx = [&, cancel = cancel](const Context&, const std::string& key) {
      if (c.failing == "stop" && key.ends_with("/b.bin")) cancel();
    };
    Error failed;
    {
      // The writer lives in an inner scope so that its destructor has run before the provider is
      // checked for leftovers.
      ArtifactSnapshotWriter writer(provider_, NewArtifactSnapshotId("hyperv", {"vm"}, "vm"));
      for (auto [local, rel, info] : {std::tuple{a, "VM/a.bin", a_info}, std::tuple{b, "VM/b.bin", b_info}}) {
        auto f = writer.Add(ctx, local, rel, info);
        if (!f) {
          failed = f.error();
          break;
        }
      }
      // Runs only if both files were stored, and is the failing step of the "manifest.json" case.
      // The writer does not parse the text, so an empty object will do.
      if (failed.ok()) failed = writer.Publish(ctx, "{}\n");
      // Checked while the writer is alive. Otherwise the final check could pass merely because
      // nothing had ever been stored.
      EXPECT_FALSE(provider_.Keys().empty());  // the first file was stored
    }
    EXPECT_EQ(failed.Message(), c.want);
    if (c.failing == "stop") {
      EXPECT_TRUE(Is(failed, ErrBackupStopped()));
    }
    // In the stop case ctx is already cancelled here, so this holds only if the deletion does not
    // depend on that context.
    EXPECT_TRUE(provider_.Keys().empty());
  }
}

}  // namespace
}  // namespace kb::backup
