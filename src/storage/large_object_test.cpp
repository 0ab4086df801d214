// Objects larger than 4 GiB through every kind of storage a snapshot lives
// on: the local folder (stored gzip-compressed), a copy from one local
// folder to another (as the vault copies), and S3 (in parts, on s3rver at
// KB_S3_ENDPOINT). They write several GiB, so they run only with
// KB_LONG_TESTS=1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/crypto/crypto.h"
#include "core/os/system.h"
#include "storage/file_io.h"
#include "storage/local.h"
#include "storage/s3.h"
#include "storage/test_util.h"

namespace kb::storage {
namespace {

// 5 GiB: past both the old 2 GiB expansion limit and the 32 bits of a gzip trailer's size.
constexpr int64_t kSize = int64_t{5} << 30;

class LargeObject : public testing::ScratchTest {
 protected:
  void SetUp() override {
    if (sys::GetEnv("KB_LONG_TESTS") != "1") GTEST_SKIP() << "a long test: set KB_LONG_TESTS=1 to run it";
    ScratchTest::SetUp();
    src_ = At("big.vhdx");
    MakeSparse(src_);
    auto facts = Measure(src_);
    ASSERT_TRUE(facts) << facts.error().Message();
    want_ = *facts;
    ASSERT_EQ(want_.size, kSize);
  }

  // A sparse file of kSize bytes with marks at the edges that matter (each
  // GiB, 2^31 and 2^32), so content shifted or cut at one of them shows.
  static void MakeSparse(const std::string& p) {
    {
      std::ofstream out(p, std::ios::binary);
      ASSERT_TRUE(out.good());
    }
    std::filesystem::resize_file(p, static_cast<uintmax_t>(kSize));
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    for (int64_t at : {int64_t{0}, int64_t{1} << 30, (int64_t{1} << 31) - 3, int64_t{1} << 32, kSize - 9}) {
      f.seekp(static_cast<std::streamoff>(at));
      f.write("kb-mark@", 8);
    }
    ASSERT_TRUE(f.good());
  }

  static Result<UploadedContent> Measure(const std::string& p) {
    auto in = InputFile::Open(p);
    if (!in) return Fail(in.error());
    HashingReader hashing(**in);
    if (auto e = CopyAllTo(hashing, [](const char*, size_t) { return Error(); }); !e.ok()) return Fail(e);
    return hashing.Finish();
  }

  // Reads `key` back to a file with the expected size, as a restore does;
  // the file must hold the source's bytes.
  void ExpectRoundTrip(BackupProvider& provider, const std::string& key) {
    const std::string out = At("restored/big.vhdx");
    Error e = DownloadFile(Context::Background(), provider, key, want_.size, out);
    ASSERT_TRUE(e.ok()) << e.Message();
    auto got = Measure(out);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size, want_.size);
    EXPECT_EQ(got->sha256, want_.sha256);
    std::filesystem::remove(out);
  }

  std::string src_;
  UploadedContent want_;
};

TEST_F(LargeObject, RoundTripsThroughTheLocalFolder) {
  LocalProvider local(At("primary"));
  const std::string key = "snapshots/s/files/big.vhdx.gz";
  auto stored = local.UploadDigest(Context::Background(), src_, key, Placement::Replace);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->size, want_.size);
  EXPECT_EQ(stored->sha256, want_.sha256);
  ExpectRoundTrip(local, key);

  // Streamed to a sink as verification reads it.
  crypto::Sha256 h;
  int64_t n = 0;
  Error e = local.DownloadSizedTo(Context::Background(), key, want_.size, [&](const char* d, size_t len) {
    h.Update(d, len);
    n += static_cast<int64_t>(len);
    return Error();
  });
  ASSERT_TRUE(e.ok()) << e.Message();
  EXPECT_EQ(n, want_.size);
  EXPECT_EQ(crypto::HexEncode(h.Final()), want_.sha256);
}

// The vault's copy: read from one local folder with the expected size,
// stored in another, and read back from there.
TEST_F(LargeObject, CopiesFromOneLocalFolderToAnother) {
  LocalProvider primary(At("primary")), vault(At("vault"));
  const std::string key = "snapshots/s/files/big.vhdx.gz";
  ASSERT_TRUE(primary.Upload(Context::Background(), src_, key).ok());
  const std::string staged = At("staging/big");
  Error e = DownloadFile(Context::Background(), primary, key, want_.size, staged);
  ASSERT_TRUE(e.ok()) << e.Message();
  ASSERT_TRUE(vault.Upload(Context::Background(), staged, key).ok());
  std::filesystem::remove(staged);
  ExpectRoundTrip(vault, key);
}

TEST_F(LargeObject, RoundTripsThroughS3InParts) {
  const std::string endpoint = sys::GetEnv("KB_S3_ENDPOINT");
  if (endpoint.empty()) GTEST_SKIP() << "KB_S3_ENDPOINT is not set: start tests/emulators/s3rver/start.sh";
  S3Provider s3(S3Settings{.bucket = "kb-test",
                           .region = "us-east-1",
                           .endpoint = endpoint,
                           .access_key_id = "S3RVER",
                           .secret_access_key = "S3RVER",
                           .session_token = ""});
  const std::string key = "t-" + crypto::RandomHex(6) + "/big.vhdx.gz";
  ASSERT_TRUE(S3UsesMultipart(kSize));
  auto stored = s3.UploadDigest(Context::Background(), src_, key, Placement::Replace);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->size, want_.size);
  EXPECT_EQ(stored->sha256, want_.sha256);
  ExpectRoundTrip(s3, key);
  EXPECT_TRUE(s3.Delete(Context::Background(), key).ok());
}

}  // namespace
}  // namespace kb::storage
