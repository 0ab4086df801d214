// The provider contract, the same for every store: Azure Blob on the
// emulator, Google Cloud Storage and B2 on the fakes, a local folder, and the
// forwarding wrapper over a local folder.
#include <gtest/gtest.h>

#include <thread>

#include "cloud_backends.h"
#include "core/crypto/crypto.h"
#include "storage/file_io.h"
#include "storage/forwarding.h"
#include "storage/local.h"
#include "storage/test_util.h"

namespace kb::storage {
namespace {

using fakes::HttpFake;

// What each store says when something is wrong, in part.
struct Expect {
  std::string wrong_credentials;
  std::string missing_bucket;
  bool delete_of_missing_fails = true;  // a folder takes an object that is gone as deleted
};

const Expect& ExpectFor(const std::string& name) {
  static const std::map<std::string, Expect> table = {
      {"azure", {": 403: ", ": 404: ContainerNotFound: The specified container does not exist."}},
      {"gcs",
       {"oauth2: cannot fetch token: 400 invalid_grant: Invalid JWT Signature.",
        ": 404: The specified bucket does not exist."}},
      {"b2", {"failed to create b2 client: GET ", "b2 bucket \"missing"}},
      {"local", {"", "", false}},
      {"forwarding", {"", "", false}},
  };
  return table.at(name);
}

// A folder of its own per store, as the local provider keeps it, or that
// provider behind a ForwardingProvider. There are no credentials to get
// wrong and no service to fail.
class FolderBackend : public fakes::CloudBackend {
 public:
  FolderBackend(std::string root, bool forwarded) : root_(std::move(root)), forwarded_(forwarded) {}
  std::unique_ptr<BackupProvider> Fresh(int) override {
    auto local = std::make_shared<LocalProvider>(root_ + "/store-" + std::to_string(++n_));
    if (!forwarded_) return std::make_unique<LocalProvider>(local->base_path);
    return std::make_unique<ForwardingProvider>(local);
  }
  std::unique_ptr<BackupProvider> MissingBucket() override { return nullptr; }
  std::unique_ptr<BackupProvider> WrongCredentials() override { return nullptr; }
  std::string Secret() const override { return ""; }
  std::unique_ptr<BackupProvider> Via(const std::string&) override { return nullptr; }
  std::string URL() const override { return ""; }

 private:
  std::string root_;
  bool forwarded_;
  int n_ = 0;
};

// The error of a listing, or no error.
Error ListErr(BackupProvider& p, const std::string& prefix) {
  auto r = p.List(Context::Background(), prefix);
  return r ? Error() : r.error();
}

class ObjectStoreTest : public testing::ScratchTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (GetParam() == "local" || GetParam() == "forwarding") {
      backend_ = std::make_unique<FolderBackend>(At("stores"), GetParam() == "forwarding");
      return;
    }
    auto backend = fakes::MakeBackend(GetParam());
    if (!backend) GTEST_SKIP() << backend.error().Message();
    backend_ = std::move(*backend);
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
  ASSERT_TRUE(crypto::RandomBytes(blob.data(), blob.size()).ok());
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
    ASSERT_TRUE(e.ok()) << key << ": " << e.Message();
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
    ASSERT_TRUE(p->Download(Context::Background(), key, dst).ok()) << key;
    EXPECT_EQ(Read(dst), data) << key;
  }

  // Uploading again replaces; deleting removes; a missing object is an error
  // that leaves an existing local file as it was.
  ASSERT_TRUE(p->Upload(Context::Background(), Local("new", "replaced"), "snap/a.txt").ok());
  ASSERT_TRUE(p->Download(Context::Background(), "snap/a.txt", At("out/a")).ok());
  EXPECT_EQ(Read(At("out/a")), "replaced");
  ASSERT_TRUE(p->Delete(Context::Background(), "snap/a.txt").ok());
  EXPECT_EQ(p->List(Context::Background(), "snap/a")->size(), 0u);
  Error e = p->Download(Context::Background(), "snap/a.txt", At("out/a"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(Read(At("out/a")), "replaced");
  e = p->Download(Context::Background(), "snap/a.txt", At("out/none"));
  ASSERT_FALSE(e.ok());
  EXPECT_FALSE(std::filesystem::exists(At("out/none")));
  EXPECT_EQ(!p->Delete(Context::Background(), "snap/a.txt").ok(), ExpectFor(GetParam()).delete_of_missing_fails);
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
    ASSERT_FALSE(c.err.ok()) << c.want;
    EXPECT_TRUE(c.err.Message().starts_with(c.want)) << c.err.Message();
  }
}

// A stopped caller stops the transfer: nothing is stored, nothing written.
TEST_P(ObjectStoreTest, ACancelledContextStopsEveryTransfer) {
  auto p = backend_->Fresh();
  ASSERT_TRUE(p->Upload(Context::Background(), Local("f", "data"), "stored").ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto out = ReplacementFile::Create(At("into")).value();
  const Error errs[] = {
      p->Upload(ctx, Local("g", "data"), "k"),
      [&] {
        auto up = p->UploadDigest(ctx, Local("h", "data"), "k", Placement::Replace);
        return up ? Error() : up.error();
      }(),
      p->Download(ctx, "stored", At("out/stored")),
      p->DownloadTo(ctx, "stored", [](const char*, size_t) { return Error(); }),
      p->DownloadInto(ctx, "stored", *out, nullptr),
  };
  for (const Error& e : errs) EXPECT_TRUE(Is(e, ErrCanceled())) << e.Message();
  EXPECT_EQ(*p->List(Context::Background(), ""), std::vector<std::string>{"stored"});
  EXPECT_FALSE(std::filesystem::exists(At("out/stored")));
}

// The reads a provider may do better than the defaults give the same
// content as its Download, and what it says it uploaded is what it stored.
TEST_P(ObjectStoreTest, EveryFormOfReadGivesTheStoredContent) {
  auto p = backend_->Fresh();
  std::string blob(300 * 1024 + 7, '\0');
  ASSERT_TRUE(crypto::RandomBytes(blob.data(), blob.size()).ok());
  const std::map<std::string, std::string> objects = {
      {"snap/a.txt", "hello"}, {"snap/d/empty", ""}, {"snap/d/blob.bin", blob}, {"snap/m.gz", "not gzip"}};
  int i = 0;
  for (const auto& [key, data] : objects) {
    auto up = p->UploadDigest(Context::Background(), Local(std::to_string(i++), data), key, Placement::Replace);
    ASSERT_TRUE(up) << key << ": " << up.error().Message();
    // Measured exactly, or not at all.
    if (up->size != kUnknownSize) {
      EXPECT_EQ(up->size, static_cast<int64_t>(data.size())) << key;
      EXPECT_EQ(up->sha256, crypto::HexEncode(crypto::Sha256Of(data))) << key;
    } else {
      EXPECT_EQ(up->sha256, "") << key;
    }
  }
  auto collect = [](std::string& into) {
    return [&into](const char* d, size_t n) {
      into.append(d, n);
      return Error();
    };
  };
  for (const auto& [key, data] : objects) {
    SCOPED_TRACE(key);
    std::string streamed, sized, checked;
    ASSERT_TRUE(p->DownloadTo(Context::Background(), key, collect(streamed)).ok());
    EXPECT_TRUE(streamed == data);
    ASSERT_TRUE(p->DownloadSizedTo(Context::Background(), key, static_cast<int64_t>(data.size()), collect(sized)).ok());
    EXPECT_TRUE(sized == data);
    auto out = CreateCopyDestination(At("into/" + key)).value();
    ASSERT_TRUE(p->DownloadInto(Context::Background(), key, *out, collect(checked)).ok());
    ASSERT_TRUE(out->Commit().ok());
    EXPECT_TRUE(checked == data);
    EXPECT_TRUE(Read(At("into/" + key)) == data);
  }
  EXPECT_EQ(Tree(At("into")), (std::vector<std::string>{"snap", "snap/a.txt", "snap/d", "snap/d/blob.bin",
                                                        "snap/d/empty", "snap/m.gz"}));  // no temporaries

  // A missing object fails every read, and leaves `out` as it was: empty.
  std::string seen;
  auto out = ReplacementFile::Create(At("missing")).value();
  EXPECT_FALSE(p->DownloadTo(Context::Background(), "snap/none", collect(seen)).ok());
  EXPECT_FALSE(p->DownloadInto(Context::Background(), "snap/none", *out, nullptr).ok());
  EXPECT_EQ(std::filesystem::file_size(out->TempPath()), 0u);

  // One level, as the whole listing folds it.
  auto all = p->List(Context::Background(), "snap/");
  auto children = p->ListChildren(Context::Background(), "snap/");
  ASSERT_TRUE(all && children);
  EXPECT_EQ(*children, FoldChildren("snap/", *all));
  EXPECT_EQ(*children, (std::vector<std::string>{"a.txt", "d/", "m.gz"}));
}

// A small object read into memory: its exact content up to the limit, a
// clear error past it, and the store's own not-found error for a missing key.
TEST_P(ObjectStoreTest, ReadObjectKeepsASmallObjectInMemory) {
  auto p = backend_->Fresh();
  std::string blob(300 * 1024 + 7, '\0');
  ASSERT_TRUE(crypto::RandomBytes(blob.data(), blob.size()).ok());
  for (const auto& [key, data] : std::map<std::string, std::string>{
           {"m/manifest.json", "{\"id\":\"x\"}\n"}, {"m/empty", ""}, {"m/blob.gz", blob}}) {
    ASSERT_TRUE(p->Upload(Context::Background(), Local(key, data), key).ok()) << key;
    const int64_t size = static_cast<int64_t>(data.size());
    auto exact = ReadObject(Context::Background(), *p, key, size);
    ASSERT_TRUE(exact) << key << ": " << exact.error().Message();
    EXPECT_TRUE(*exact == data) << key;
    if (size == 0) continue;
    auto over = ReadObject(Context::Background(), *p, key, size - 1);
    ASSERT_FALSE(over) << key;
    EXPECT_EQ(over.error().Message(), "object " + key + " is larger than " + std::to_string(size - 1) + " bytes");
  }
  auto missing = ReadObject(Context::Background(), *p, "m/none", 1024);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrObjectNotFound())) << missing.error().Message();
}

TEST_P(ObjectStoreTest, WrongCredentialsAndMissingBucket) {
  const auto& want = ExpectFor(GetParam());
  auto wrong = backend_->WrongCredentials();
  if (!wrong) GTEST_SKIP() << GetParam() << " has no credentials";
  auto check = [&](BackupProvider& p, const std::string& expect) {
    std::string src = Local("f", "data");
    const Error errs[] = {p.Upload(Context::Background(), src, "k"),
                          p.Download(Context::Background(), "k", At("out/k")), ListErr(p, ""),
                          p.Delete(Context::Background(), "k")};
    for (const auto& e : errs) {
      ASSERT_FALSE(e.ok());
      EXPECT_NE(e.Message().find(expect), std::string::npos) << e.Message();
      EXPECT_EQ(e.Message().find(backend_->Secret()), std::string::npos) << e.Message();
    }
    EXPECT_FALSE(std::filesystem::exists(At("out/k")));
  };
  check(*wrong, want.wrong_credentials);
  check(*backend_->MissingBucket(), want.missing_bucket);
}

TEST_P(ObjectStoreTest, ServerFaults) {
  HttpFake* fake = backend_->Fake();
  if (!fake) GTEST_SKIP() << "the emulator cannot be made to fail";
  auto p = backend_->Fresh();
  ASSERT_TRUE(p->Upload(Context::Background(), Local("f", std::string(100000, 'x')), "k").ok());
  Write(At("out/k"), "before");

  // A 500 on every attempt of the upload: an error with the service's text
  // that counts the attempts, and nothing stored.
  fake->FailNext("POST", "/", HttpFake::Fault::Status500, 3);
  Error e = p->Upload(Context::Background(), Local("g", "new data"), "k2");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Message().find(": 500: "), std::string::npos) << e.Message();
  EXPECT_TRUE(e.Message().ends_with(" (after 3 attempts)")) << e.Message();
  EXPECT_EQ(*p->List(Context::Background(), ""), std::vector<std::string>{"k"});

  // The connection closes half-way through every attempt of a download: an
  // error, and the local file keeps what it had.
  fake->FailNext("GET", "/k", HttpFake::Fault::CloseMidBody, 3);
  e = p->Download(Context::Background(), "k", At("out/k"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(Read(At("out/k")), "before");
  EXPECT_EQ(Tree(At("out")), std::vector<std::string>{"k"});  // no temporary left behind

  // Once is not fatal: the retry reads the whole object afresh.
  fake->FailNext("GET", "/k", HttpFake::Fault::CloseMidBody);
  e = p->Download(Context::Background(), "k", At("out/k"));
  ASSERT_TRUE(e.ok()) << e.Message();
  EXPECT_EQ(Read(At("out/k")), std::string(100000, 'x'));
  Write(At("out/k"), "before");

  // A 500 on every attempt of a listing or a delete.
  fake->FailNext("*", "/", HttpFake::Fault::Status500, 3);
  EXPECT_FALSE(ListErr(*p, "").ok());
  fake->FailNext("*", "/", HttpFake::Fault::Status500, 3);
  EXPECT_FALSE(p->Delete(Context::Background(), "k").ok());
  e = p->Download(Context::Background(), "k", At("out/k"));
  ASSERT_TRUE(e.ok()) << e.Message();
  EXPECT_EQ(Read(At("out/k")), std::string(100000, 'x'));
}

INSTANTIATE_TEST_SUITE_P(Services, ObjectStoreTest, ::testing::Values("azure", "gcs", "b2", "local", "forwarding"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kb::storage
