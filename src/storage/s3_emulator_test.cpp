// The S3 provider against s3rver on loopback (started by scripts/test.sh, which
// exports KB_S3_ENDPOINT), with rclone and the aws command reading back what it stored.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "core/crypto/crypto.h"
#include "core/os/process.h"
#include "core/os/system.h"
#include "core/text/strings.h"
#include "storage/s3.h"
#include "storage/test_util.h"

namespace kb::storage {
namespace {

// Nothing in these tests creates the bucket, so it must already exist in the emulator. An upload
// to an unknown bucket is refused, as the refusal test shows.
constexpr char kBucket[] = "kb-test";

// The tests share one bucket and this fixture removes no objects, so each test works under its own
// random prefix. The exact listing counts below hold only because of that: a key written outside
// prefix_ could end up in another test's count.
class S3Emulator : public testing::ScratchTest {
 protected:
  void SetUp() override {
    endpoint_ = sys::GetEnv("KB_S3_ENDPOINT");
    // GTEST_SKIP returns from SetUp at once, so the scratch setup and the prefix are left undone,
    // and googletest then skips the test body.
    if (endpoint_.empty()) GTEST_SKIP() << "KB_S3_ENDPOINT is not set: start tests/emulators/s3rver/start.sh";
    ScratchTest::SetUp();
    prefix_ = "t-" + crypto::RandomHex(6) + "/";
  }
  // The refusal test passes an unknown bucket or key id here. The secret is the same in both
  // cases.
  std::unique_ptr<S3Provider> Provider(std::string bucket = kBucket, std::string key = "S3RVER") const {
    return std::make_unique<S3Provider>(S3Settings{.bucket = std::move(bucket),
                                                   .region = "us-east-1",
                                                   .endpoint = endpoint_,
                                                   .access_key_id = std::move(key),
                                                   .secret_access_key = "S3RVER",
                                                   .session_token = ""});
  }
  // A file of `size` pseudo-random bytes.
  std::string MakeFile(const std::string& name, int64_t size) {
    std::string p = At(name);
    std::ofstream out(p, std::ios::binary);
    // The seed depends only on the size, so a failing size gives the same bytes on every run. A
    // xorshift state of zero would stay zero, but the constant has its top bit set and no
    // non-negative size can cancel it out.
    uint64_t x = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(size);
    std::string chunk(1 << 20, '\0');
    // Each round fills a whole 1 MiB chunk and the last round writes only what is left:
    // 150,000,000 bytes are 143 full chunks and then 53,632 bytes. Size 0 skips the loop and
    // leaves an empty file.
    for (int64_t left = size; left > 0;) {
      for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&chunk[i], &x, 8);
      }
      auto n = static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
      out.write(chunk.data(), n);
      left -= n;
    }
    // The stream is flushed and closed as the function returns, so the caller can open the path
    // straight away.
    return p;
  }
  static std::string FileHash(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    crypto::Sha256 h;
    std::string buf(1 << 20, '\0');
    // The last, short read sets the fail bit but still delivers bytes, which is why gcount is
    // tested too. For 6 MiB + 1 bytes, six full reads are followed by a failed one with gcount 1,
    // which is hashed, and then by one with gcount 0, which ends the loop.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      h.Update(buf.data(), static_cast<size_t>(in.gcount()));
    return crypto::HexEncode(h.Final());
  }
  // Runs a third-party client against the emulator; its standard output.
  std::string Tool(const std::string& name, const std::vector<std::string>& args) const {
    proc::Options o;
    // The RCLONE_CONFIG_EMU_ variables define the remote that the tests address as "emu:", with no
    // config file. Pointing the config files at /dev/null keeps the settings of the machine's user
    // out. The aws command gets its endpoint as an argument instead.
    o.env_set = {{"AWS_ACCESS_KEY_ID", "S3RVER"},
                 {"AWS_SECRET_ACCESS_KEY", "S3RVER"},
                 {"AWS_DEFAULT_REGION", "us-east-1"},
                 {"AWS_EC2_METADATA_DISABLED", "true"},
                 {"AWS_CONFIG_FILE", "/dev/null"},
                 {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"},
                 {"RCLONE_CONFIG", "/dev/null"},
                 {"RCLONE_CONFIG_EMU_TYPE", "s3"},
                 {"RCLONE_CONFIG_EMU_PROVIDER", "Other"},
                 {"RCLONE_CONFIG_EMU_ENDPOINT", endpoint_},
                 {"RCLONE_CONFIG_EMU_ACCESS_KEY_ID", "S3RVER"},
                 {"RCLONE_CONFIG_EMU_SECRET_ACCESS_KEY", "S3RVER"},
                 {"RCLONE_CONFIG_EMU_REGION", "us-east-1"}};
    o.env_unset = {"AWS_CA_BUNDLE", "AWS_PROFILE", "AWS_SESSION_TOKEN"};  // only this emulator, over plain HTTP
    proc::Output out;
    auto err = proc::Run(Context::Background(), name, args, o, out);
    // ASSERT_ macros work only in functions returning void, so a failing tool is recorded here and
    // the test goes on with whatever was printed.
    EXPECT_TRUE(err.ok()) << name << ": " << err.Message() << "\n" << out.error_output;
    return out.output;
  }

  std::string endpoint_, prefix_;
};

TEST_F(S3Emulator, UploadListAcrossPagesDownloadDelete) {
  auto s3 = Provider();
  // More keys than one list page holds (1000).
  std::string small = At("small.txt");
  Write(small, "x");
  constexpr int kKeys = 1003;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(s3->Upload(Context::Background(), small, prefix_ + "many/" + std::to_string(i)).ok()) << i;
  }
  Write(At("a.gz"), "not gzip at all");  // stored byte for byte: no compression on object stores
  // A space and a plus are easily mixed up in URL encoding. The listing, download and delete below
  // must all arrive at this same key.
  ASSERT_TRUE(s3->Upload(Context::Background(), At("a.gz"), prefix_ + "dir/a b+c.gz").ok());
  auto listed = s3->List(Context::Background(), prefix_ + "many/");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(listed->size(), size_t{kKeys});
  auto all = s3->List(Context::Background(), prefix_);
  ASSERT_TRUE(all.has_value());
  // The 1003 keys under "many/" and the one under "dir/".
  EXPECT_EQ(all->size(), size_t{kKeys + 1});
  EXPECT_EQ(s3->List(Context::Background(), prefix_ + "nothing/")->size(), 0u);
  // One level at a time: the thousand keys below "many/" are one folder.
  auto children = s3->ListChildren(Context::Background(), prefix_);
  ASSERT_TRUE(children.has_value()) << children.error().Message();
  // Names are relative to the prefix, and the trailing slash tells a folder from an object.
  EXPECT_EQ(*children, (std::vector<std::string>{"dir/", "many/"}));
  EXPECT_EQ(s3->ListChildren(Context::Background(), prefix_ + "dir/").value(), std::vector<std::string>{"a b+c.gz"});

  // The test does not create out/deep, so the download has to make the missing parent directories.
  std::string dst = At("out/deep/a.gz");
  ASSERT_TRUE(s3->Download(Context::Background(), prefix_ + "dir/a b+c.gz", dst).ok());
  EXPECT_EQ(Read(dst), "not gzip at all");

  ASSERT_TRUE(s3->Delete(Context::Background(), prefix_ + "dir/a b+c.gz").ok());
  EXPECT_TRUE(s3->Delete(Context::Background(), prefix_ + "dir/never-there").ok());  // the service reports success
  auto missing = s3->Download(Context::Background(), prefix_ + "dir/a b+c.gz", At("gone.txt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.Message().starts_with("failed to get s3 object: GET ")) << missing.Message();
  EXPECT_TRUE(str::Contains(missing.Message(), "NoSuchKey")) << missing.Message();
  EXPECT_FALSE(fs::Exists(At("gone.txt")));  // a missing object makes no local file
}

TEST_F(S3Emulator, SingleAndMultipartAroundTheThreshold) {
  // The real threshold's rule, then both sides of a small injected threshold against the service
  // (which request shapes are sent is checked against the fake server).
  EXPECT_FALSE(S3UsesMultipart(104857600));
  // 104857600 is 100 * 1024 * 1024. A file of exactly that size still goes up in one request, and
  // one more byte switches to parts.
  EXPECT_TRUE(S3UsesMultipart(104857601));
  auto s3 = Provider();
  const int64_t limit = 6 << 20;
  // At 6291456 bytes the file goes up whole. At 6291457 it is split into 5242880 and 1048577
  // bytes. The part size is not smaller because S3 refuses parts under 5 MiB, except for the last.
  s3->SetMultipartTuning(limit, {.part_size = 5 << 20, .concurrency = 2});
  for (int64_t size : {limit, limit + 1}) {
    std::string key = prefix_ + "edge-" + std::to_string(size);
    std::string src = MakeFile("edge.bin", size);
    ASSERT_TRUE(s3->Upload(Context::Background(), src, key).ok());
    ASSERT_TRUE(s3->Download(Context::Background(), key, At("edge.out")).ok());
    EXPECT_EQ(FileHash(At("edge.out")), FileHash(src));
  }
}

TEST_F(S3Emulator, LargeFileGoesUpInPartsAndComesBackIdentical) {
  auto s3 = Provider();
  // This is above the 104857600 threshold, so the upload goes in parts with the provider's own
  // tuning, which this test leaves alone.
  std::string src = MakeFile("big.bin", 150'000'000);
  std::string key = prefix_ + "big.bin";
  ASSERT_TRUE(s3->Upload(Context::Background(), src, key).ok());
  auto ls = Tool("aws", {"--endpoint-url", endpoint_, "s3", "ls", std::string("s3://") + kBucket + "/" + key});
  // The trailing space marks the end of the size column, so a longer number starting with the same
  // digits would not match.
  EXPECT_TRUE(str::Contains(ls, "150000000 ")) << ls;
  ASSERT_TRUE(s3->Download(Context::Background(), key, At("big.out")).ok());
  EXPECT_EQ(FileHash(At("big.out")), FileHash(src));
}

// Content streamed to a sink, large objects in ranges: every size around
// the part edges arrives byte for byte, to a sink and to a file alike; a
// missing object is a clear error before any byte.
TEST_F(S3Emulator, StreamedContentAroundThePartEdges) {
  auto s3 = Provider();
  s3->SetDownloadTuning(1000, 4);
  // Around the part size of 1000 these are: empty, a single byte, exactly one part, one byte over,
  // exactly four parts, and nine parts with 3 bytes left.
  for (int64_t size : {0, 1, 1000, 1001, 4000, 9003}) {
    SCOPED_TRACE(size);
    std::string src = MakeFile("edge.bin", size);
    std::string key = prefix_ + "edge-" + std::to_string(size);
    ASSERT_TRUE(s3->Upload(Context::Background(), src, key).ok());
    std::string got;
    // The sink appends with neither an offset nor a lock, so the comparison below holds only if
    // the pieces arrive in file order, one at a time.
    Error e = s3->DownloadTo(Context::Background(), key, [&](const char* d, size_t n) {
      got.append(d, n);
      return Error();
    });
    ASSERT_TRUE(e.ok()) << e.Message();
    EXPECT_TRUE(got == Read(src));
    ASSERT_TRUE(s3->Download(Context::Background(), key, At("edge.out")).ok());
    EXPECT_TRUE(Read(At("edge.out")) == got);
  }
  bool called = false;
  // The service answers a missing key with an error document. The flag shows that this body is not
  // handed to the sink as content.
  Error e = s3->DownloadTo(Context::Background(), prefix_ + "missing", [&](const char*, size_t) {
    called = true;
    return Error();
  });
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(str::Contains(e.Message(), "NoSuchKey")) << e.Message();
  EXPECT_FALSE(called);
}

TEST_F(S3Emulator, ThirdPartyClientsReadWhatWeStored) {
  auto s3 = Provider();
  // The length is given because the data starts with a NUL byte, where a plain C string would end:
  // four raw bytes, a space and "hello" make 10.
  std::string binary("\0\1\2\xff hello", 10);
  Write(At("one.bin"), binary);
  Write(At("two.txt"), "second object\n");
  ASSERT_TRUE(s3->Upload(Context::Background(), At("one.bin"), prefix_ + "x/one.bin").ok());
  ASSERT_TRUE(s3->Upload(Context::Background(), At("two.txt"), prefix_ + "x/y/two.txt").ok());

  // lsf prints paths relative to the folder it is given, so the random prefix does not show in the
  // expected text.
  EXPECT_EQ(Tool("rclone", {"lsf", "-R", "--files-only", std::string("emu:") + kBucket + "/" + prefix_ + "x"}),
            "one.bin\ny/two.txt\n");
  EXPECT_EQ(Tool("rclone", {"cat", std::string("emu:") + kBucket + "/" + prefix_ + "x/one.bin"}), binary);

  auto ls = Tool(
      "aws", {"--endpoint-url", endpoint_, "s3", "ls", "--recursive", std::string("s3://") + kBucket + "/" + prefix_});
  EXPECT_TRUE(str::Contains(ls, prefix_ + "x/one.bin")) << ls;
  EXPECT_TRUE(str::Contains(ls, prefix_ + "x/y/two.txt")) << ls;
  // With "-" as the destination, the aws command writes the object to its standard output.
  EXPECT_EQ(Tool("aws", {"--endpoint-url", endpoint_, "s3", "cp",
                         std::string("s3://") + kBucket + "/" + prefix_ + "x/y/two.txt", "-"}),
            "second object\n");
}

TEST_F(S3Emulator, RefusalsAreClearAndStoreNothing) {
  Write(At("f.txt"), "data");
  auto err = Provider("kb-no-such-bucket")->Upload(Context::Background(), At("f.txt"), prefix_ + "f.txt");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Message().starts_with("failed to upload file to s3: PUT ")) << err.Message();
  EXPECT_TRUE(str::Contains(err.Message(), "NoSuchBucket")) << err.Message();

  auto wrong = Provider(kBucket, "NOT-A-KEY");
  err = wrong->Upload(Context::Background(), At("f.txt"), prefix_ + "f.txt");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(str::Contains(err.Message(), "InvalidAccessKeyId")) << err.Message();
  // The key id is NOT-A-KEY in this provider, so the text S3RVER could only come from the secret.
  EXPECT_FALSE(str::Contains(err.Message(), "S3RVER")) << "the secret must never show";
  auto listed = wrong->List(Context::Background(), prefix_);
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().Message().starts_with("failed to list s3 objects: ")) << listed.error().Message();
  // The count needs a provider with the accepted key, since the other one cannot list at all.
  EXPECT_EQ(Provider()->List(Context::Background(), prefix_)->size(), 0u);
}

TEST_F(S3Emulator, CancelledMultipartUploadStoresNothing) {
  auto s3 = Provider();
  // One worker sends the 40 MiB as eight parts of 5 MiB in turn. The test relies on this taking
  // longer than the 150 ms before the cancel.
  s3->SetMultipartTuning(5 << 20, {.part_size = 5 << 20, .concurrency = 1});
  std::string src = MakeFile("c.bin", 40 << 20);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    c();
  });
  auto err = s3->Upload(ctx, src, prefix_ + "c.bin");
  // Join before the first ASSERT: a failed one returns from the test, and destroying a thread that
  // is still joinable ends the whole program.
  t.join();
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("failed to upload file to s3 with multipart upload: ")) << err.Message();
  // Parts become an object only through the completion request, which a cancelled upload does not
  // reach. The listing uses a fresh context because ctx has ended.
  EXPECT_EQ(s3->List(Context::Background(), prefix_)->size(), 0u);
}

}  // namespace
}  // namespace kb::storage
