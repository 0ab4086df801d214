/*
 * Tests the fallback provider against two real local folders, called vault and primary, and
 * against scripted members that fail on demand. The fixture captures log lines, so the tests check
 * what was logged as well as what was returned. Scripted members record their calls, which shows
 * whether a member was contacted at all. Together the tests cover the order of reads, the point
 * after which a read may no longer move on, the shared counter, cancellation, deletion and the
 * empty list.
 */
#include "storage/fallback.h"

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/log.h"
#include "core/text/strings.h"
#include "storage/file_io.h"
#include "storage/local.h"
#include "storage/test_util.h"

namespace kb::storage {
namespace {

using testing::ScratchTest;

// A provider with only the four operations, whose failures are chosen by the test.
class ScriptedProvider : public BackupProvider {
 public:
  Error Delete(const Context&, const std::string& key) override { return Record("delete " + key); }
  Error Download(const Context&, const std::string& key, const std::string& local_path) override {
    if (auto e = Record("download " + key); !e.ok()) return e;
    // With empty `content` the download reports success but creates no file.
    return content.empty() ? Error() : fs::WriteFileAtomic(local_path, content);
  }
  Result<std::vector<std::string>> List(const Context&, const std::string& prefix) override {
    if (auto e = Record("list " + prefix); !e.ok()) return Fail(e);
    return std::vector<std::string>{"scripted"};
  }
  Error Upload(const Context&, const std::string&, const std::string& key) override { return Record("upload " + key); }

  // The call is recorded before the failure is decided, so `calls` also holds the attempts that
  // failed.
  Error Record(std::string call) {
    calls.push_back(std::move(call));
    return fail.empty() ? Error() : Error::New(fail);
  }
  std::vector<std::string> calls;
  std::string fail;
  std::string content;  // what a download writes, when set
};

// A scripted provider that also streams: `content` in two pieces, failing
// after the first when `fail_midway` is set.
class StreamingProvider : public ScriptedProvider {
 public:
  Error DownloadTo(const Context& ctx, const std::string& key, const ContentSink& sink) override {
    return DownloadSizedTo(ctx, key, kUnknownSize, sink);
  }
  // The two ways to fail lie on either side of the handover: `fail` returns before the sink gets a
  // byte, `fail_midway` after it got the first half.
  Error DownloadSizedTo(const Context&, const std::string& key, int64_t expected_size,
                        const ContentSink& sink) override {
    if (auto e = Record("stream " + key + " expecting " + std::to_string(expected_size)); !e.ok()) return e;
    // The second piece takes the remainder, so an odd length loses nothing; "abcdef" is split into
    // "abc" and "def".
    const size_t half = content.size() / 2;
    if (auto e = sink(content.data(), half); !e.ok()) return e;
    if (fail_midway) return Error::New("connection reset");
    return sink(content.data() + half, content.size() - half);
  }
  Error DownloadSizedInto(const Context& ctx, const std::string& key, int64_t expected_size, ReplacementFile& out,
                          const ContentSink& check) override {
    // Goes through the same streaming code, so both failure modes apply here too. Bytes are
    // written to `out` before `check` sees them.
    return DownloadSizedTo(ctx, key, expected_size, [&](const char* d, size_t n) {
      if (auto e = out.Write(d, n); !e.ok()) return e;
      return check ? check(d, n) : Error();
    });
  }
  int DownloadConcurrency() const override { return 8; }
  bool fail_midway = false;
};

// The vault is member 0 and therefore preferred; the primary is member 1. Tests that need other
// members build their own FallbackProvider.
class FallbackTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    vault_ = std::make_shared<LocalProvider>(At("vault"));
    primary_ = std::make_shared<LocalProvider>(At("primary"));
    fallback_ = std::make_unique<FallbackProvider>(std::vector<std::shared_ptr<BackupProvider>>{vault_, primary_});
    // The sink holds `this`, so it must be removed in TearDown before the fixture is destroyed.
    log::SetSink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    log::SetSink(nullptr);
    ScratchTest::TearDown();
  }
  // The log lines without their time stamp.
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    // Cuts through the first space. In a line without one, npos + 1 wraps to 0 and the whole line
    // is kept.
    for (const auto& l : lines_) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }

  std::shared_ptr<LocalProvider> vault_, primary_;
  std::unique_ptr<FallbackProvider> fallback_;
  std::vector<std::string> lines_;
};

TEST_F(FallbackTest, DownloadTriesEachProviderInOrder) {
  Write(At("primary/snapshots/s/only-primary.txt"), "from primary");
  // The two copies of both.txt differ, so the content read back tells which member served it.
  Write(At("vault/snapshots/s/both.txt"), "from vault");
  Write(At("primary/snapshots/s/both.txt"), "stale primary");

  ASSERT_TRUE(fallback_->Download(Context::Background(), "snapshots/s/both.txt", At("out/both.txt")).ok());
  EXPECT_EQ(Read(At("out/both.txt")), "from vault");
  // A read served by the first member logs nothing.
  EXPECT_TRUE(lines_.empty());

  ASSERT_TRUE(fallback_->Download(Context::Background(), "snapshots/s/only-primary.txt", At("out/p.txt")).ok());
  EXPECT_EQ(Read(At("out/p.txt")), "from primary");
  // The WARN carries the vault's error, not the primary's. Backslashes in the path are doubled to
  // match the quoted form in the log. The list is compared whole, so the Debug line that Read
  // writes between members must not be in it.
  EXPECT_EQ(Logged(), std::vector<std::string>{"level=WARN msg=\"fallback download succeeded on secondary provider\" "
                                               "providerIndex=1 remotePath=snapshots/s/only-primary.txt "
                                               "firstError=\"failed to open source file: open " +
                                               str::ReplaceAll(At("vault/snapshots/s/only-primary.txt"), "\\", "\\\\") +
                                               ": No such file or directory\""});
  // Only the second download counts; the first was served by member 0.
  EXPECT_EQ(fallback_->FallbackReads(), 1);

  // When every member fails, the message ends with the last member's error, so the path in it is
  // the primary's.
  Error e = fallback_->Download(Context::Background(), "snapshots/s/nowhere.txt", At("out/n.txt"));
  EXPECT_EQ(e.Message(),
            "all 2 providers failed to download snapshots/s/nowhere.txt: "
            "failed to open source file: open " +
                At("primary/snapshots/s/nowhere.txt") + ": No such file or directory");
  EXPECT_FALSE(fs::Exists(At("out/n.txt")));
}

TEST_F(FallbackTest, WritesAndListingsGoToTheFirstOnly) {
  Write(At("src.txt"), "data");
  // A listing that merged the members would show this key too.
  Write(At("primary/snapshots/p/x"), "only in primary");
  ASSERT_TRUE(fallback_->Upload(Context::Background(), At("src.txt"), "snapshots/v/x").ok());
  EXPECT_EQ(Read(At("vault/snapshots/v/x")), "data");
  EXPECT_EQ(fallback_->List(Context::Background(), "snapshots").value(), std::vector<std::string>{"snapshots/v/x"});

  // The caller's context reaches the first provider.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The text comes from the vault's own copy step: the wrapper adds nothing to a forwarded error.
  EXPECT_EQ(fallback_->Upload(ctx, At("src.txt"), "snapshots/v/y").Message(), "failed to copy file: context canceled");

  // What it does with the context is its own affair.
  auto scripted = std::make_shared<ScriptedProvider>();
  FallbackProvider plain({scripted, primary_});
  // ScriptedProvider ignores its context, so the upload succeeds although `ctx` is cancelled. This
  // shows that the wrapper makes no check of its own on writes.
  EXPECT_TRUE(plain.Upload(ctx, At("src.txt"), "k").ok());
  scripted->fail = "list failed";
  // The primary could have answered this listing, but a failed listing is not taken to a second
  // member.
  EXPECT_EQ(plain.List(Context::Background(), "p").error().Message(), "list failed");
  EXPECT_EQ(scripted->calls, (std::vector<std::string>{"upload k", "list p"}));
}

TEST_F(FallbackTest, DeleteReachesEveryProviderAndJoinsFailures) {
  auto first = std::make_shared<ScriptedProvider>();
  auto third = std::make_shared<ScriptedProvider>();
  first->fail = "vault offline";
  third->fail = "access denied";
  Write(At("primary/snapshots/s/x"), "x");
  // The working member stands between two failing ones, so the test fails if the loop stops at the
  // first error or skips a member after one.
  FallbackProvider chain({first, primary_, third});

  Error e = chain.Delete(Context::Background(), "snapshots/s/x");
  // Failures are joined by a newline and numbered by position in the list; provider 1 succeeded
  // and is absent.
  EXPECT_EQ(e.Message(), "provider 0: vault offline\nprovider 2: access denied");
  EXPECT_FALSE(fs::Exists(At("primary/snapshots/s/x")));
  EXPECT_EQ(first->calls, std::vector<std::string>{"delete snapshots/s/x"});
  EXPECT_EQ(third->calls, std::vector<std::string>{"delete snapshots/s/x"});
  const std::string warn = "level=WARN msg=\"fallback delete failed on provider\" ";
  EXPECT_EQ(Logged(), (std::vector<std::string>{warn + "providerIndex=0 error=\"vault offline\"",
                                                warn + "providerIndex=2 error=\"access denied\""}));
  // Neither local folder has this key: deleting what is not there counts as success.
  EXPECT_TRUE(fallback_->Delete(Context::Background(), "snapshots/none").ok());
}

// Downloads may go to any member, so they run only as concurrently as the
// least concurrent one allows.
TEST_F(FallbackTest, DownloadConcurrencyIsThatOfItsLeastConcurrentMember) {
  // Both members are local providers with the same concurrency, so the minimum equals the vault's.
  EXPECT_EQ(fallback_->DownloadConcurrency(), vault_->DownloadConcurrency());
  FallbackProvider mixed({vault_, std::make_shared<ScriptedProvider>()});
  // ScriptedProvider does not override the concurrency, and the base class's value pulls the
  // minimum down to 1.
  EXPECT_EQ(mixed.DownloadConcurrency(), 1);
  // With no members the loop leaves n at 0, which is then raised to 1, so callers can use the
  // result as a worker count.
  EXPECT_EQ(FallbackProvider({}).DownloadConcurrency(), 1);
}

// What the members can do, the pair can do: with a vault configured,
// restores and verifications keep their streamed, parallel path.
TEST_F(FallbackTest, OffersTheCapabilitiesOfItsMembers) {
  // Calls go through the base class, as a caller would make them, so a capability that is not
  // forwarded would show up as the base's default.
  BackupProvider* pair = fallback_.get();
  EXPECT_EQ(pair->UploadConcurrency(), vault_->UploadConcurrency());
  EXPECT_GT(pair->DownloadConcurrency(), 1);
  EXPECT_EQ(pair->LocalFolder(), vault_->LocalFolder());
  EXPECT_FALSE(pair->SupportsServerSideEncryption());

  Write(At("src.txt"), "payload");
  auto up = pair->UploadDigest(Context::Background(), At("src.txt"), "snapshots/s/f.gz", Placement::Replace);
  ASSERT_TRUE(up) << up.error().Message();
  // Size and digest describe the source bytes, the 7 characters of "payload", even though the key
  // ends in .gz.
  EXPECT_EQ(up->size, 7);
  EXPECT_EQ(up->sha256, crypto::HexEncode(crypto::Sha256Of("payload")));
  EXPECT_TRUE(fs::Exists(At("vault/snapshots/s/f.gz")));

  std::string got;
  ASSERT_TRUE(pair->DownloadSizedTo(Context::Background(), "snapshots/s/f.gz", 7,
                                    [&](const char* d, size_t n) {
                                      got.append(d, n);
                                      return Error();
                                    })
                  .ok());
  EXPECT_EQ(got, "payload");
  // The expected size reaches the member: a vault copy that expands far
  // past it is refused. Part of it was handed over, so it is not retried.
  Write(At("zeros"), std::string(70 << 20, '\0'));
  ASSERT_TRUE(vault_->Upload(Context::Background(), At("zeros"), "snapshots/s/bomb.gz").ok());
  // The primary holds a good copy of 7 bytes under the same key. If the read were retried there it
  // would succeed, and the error expected below would be missing.
  ASSERT_TRUE(primary_->Upload(Context::Background(), At("src.txt"), "snapshots/s/bomb.gz").ok());
  int64_t seen = 0;
  Error e = pair->DownloadSizedTo(Context::Background(), "snapshots/s/bomb.gz", 7, [&](const char*, size_t n) {
    seen += static_cast<int64_t>(n);
    return Error();
  });
  EXPECT_EQ(e.Message(),
            "provider 0 failed part way through snapshots/s/bomb.gz: failed to decompress file: "
            "content runs far past the expected 7 bytes");
  // The sink may see up to 67,108,871 bytes, while the content has 73,400,320.
  EXPECT_LE(seen, (int64_t{64} << 20) + 7);
  EXPECT_EQ(fallback_->FallbackReads(), 0);

  // Each member streams through its own fast path, handed the expected size.
  auto first = std::make_shared<StreamingProvider>();
  auto second = std::make_shared<StreamingProvider>();
  first->content = second->content = "streamed";
  FallbackProvider streaming({first, second});
  // The replacement file is a temporary that lives until the end of the full expression, which is
  // long enough for the call. It is not committed, since only the calls matter here.
  ASSERT_TRUE(
      streaming.DownloadSizedInto(Context::Background(), "k", 8, *ReplacementFile::Create(At("into")).value(), nullptr)
          .ok());
  // A single entry with the size 8, the length of "streamed", shows that the sized form was used
  // directly and not a plain download.
  EXPECT_EQ(first->calls, std::vector<std::string>{"stream k expecting 8"});
  EXPECT_TRUE(second->calls.empty());
  EXPECT_EQ(streaming.DownloadConcurrency(), 8);
  EXPECT_EQ(streaming.FallbackReads(), 0);
}

// A streamed read falls back only while the caller has seen nothing of the
// failed member's content; every fallback is a WARN and counted in the
// counter the vault shares between its readers.
TEST_F(FallbackTest, StreamedReadsFallBackWhileNothingWasHandedOver) {
  // Both providers below receive this counter, so its total covers the reads of either.
  auto reads = std::make_shared<FallbackReadCounter>();
  auto broken = std::make_shared<StreamingProvider>();
  // Fails before the sink is called, so moving to the next member is allowed.
  broken->fail = "vault offline";
  auto plain = std::make_shared<ScriptedProvider>();  // downloads to files only
  plain->content = "from the primary";
  FallbackProvider pair({broken, plain}, reads);
  auto collect = [](std::string& into) {
    // The returned callback refers to the string and does not copy it, so the string must outlive
    // the read.
    return [&into](const char* d, size_t n) {
      into.append(d, n);
      return Error();
    };
  };

  std::string got;
  // The second member has no streaming of its own, yet the caller's sink still receives its
  // content.
  ASSERT_TRUE(pair.DownloadTo(Context::Background(), "snapshots/s/x", collect(got)).ok());
  EXPECT_EQ(got, "from the primary");
  auto out = CreateCopyDestination(At("restored/x")).value();
  // 16 is the length of "from the primary". The null `check` is allowed: the fallback puts its own
  // callback in its place.
  ASSERT_TRUE(pair.DownloadSizedInto(Context::Background(), "snapshots/s/x", 16, *out, nullptr).ok());
  // A successful read only fills `out`; the file appears under its final name through the caller's
  // commit.
  ASSERT_TRUE(out->Commit().ok());
  EXPECT_EQ(Read(At("restored/x")), "from the primary");
  EXPECT_EQ(Tree(At("restored")), std::vector<std::string>{"x"});  // the member's staging file is gone
  const std::string warn =
      "level=WARN msg=\"fallback download succeeded on secondary provider\" providerIndex=1 "
      "remotePath=snapshots/s/x firstError=\"vault offline\"";
  // Two reads fell back, one through a sink and one into a file, and each logged the same line.
  EXPECT_EQ(Logged(), (std::vector<std::string>{warn, warn}));
  // Another reader sharing the counter adds to the same count.
  FallbackProvider other({vault_, primary_}, reads);
  Write(At("primary/snapshots/s/y"), "y");
  ASSERT_TRUE(other.Download(Context::Background(), "snapshots/s/y", At("y")).ok());
  // Two reads through `pair` and one through `other` make 3, and either provider would report that
  // total.
  EXPECT_EQ(reads->Count(), 3);
  EXPECT_EQ(pair.FallbackReads(), 3);

  // Half the content came before the failure: the read ends there.
  broken->fail.clear();
  broken->fail_midway = true;
  broken->content = "abcdef";
  // Cleared so that an empty list below proves this member was not contacted by the next read.
  plain->calls.clear();
  got.clear();
  Error e = pair.DownloadTo(Context::Background(), "snapshots/s/x", collect(got));
  EXPECT_EQ(e.Message(), "provider 0 failed part way through snapshots/s/x: connection reset");
  // Half of 6 bytes arrived before the failure. A retry would have appended the primary's text
  // after "abc".
  EXPECT_EQ(got, "abc");
  EXPECT_TRUE(plain->calls.empty());
  EXPECT_EQ(reads->Count(), 3);
}

// A stop reaches the member that is reading, and a read it ended is not
// taken to the next member.
TEST_F(FallbackTest, ACancelledContextStopsTheReadAtItsMember) {
  // Both members hold the key, so the errors below come from the cancellation and not from a
  // missing file.
  Write(At("vault/snapshots/s/x"), "in the vault");
  Write(At("primary/snapshots/s/x"), "in the primary");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto none = [](const char*, size_t) { return Error(); };
  auto out = CreateCopyDestination(At("restored/x")).value();
  // Covers the three destinations: a local path, a sink and a replacement file. The expected size
  // 12 is the length of "in the vault".
  const Error errs[] = {
      fallback_->Download(ctx, "snapshots/s/x", At("out/x")),
      fallback_->DownloadTo(ctx, "snapshots/s/x", none),
      fallback_->DownloadSizedInto(ctx, "snapshots/s/x", 12, *out, nullptr),
  };
  // Is looks for the cancellation as the cause, so the test does not depend on the wording each
  // form uses.
  for (const Error& e : errs) EXPECT_TRUE(Is(e, ErrCanceled())) << e.Message();
  EXPECT_FALSE(fs::Exists(At("out/x")));
  EXPECT_EQ(fallback_->FallbackReads(), 0);
  // No line at all means that the reads neither fell back nor were reported as failing part way.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(FallbackTest, NoProviders) {
  FallbackProvider empty({});
  const std::string want = "fallback provider has no configured providers";
  EXPECT_EQ(empty.Upload(Context::Background(), At("src"), "k").Message(), want);
  EXPECT_EQ(empty.Download(Context::Background(), "k", At("dst")).Message(), want);
  // A null sink does no harm here, because Read returns before it runs the attempt that would use
  // it.
  EXPECT_EQ(empty.DownloadTo(Context::Background(), "k", nullptr).Message(), want);
  EXPECT_EQ(empty.UploadDigest(Context::Background(), At("src"), "k", Placement::Replace).error().Message(), want);
  EXPECT_EQ(empty.List(Context::Background(), "").error().Message(), want);
  EXPECT_EQ(empty.Delete(Context::Background(), "k").Message(), want);
}

}  // namespace
}  // namespace kb::storage
