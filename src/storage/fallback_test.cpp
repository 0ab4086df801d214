#include "storage/fallback.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "storage/local.h"
#include "storage/test_util.h"

namespace kb::storage {
namespace {

using testing::ScratchTest;

// A provider with only the four operations, whose failures are chosen by the test.
class ScriptedProvider : public BackupProvider {
 public:
  Error Delete(const std::string& key) override { return Record("delete " + key); }
  Error Download(const std::string& key, const std::string&) override { return Record("download " + key); }
  Result<std::vector<std::string>> List(const std::string& prefix) override {
    if (auto e = Record("list " + prefix)) return Fail(e);
    return std::vector<std::string>{"scripted"};
  }
  Error Upload(const std::string&, const std::string& key) override { return Record("upload " + key); }

  Error Record(std::string call) {
    calls.push_back(std::move(call));
    return fail.empty() ? Error() : Error::New(fail);
  }
  std::vector<std::string> calls;
  std::string fail;
};

class FallbackTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    vault = std::make_shared<LocalProvider>(At("vault"));
    primary = std::make_shared<LocalProvider>(At("primary"));
    fallback = std::make_unique<FallbackProvider>(std::vector<std::shared_ptr<BackupProvider>>{vault, primary});
    log::SetSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override {
    log::SetSink(nullptr);
    ScratchTest::TearDown();
  }
  // The log lines without their time stamp.
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }

  std::shared_ptr<LocalProvider> vault, primary;
  std::unique_ptr<FallbackProvider> fallback;
  std::vector<std::string> lines;
};

TEST_F(FallbackTest, DownloadTriesEachProviderInOrder) {
  Write(At("primary/snapshots/s/only-primary.txt"), "from primary");
  Write(At("vault/snapshots/s/both.txt"), "from vault");
  Write(At("primary/snapshots/s/both.txt"), "stale primary");

  ASSERT_FALSE(fallback->Download("snapshots/s/both.txt", At("out/both.txt")));
  EXPECT_EQ(Read(At("out/both.txt")), "from vault");
  EXPECT_TRUE(lines.empty());

  ASSERT_FALSE(fallback->Download("snapshots/s/only-primary.txt", At("out/p.txt")));
  EXPECT_EQ(Read(At("out/p.txt")), "from primary");
  EXPECT_EQ(Logged(), std::vector<std::string>{"level=INFO msg=\"fallback download succeeded on secondary provider\" "
                                               "providerIndex=1 remotePath=snapshots/s/only-primary.txt"});

  Error e = fallback->Download("snapshots/s/nowhere.txt", At("out/n.txt"));
  EXPECT_EQ(e.Message(),
            "all 2 providers failed to download snapshots/s/nowhere.txt: "
            "failed to open source file: open " +
                At("primary/snapshots/s/nowhere.txt") + ": No such file or directory");
  EXPECT_FALSE(fs::Exists(At("out/n.txt")));
}

TEST_F(FallbackTest, WritesAndListingsGoToTheFirstOnly) {
  Write(At("src.txt"), "data");
  Write(At("primary/snapshots/p/x"), "only in primary");
  ASSERT_FALSE(fallback->Upload(At("src.txt"), "snapshots/v/x"));
  EXPECT_EQ(Read(At("vault/snapshots/v/x")), "data");
  EXPECT_EQ(fallback->List("snapshots").value(), std::vector<std::string>{"snapshots/v/x"});

  // The first provider's own context upload is used when it has one.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(fallback->UploadContext(ctx, At("src.txt"), "snapshots/v/y").Message(),
            "failed to copy file: context canceled");

  // Without one, its plain upload is.
  auto scripted = std::make_shared<ScriptedProvider>();
  FallbackProvider plain({scripted, primary});
  EXPECT_FALSE(plain.UploadContext(ctx, At("src.txt"), "k"));
  scripted->fail = "list failed";
  EXPECT_EQ(plain.List("p").error().Message(), "list failed");
  EXPECT_EQ(scripted->calls, (std::vector<std::string>{"upload k", "list p"}));
}

TEST_F(FallbackTest, DeleteReachesEveryProviderAndJoinsFailures) {
  auto first = std::make_shared<ScriptedProvider>();
  auto third = std::make_shared<ScriptedProvider>();
  first->fail = "vault offline";
  third->fail = "access denied";
  Write(At("primary/snapshots/s/x"), "x");
  FallbackProvider chain({first, primary, third});

  Error e = chain.Delete("snapshots/s/x");
  EXPECT_EQ(e.Message(), "provider 0: vault offline\nprovider 2: access denied");
  EXPECT_FALSE(fs::Exists(At("primary/snapshots/s/x")));
  EXPECT_EQ(first->calls, std::vector<std::string>{"delete snapshots/s/x"});
  EXPECT_EQ(third->calls, std::vector<std::string>{"delete snapshots/s/x"});
  const std::string warn = "level=WARN msg=\"fallback delete failed on provider\" ";
  EXPECT_EQ(Logged(), (std::vector<std::string>{warn + "providerIndex=0 error=\"vault offline\"",
                                                warn + "providerIndex=2 error=\"access denied\""}));
  EXPECT_FALSE(fallback->Delete("snapshots/none"));
}

// Downloads may go to any member, so they run only as concurrently as the
// least concurrent one allows.
TEST_F(FallbackTest, DownloadConcurrencyIsThatOfItsLeastConcurrentMember) {
  EXPECT_EQ(fallback->DownloadConcurrency(), vault->DownloadConcurrency());
  FallbackProvider mixed({vault, std::make_shared<ScriptedProvider>()});
  EXPECT_EQ(mixed.DownloadConcurrency(), 1);
  EXPECT_EQ(FallbackProvider({}).DownloadConcurrency(), 1);
}

TEST_F(FallbackTest, NoProviders) {
  FallbackProvider empty({});
  const std::string want = "fallback provider has no configured providers";
  EXPECT_EQ(empty.Upload(At("src"), "k").Message(), want);
  EXPECT_EQ(empty.UploadContext(Context::Background(), At("src"), "k").Message(), want);
  EXPECT_EQ(empty.Download("k", At("dst")).Message(), want);
  EXPECT_EQ(empty.List("").error().Message(), want);
  EXPECT_EQ(empty.Delete("k").Message(), want);
}

}  // namespace
}  // namespace kb::storage
