// B2 specifics against the fake: exact bucket names, versions, large files.
#include "storage/b2.h"

#include <gtest/gtest.h>

#include "b2_fake.h"
#include "storage/test_util.h"

namespace kb::storage {
namespace {

class B2Test : public testing::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    fake_.AddBucket("Backups");
  }
  // Each call makes a new provider with no client yet, so its first operation authorises. The
  // temporary has to be returned directly, because the mutex inside makes the class impossible to
  // copy or move.
  B2Provider Provider(const std::string& bucket = "Backups") {
    return B2Provider("kid", "app-key", bucket, fake_.URL());
  }
  fakes::B2Fake fake_{"kid", "app-key"};
};

TEST_F(B2Test, BucketNameMustMatchExactly) {
  for (std::string name : {"backups", "BACKUPS", "Backups "}) {
    auto p = Provider(name);
    auto r = p.List(Context::Background(), "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "b2 bucket \"" + name + "\" not found");
  }
  // The right name works against the same fake, so the failures above come from the name alone.
  EXPECT_TRUE(Provider().List(Context::Background(), "").has_value());
}

TEST_F(B2Test, DeleteRemovesEveryVersion) {
  auto p = Provider();
  Write(At("f"), "one");
  ASSERT_TRUE(p.Upload(Context::Background(), At("f"), "k").ok());
  Write(At("f"), "two");
  ASSERT_TRUE(p.Upload(Context::Background(), At("f"), "k").ok());
  // "k2" starts with "k", so a delete that took the key as a prefix would remove this object too.
  ASSERT_TRUE(p.Upload(Context::Background(), At("f"), "k2").ok());
  EXPECT_EQ(fake_.Versions("Backups", "k"), 2);
  ASSERT_TRUE(p.Delete(Context::Background(), "k").ok());
  EXPECT_EQ(fake_.Versions("Backups", "k"), 0);
  EXPECT_EQ(*p.List(Context::Background(), ""), std::vector<std::string>{"k2"});
  Error e = p.Delete(Context::Background(), "k");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.Message(), "failed to delete b2 object: object \"k\" not found");
}

TEST_F(B2Test, LargeFileInParts) {
  fake_.SetRecommendedPartSize(1000);
  auto p = Provider();
  std::string data;
  // The pattern repeats every 251 bytes, which does not divide 1000. Bytes 0, 1000 and 2000 hold
  // 0, 247 and 243, so parts of 1000 joined in the wrong order would not compare equal.
  for (int i = 0; i < 2500; ++i) data += static_cast<char>(i % 251);
  Write(At("big"), data);
  ASSERT_TRUE(p.Upload(Context::Background(), At("big"), "big").ok());
  EXPECT_EQ(fake_.LargeFilesFinished(), 1);
  EXPECT_EQ(fake_.Objects("Backups")["big"], data);

  // A part refused on every attempt: the large file is cancelled, nothing stored.
  fake_.FailNext("POST", "/part/", fakes::HttpFake::Fault::Status500, 3);
  Error e = p.Upload(Context::Background(), At("big"), "big2");
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.Message().starts_with("failed to upload file to b2: POST ")) << e.Message();
  // The three queued faults use up every attempt; with a fourth the upload would have gone
  // through.
  EXPECT_TRUE(e.Message().ends_with("(after 3 attempts)")) << e.Message();
  EXPECT_EQ(fake_.UnfinishedLargeFiles(), 0u);
  EXPECT_EQ(*p.List(Context::Background(), ""), std::vector<std::string>{"big"});

  // Cancelled between parts: the same.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling when a part request arrives means the large file has already been started and needs
  // cleaning up.
  fake_.OnRequest([cancel = cancel](const httplib::Request& req) {
    if (req.path.starts_with("/part/")) cancel();
  });
  e = p.Upload(ctx, At("big"), "big3");
  fake_.OnRequest(nullptr);
  EXPECT_TRUE(Is(e, ErrCanceled())) << e.Message();
  // The cleanup has to reach the server although `ctx` is already cancelled, so it cannot depend
  // on that context.
  EXPECT_EQ(fake_.UnfinishedLargeFiles(), 0u);
  EXPECT_EQ(*p.List(Context::Background(), ""), std::vector<std::string>{"big"});
}

// A token that expires (they last a day) is renewed once and the call goes
// on, whatever the call: listing, simple and large uploads, downloads.
TEST_F(B2Test, ExpiredTokenIsRenewedOnce) {
  fake_.SetRecommendedPartSize(1000);
  auto p = Provider();
  Write(At("small"), "small object");
  std::string big;
  for (int i = 0; i < 2500; ++i) big += static_cast<char>(i % 253);
  Write(At("big"), big);
  ASSERT_TRUE(p.Upload(Context::Background(), At("small"), "small").ok());
  ASSERT_EQ(fake_.Authorizations(), 1);

  // The order matters: the download reads the "big" stored by the step before it, and the delete
  // removes the "small2" uploaded second.
  struct Step {
    std::string name;
    std::function<Error()> run;
  } steps[] = {
      {"list",
       [&] {
         auto r = p.List(Context::Background(), "");
         return r ? Error() : r.error();
       }},
      {"upload", [&] { return p.Upload(Context::Background(), At("small"), "small2"); }},
      {"large upload", [&] { return p.Upload(Context::Background(), At("big"), "big"); }},
      {"download", [&] { return p.Download(Context::Background(), "big", At("out/big")); }},
      {"delete", [&] { return p.Delete(Context::Background(), "small2"); }},
  };
  int auths = 1;
  for (const auto& s : steps) {
    fake_.ExpireToken();
    Error e = s.run();
    EXPECT_TRUE(e.ok()) << s.name << ": " << e.Message();
    // Exactly one more authorisation per step, from 2 after the list to 6 after the delete. The
    // large upload makes several requests and still may renew only once.
    EXPECT_EQ(fake_.Authorizations(), ++auths) << s.name;
  }
  EXPECT_EQ(Read(At("out/big")), big);
  // "small2" is missing because the last step deleted it.
  EXPECT_EQ(*p.List(Context::Background(), ""), (std::vector<std::string>{"big", "small"}));

  // A key that no longer works is not tried again and again.
  auto wrong = B2Provider("kid", "revoked", "Backups", fake_.URL());
  Error e = wrong.Upload(Context::Background(), At("small"), "x");
  ASSERT_FALSE(e.ok());
  // A retried refusal would end like the one in LargeFileInParts, with "(after 3 attempts)", so
  // the missing word shows that the key was refused on the first try.
  EXPECT_FALSE(e.Message().find("attempts") != std::string::npos) << e.Message();
}

}  // namespace
}  // namespace kb::storage
