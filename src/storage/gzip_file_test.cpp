#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/os/process.h"
#include "storage/gzip_writer.h"
#include "storage/local.h"
#include "storage/test_util.h"

namespace kb::storage {
namespace {

namespace stdfs = std::filesystem;
using testing::ScratchTest;

// Text and noise, so the stream has both compressible and stored stretches,
// and more than one copy buffer.
std::string SampleData(size_t n) {
  std::string s;
  s.reserve(n);
  uint32_t x = 12345;
  while (s.size() < n) {
    if ((s.size() / 4096) % 3 == 0) {
      x = x * 1103515245 + 12345;
      s.push_back(static_cast<char>(x >> 16));
    } else {
      s += "line of backup text ";
    }
  }
  s.resize(n);
  return s;
}

std::string RunTool(const std::vector<std::string>& args, const std::string& stdin_data = "") {
  proc::Options opts;
  if (!stdin_data.empty()) opts.stdin_data = stdin_data;
  proc::Output out;
  Error e = proc::Run(Context::Background(), "gzip", args, opts, out);
  EXPECT_TRUE(e.ok()) << e.Message() << "\n" << out.error_output;
  return out.output;
}

class GzipTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (!proc::LookPath("gzip")) GTEST_SKIP() << "gzip is not installed";
  }
};

TEST_F(GzipTest, RoundTripReadableByGzip) {
  const std::string data = SampleData(3 * 1024 * 1024 + 5);
  Write(At("data.bin"), data);
  const int64_t mtime_sec = 1'700'000'123;
  stdfs::last_write_time(At("data.bin"),
                         std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime_sec))));
  LocalProvider provider(At("base"));
  ASSERT_TRUE(provider.Upload(Context::Background(), At("data.bin"), "snapshots/s/files/data.bin.gz").ok());
  const std::string stored = At("base/snapshots/s/files/data.bin.gz");

  // The header carries the source's modification time and name.
  std::string gz = Read(stored);
  ASSERT_GT(gz.size(), 10u);
  uint32_t header_time = 0;
  for (int i = 3; i >= 0; --i) header_time = header_time << 8 | static_cast<unsigned char>(gz[4 + i]);
  EXPECT_EQ(header_time, mtime_sec);
  EXPECT_LT(gz.size(), data.size() / 2);
  std::string listing = RunTool({"-lvN", stored});
  EXPECT_NE(listing.find(std::to_string(data.size()) + " "), std::string::npos) << listing;
  EXPECT_NE(listing.find("data.bin\n"), std::string::npos) << listing;
  EXPECT_EQ(RunTool({"-dc", stored}), data);

  ASSERT_TRUE(provider.Download(Context::Background(), "snapshots/s/files/data.bin.gz", At("out/data.bin")).ok());
  EXPECT_EQ(Read(At("out/data.bin")), data);
}

TEST_F(GzipTest, ReadsWhatGzipWrites) {
  // Two members, as `cat a.gz b.gz` gives; an empty file compresses too.
  const std::string a = SampleData(200000), b = "second member\n";
  Write(At("base/two.gz"), RunTool({"-c"}, a) + RunTool({"-9", "-c"}, b));
  Write(At("empty"), "");
  LocalProvider provider(At("base"));
  ASSERT_TRUE(provider.Upload(Context::Background(), At("empty"), "empty.gz").ok());
  ASSERT_TRUE(provider.Download(Context::Background(), "two.gz", At("two")).ok());
  ASSERT_TRUE(provider.Download(Context::Background(), "empty.gz", At("empty.out")).ok());
  EXPECT_EQ(Read(At("two")), a + b);
  EXPECT_EQ(Read(At("empty.out")), "");
  EXPECT_EQ(RunTool({"-dc", At("base/empty.gz")}), "");
}

TEST_F(GzipTest, BadObjectsFailWithoutTouchingTheDestination) {
  const std::string good = RunTool({"-c"}, SampleData(100000));
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"empty", "", "failed to create gzip reader: EOF"},
           {"short", "\x1f\x8b", "failed to create gzip reader: unexpected EOF"},
           {"not gzip", "plain text, not compressed", "failed to create gzip reader: gzip: invalid header"},
           {"truncated", good.substr(0, good.size() / 2), "failed to decompress file: unexpected EOF"},
           {"bad checksum", bad_crc, "failed to decompress file: gzip: invalid checksum"},
           {"trailing garbage", good + "garbage!!!", "failed to decompress file: gzip: invalid header"},
       }) {
    SCOPED_TRACE(c.name);
    Write(At("obj.gz"), c.content);
    Write(At("restore/existing"), "before");
    EXPECT_EQ(DecompressFile(Context::Background(), At("obj.gz"), At("restore/existing")).Message(), c.want);
    EXPECT_EQ(DecompressFile(Context::Background(), At("obj.gz"), At("restore/fresh")).Message(), c.want);
    EXPECT_EQ(Tree(At("restore")), std::vector<std::string>{"existing"});
    EXPECT_EQ(Read(At("restore/existing")), "before");
  }
}

TEST_F(GzipTest, ExpansionLimit) {
  Write(At("src"), std::string(1000, 'z'));
  ASSERT_TRUE(CompressFileContext(Context::Background(), At("src"), At("obj.gz")).ok());
  EXPECT_TRUE(DecompressFile(Context::Background(), At("obj.gz"), At("at-limit"), 1000).ok());
  EXPECT_EQ(Read(At("at-limit")), std::string(1000, 'z'));
  EXPECT_EQ(DecompressFile(Context::Background(), At("obj.gz"), At("over-limit"), 999).Message(),
            "failed to decompress file: decompressed size exceeds the limit of 999 bytes");
  EXPECT_FALSE(fs::Exists(At("over-limit")));
}

class ExpectedSizeTest : public ScratchTest {
 protected:
  // What a sized download of `key` hands over, or its error.
  Result<int64_t> Expand(const std::string& key, int64_t expected_size) {
    LocalProvider provider(At("base"));
    int64_t got = 0;
    Error e = provider.DownloadSizedTo(Context::Background(), key, expected_size, [&](const char*, size_t n) {
      got += static_cast<int64_t>(n);
      return Error();
    });
    if (!e.ok()) return Fail(e);
    return got;
  }
  // A gzip object of one member holding `n` zero bytes, whose trailer claims
  // `claimed_size` bytes when given.
  void Store(const std::string& key, size_t n, uint32_t claimed_size = 0) {
    Write(At("zeros"), std::string(n, '\0'));
    ASSERT_TRUE(CompressFileContext(Context::Background(), At("zeros"), At("member.gz")).ok());
    std::string member = Read(At("member.gz"));
    if (claimed_size) {  // a trailer that lies about the size
      for (int i = 0; i < 4; ++i) member[member.size() - 4 + i] = static_cast<char>(claimed_size >> (8 * i));
    }
    Write(At("base/" + key), member);
  }
};

// The expansion of a ".gz" object is bounded by the size its reader expects
// rather than by a fixed limit (objects over that limit round-trip in the
// long tests): a small object that expands far past it is refused however
// its trailer reads, one near it comes back.
TEST_F(ExpectedSizeTest, ExpansionFollowsTheExpectedSize) {
  const int64_t mib = 1 << 20;
  Store("bomb.gz", 128 << 20);  // 128 MiB from about 128 KiB
  Store("liar.gz", 128 << 20, 1000);
  Store("exact.gz", 1000);
  struct Case {
    const char* name;
    std::string key;
    int64_t expected;
    std::string want;  // the error, or empty
  };
  for (const auto& c : std::vector<Case>{
           {"bomb", "bomb.gz", mib, "failed to decompress file: content runs far past the expected 1048576 bytes"},
           {"trailer claims the expected size", "liar.gz", 1000,
            "failed to decompress file: content runs far past the expected 1000 bytes"},
           {"a little more than recorded: the caller's digest decides", "exact.gz", 999, ""},
           {"exactly the expected size", "exact.gz", 1000, ""},
           {"no expected size: the caller bounds it", "bomb.gz", kUnknownSize, ""},
           {"smaller than expected: the caller's check decides", "exact.gz", 1001, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto got = Expand(c.key, c.expected);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want);
  }

  // The file forms take the bound too, and leave nothing behind when refused.
  LocalProvider provider(At("base"));
  EXPECT_EQ(DownloadFile(Context::Background(), provider, "bomb.gz", mib, At("out/bomb")).Message(),
            "failed to decompress file: content runs far past the expected 1048576 bytes");
  EXPECT_FALSE(fs::Exists(At("out/bomb")));
  ASSERT_TRUE(DownloadFile(Context::Background(), provider, "exact.gz", 1000, At("out/exact")).ok());
  EXPECT_EQ(Read(At("out/exact")), std::string(1000, '\0'));
  EXPECT_EQ(Tree(At("out")), std::vector<std::string>{"exact"});
}

TEST_F(GzipTest, BlockSizesGiveOneMemberThatGzipReads) {
  const size_t b = kGzipBlockSize;
  struct Case {
    const char* name;
    size_t size;
  };
  for (const Case& c : std::vector<Case>{{"empty", 0},
                                         {"one byte", 1},
                                         {"one block less one", b - 1},
                                         {"one block", b},
                                         {"one block and one", b + 1},
                                         {"two blocks", 2 * b},
                                         {"many blocks", 9 * b + 12345}}) {
    SCOPED_TRACE(c.name);
    const std::string data = SampleData(c.size);
    Write(At("in/file.txt"), data);
    ASSERT_TRUE(CompressFileContext(Context::Background(), At("in/file.txt"), At("obj.gz")).ok());
    RunTool({"-t", At("obj.gz")});
    EXPECT_EQ(RunTool({"-dc", At("obj.gz")}), data);
    // One member: the listing takes its size from the only trailer, and the name from the header.
    std::string listing = RunTool({"-lvN", At("obj.gz")});
    EXPECT_NE(listing.find(" " + std::to_string(c.size) + " "), std::string::npos) << listing;
    EXPECT_NE(listing.find("file.txt\n"), std::string::npos) << listing;
    ASSERT_TRUE(DecompressFile(Context::Background(), At("obj.gz"), At("out")).ok());
    EXPECT_EQ(Read(At("out")), data);
  }
}

TEST_F(GzipTest, IncompressibleBlocksJoin) {
  std::string noise(3 * kGzipBlockSize + 7, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& ch : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  Write(At("noise"), noise);
  ASSERT_TRUE(CompressFileContext(Context::Background(), At("noise"), At("noise.gz")).ok());
  EXPECT_EQ(RunTool({"-dc", At("noise.gz")}), noise);
}

TEST_F(GzipTest, CancelledCompressionLeavesNothing) {
  // Cancelled before the start and while blocks are in flight.
  Write(At("big"), SampleData(6 * kGzipBlockSize));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Error e = CompressFileContext(ctx, At("big"), At("out/obj.gz"));
  EXPECT_TRUE(Is(e, ErrCanceled())) << e.Message();
  EXPECT_EQ(Tree(At("out")), std::vector<std::string>{});

  struct CancelAfter : Reader {
    Reader& inner;
    CancelFunc cancel;
    int reads = 0;
    CancelAfter(Reader& r, CancelFunc c) : inner(r), cancel(std::move(c)) {}
    Result<size_t> Read(char* buf, size_t n) override {
      if (++reads == 3) cancel();
      return inner.Read(buf, n);
    }
  };
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  auto file = InputFile::Open(At("big"));
  ASSERT_TRUE(file.has_value());
  CancelAfter counting(**file, cancel2);
  ContextReader reader(ctx2, counting);
  auto out = ReplacementFile::Create(At("out/obj.gz"));
  ASSERT_TRUE(out.has_value());
  Error copy_err = WriteGzip(reader, **out, "big", nullptr);
  EXPECT_TRUE(Is(copy_err, ErrCanceled())) << copy_err.Message();
  out->reset();
  EXPECT_EQ(Tree(At("out")), std::vector<std::string>{});
}

}  // namespace
}  // namespace kb::storage

namespace kb::storage {
namespace {

// A short read is the end only when the file holds nothing beyond it: a file
// that grew after the read that came short is read on, and the look at the
// handle that found the end is the file's state once read.
class InputFileTest : public ScratchTest {};

TEST_F(InputFileTest, EndIsWhatTheHandleShows) {
  Write(At("f"), "0123456789");
  auto in = InputFile::Open(At("f"));
  ASSERT_TRUE(in);
  char buf[64];
  auto n = (*in)->Read(buf, 4);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ((*in)->AtEnd(), nullptr);
  // The file grows before the next read; that read still comes short of the buffer.
  std::ofstream(At("f"), std::ios::app) << "abc";
  std::string got(buf, *n);
  while (auto m = (*in)->Read(buf, sizeof buf)) {
    if (*m == 0) break;
    got.append(buf, *m);
  }
  EXPECT_EQ(got, "0123456789abc");
  ASSERT_NE((*in)->AtEnd(), nullptr);
  EXPECT_EQ((*in)->AtEnd()->size, 13);
  EXPECT_EQ((*in)->AtEnd()->type, fs::FileType::Regular);
  auto state = (*in)->State();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->size, 13);
  EXPECT_TRUE((*in)->Close().ok());
}

}  // namespace
}  // namespace kb::storage
