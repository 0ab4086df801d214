// The provider contract, the same for every object store: Azure Blob on the
// emulator, Google Cloud Storage and B2 on the fakes.
#include <gtest/gtest.h>

#include <thread>

#include "cloud_backends.h"
#include "core/crypto.h"
#include "storage/test_util.h"

namespace kb::storage {
namespace {

using fakes::HttpFake;

// What each service says when something is wrong, in part.
struct Expect {
  std::string wrong_credentials;
  std::string missing_bucket;
};

const Expect& ExpectFor(const std::string& name) {
  static const std::map<std::string, Expect> table = {
      {"azure", {": 403: ", ": 404: ContainerNotFound: The specified container does not exist."}},
      {"gcs",
       {"oauth2: cannot fetch token: 400 invalid_grant: Invalid JWT Signature.",
        ": 404: The specified bucket does not exist."}},
      {"b2", {"failed to create b2 client: GET ", "b2 bucket \"missing"}},
  };
  return table.at(name);
}

// The error of a listing, or no error.
Error ListErr(BackupProvider& p, const std::string& prefix) {
  auto r = p.List(Context::Background(), prefix);
  return r ? Error() : r.error();
}

class ObjectStoreTest : public testing::ScratchTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    std::string why;
    backend_ = fakes::MakeBackend(GetParam(), &why);
    if (!backend_) GTEST_SKIP() << why;
  }
  std::string Local(const std::string& name, std::string_view data) {
    std::string p = At("src/" + name);
    Write(p, data);
    return p;
  }
  std::unique_ptr<fakes::CloudBackend> backend_;
};

TEST_P(ObjectStoreTest, UploadListDownloadDelete) {
  auto p = backend_->Fresh(2);  // two keys a page: every listing below spans pages
  std::string blob(300 * 1024 + 7, '\0');
  ASSERT_FALSE(crypto::RandomBytes(blob.data(), blob.size()));
  const std::map<std::string, std::string> objects = {
      {"snap/a.txt", "hello"},
      {"snap/dir/empty", ""},
      {"snap/dir/sp ace +&=%\xc3\xbc.bin", blob},
      {"snap/m.gz", "not gzip: stored as it is"},
      {"snapshot-other/z", "z"},
  };
  int i = 0;
  for (const auto& [key, data] : objects) {
    Error e = p->Upload(Context::Background(), Local(std::to_string(i++), data), key);
    ASSERT_FALSE(e) << key << ": " << e.Message();
  }

  auto all = p->List(Context::Background(), "");
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  std::vector<std::string> want;
  for (const auto& [k, v] : objects) want.push_back(k);
  EXPECT_EQ(*all, want);
  auto some = p->List(Context::Background(), "snap/dir/");
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(*some, (std::vector<std::string>{"snap/dir/empty", "snap/dir/sp ace +&=%\xc3\xbc.bin"}));
  EXPECT_EQ(p->List(Context::Background(), "nothing/")->size(), 0u);

  for (const auto& [key, data] : objects) {
    std::string dst = At("out/" + key);
    ASSERT_FALSE(p->Download(Context::Background(), key, dst)) << key;
    EXPECT_EQ(Read(dst), data) << key;
  }

  // Uploading again replaces; deleting removes; a missing object is an error
  // that leaves an existing local file as it was.
  ASSERT_FALSE(p->Upload(Context::Background(), Local("new", "replaced"), "snap/a.txt"));
  ASSERT_FALSE(p->Download(Context::Background(), "snap/a.txt", At("out/a")));
  EXPECT_EQ(Read(At("out/a")), "replaced");
  ASSERT_FALSE(p->Delete(Context::Background(), "snap/a.txt"));
  EXPECT_EQ(p->List(Context::Background(), "snap/a")->size(), 0u);
  Error e = p->Download(Context::Background(), "snap/a.txt", At("out/a"));
  ASSERT_TRUE(e);
  EXPECT_EQ(Read(At("out/a")), "replaced");
  e = p->Download(Context::Background(), "snap/a.txt", At("out/none"));
  ASSERT_TRUE(e);
  EXPECT_FALSE(std::filesystem::exists(At("out/none")));
  EXPECT_TRUE(p->Delete(Context::Background(), "snap/a.txt"));
}

TEST_P(ObjectStoreTest, ArgumentChecks) {
  auto p = backend_->Fresh();
  const struct {
    Error err;
    std::string want;
  } cases[] = {
      {p->Upload(Context::Background(), "", "k"), "local source path is required"},
      {p->Upload(Context::Background(), At("x"), ""), "remote path is required"},
      {p->Download(Context::Background(), "", At("x")), "remote path is required"},
      {p->Download(Context::Background(), "k", ""), "local destination path is required"},
      {p->Delete(Context::Background(), ""), "remote path is required"},
      {p->Upload(Context::Background(), At("does-not-exist"), "k"),
       "failed to open source file: open " + At("does-not-exist")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.want;
    EXPECT_TRUE(c.err.Message().starts_with(c.want)) << c.err.Message();
  }
}

TEST_P(ObjectStoreTest, CancelledUploadStoresNothing) {
  auto p = backend_->Fresh();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Error e = p->Upload(ctx, Local("f", "data"), "k");
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(e, ErrCanceled())) << e.Message();
  EXPECT_EQ(p->List(Context::Background(), "")->size(), 0u);
}

TEST_P(ObjectStoreTest, WrongCredentialsAndMissingBucket) {
  const auto& want = ExpectFor(GetParam());
  auto check = [&](BackupProvider& p, const std::string& expect) {
    std::string src = Local("f", "data");
    const Error errs[] = {p.Upload(Context::Background(), src, "k"),
                          p.Download(Context::Background(), "k", At("out/k")), ListErr(p, ""),
                          p.Delete(Context::Background(), "k")};
    for (const auto& e : errs) {
      ASSERT_TRUE(e);
      EXPECT_NE(e.Message().find(expect), std::string::npos) << e.Message();
      EXPECT_EQ(e.Message().find(backend_->Secret()), std::string::npos) << e.Message();
    }
    EXPECT_FALSE(std::filesystem::exists(At("out/k")));
  };
  check(*backend_->WrongCredentials(), want.wrong_credentials);
  check(*backend_->MissingBucket(), want.missing_bucket);
}

TEST_P(ObjectStoreTest, ServerFaults) {
  HttpFake* fake = backend_->Fake();
  if (!fake) GTEST_SKIP() << "the emulator cannot be made to fail";
  auto p = backend_->Fresh();
  ASSERT_FALSE(p->Upload(Context::Background(), Local("f", std::string(100000, 'x')), "k"));
  Write(At("out/k"), "before");

  // A 500 on every attempt of the upload: an error with the service's text
  // that counts the attempts, and nothing stored.
  fake->FailNext("POST", "/", HttpFake::Fault::Status500, 3);
  Error e = p->Upload(Context::Background(), Local("g", "new data"), "k2");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find(": 500: "), std::string::npos) << e.Message();
  EXPECT_TRUE(e.Message().ends_with(" (after 3 attempts)")) << e.Message();
  EXPECT_EQ(*p->List(Context::Background(), ""), std::vector<std::string>{"k"});

  // The connection closes half-way through every attempt of a download: an
  // error, and the local file keeps what it had.
  fake->FailNext("GET", "/k", HttpFake::Fault::CloseMidBody, 3);
  e = p->Download(Context::Background(), "k", At("out/k"));
  ASSERT_TRUE(e);
  EXPECT_EQ(Read(At("out/k")), "before");
  EXPECT_EQ(Tree(At("out")), std::vector<std::string>{"k"});  // no temporary left behind

  // Once is not fatal: the retry reads the whole object afresh.
  fake->FailNext("GET", "/k", HttpFake::Fault::CloseMidBody);
  e = p->Download(Context::Background(), "k", At("out/k"));
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(Read(At("out/k")), std::string(100000, 'x'));
  Write(At("out/k"), "before");

  // A 500 on every attempt of a listing or a delete.
  fake->FailNext("*", "/", HttpFake::Fault::Status500, 3);
  EXPECT_TRUE(ListErr(*p, ""));
  fake->FailNext("*", "/", HttpFake::Fault::Status500, 3);
  EXPECT_TRUE(p->Delete(Context::Background(), "k"));
  e = p->Download(Context::Background(), "k", At("out/k"));
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(Read(At("out/k")), std::string(100000, 'x'));
}

INSTANTIATE_TEST_SUITE_P(Services, ObjectStoreTest, ::testing::Values("azure", "gcs", "b2"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kb::storage
