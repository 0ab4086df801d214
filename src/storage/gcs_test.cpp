// Google Cloud Storage specifics against the fake: credentials, tokens,
// resumable uploads and their cancellation.
#include "storage/gcs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/os/fs.h"
#include "gcs_fake.h"
#include "storage/gcs_auth.h"
#include "storage/test_util.h"

namespace kb::storage {
namespace {

class GcsTest : public testing::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    ::setenv("STORAGE_EMULATOR_HOST", fake_.URL().substr(7).c_str(), 1);
    fake_.AddBucket("bkt");
  }
  fakes::GcsFake fake_;
};

TEST_F(GcsTest, DefaultCredentials) {
  // From the file GOOGLE_APPLICATION_CREDENTIALS names.
  Write(At("key.json"), fake_.CredentialsJSON());
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", At("key.json").c_str(), 1);
  GCSProvider from_file("bkt", "");
  EXPECT_TRUE(from_file.List(Context::Background(), "").has_value());
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");

  // None at all and no metadata server to ask: a clear failure before any request.
  ::unsetenv("STORAGE_EMULATOR_HOST");
  ::setenv("NO_GCE_CHECK", "true", 1);
  // Both variables matter: with an emulator set, the lookup would settle for anonymous requests,
  // and without NO_GCE_CHECK it would return a metadata source instead of failing.
  GCSProvider none("bkt", "");
  // The constructor has no way to report an error, so bad credentials come out of the first
  // operation.
  auto r = none.List(Context::Background(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().Message().starts_with("failed to create gcs client: google: could not find default credentials"))
      << r.error().Message();
}

TEST_F(GcsTest, BadCredentialsDocuments) {
  const struct {
    std::string json, want;
  } cases[] = {
      {"{", "failed to create gcs client: google: invalid credentials JSON: "},
      {R"({"type":"authorized_user"})",
       "failed to create gcs client: google: unsupported credentials type \"authorized_user\""},
      {R"({"type":"service_account","client_email":"a@b"})",
       "failed to create gcs client: google: service account credentials lack client_email or private_key"},
      {R"({"type":"service_account","client_email":"a@b","private_key":"secret-not-pem",)"
       R"("token_uri":"http://127.0.0.1:1"})",
       "failed to list gcs objects: google: cannot sign the token request: crypto: the private key is not a "
       "PEM-encoded private key"},
  };
  // The first three documents fail while being parsed, hence "failed to create gcs client". The
  // last has all required fields and fails only at signing, so it carries the listing's own
  // prefix; its token_uri is never contacted.
  for (const auto& c : cases) {
    GCSProvider p("bkt", c.json);
    auto r = p.List(Context::Background(), "");
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("secret-not-pem"), std::string::npos);
  }
}

TEST_F(GcsTest, OneTokenServesManyRequests) {
  GCSProvider p("bkt", fake_.CredentialsJSON());
  Write(At("f"), "x");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.Upload(Context::Background(), At("f"), "k" + std::to_string(i)).ok());
  // With the three uploads this makes four operations on one provider, all served by the token
  // cached in its client.
  ASSERT_EQ(p.List(Context::Background(), "")->size(), 3u);
  EXPECT_EQ(fake_.TokensIssued(), 1);
}

TEST_F(GcsTest, ResumableUploadInChunks) {
  GCSProvider p("bkt", fake_.CredentialsJSON());
  p.chunk_size = 256 * 1024;
  // 524293 bytes: two full chunks of 262144 and a last one of 5. The 'X' at 300000 falls in the
  // second chunk, so chunks stored in the wrong order would not compare equal.
  std::string data(256 * 1024 * 2 + 5, 'r');
  data[300000] = 'X';
  Write(At("big"), data);
  ASSERT_TRUE(p.Upload(Context::Background(), At("big"), "big").ok());
  Write(At("small"), "s");
  ASSERT_TRUE(p.Upload(Context::Background(), At("small"), "small").ok());
  // Counts uploads, not chunks: three chunks are one resumable upload, and the one-byte file fits
  // a single multipart request.
  EXPECT_EQ(fake_.Uploads("resumable"), 1);
  EXPECT_EQ(fake_.Uploads("multipart"), 1);
  EXPECT_EQ(fake_.Objects("bkt")["big"], data);
  EXPECT_EQ(fake_.Objects("bkt")["small"], "s");
}

// Cancelled after the first chunk went up: an error, no object, and the
// session is ended rather than left open.
TEST_F(GcsTest, CancelledResumableUpload) {
  GCSProvider p("bkt", fake_.CredentialsJSON());
  p.chunk_size = 256 * 1024;
  Write(At("big"), std::string(256 * 1024 * 3, 'c'));
  auto [ctx, cancel] = WithCancel(Context::Background());
  int chunks = 0;
  // Cancels when the second PUT reaches the fake, with one chunk already sent and a third still to
  // come, so the upload is caught midway.
  fake_.OnRequest([&, cancel = cancel](const httplib::Request& req) {
    if (req.method == "PUT" && ++chunks == 2) cancel();
  });
  Error e = p.Upload(ctx, At("big"), "big");
  // The hook refers to locals of this test while fake_ outlives the test body, so it is removed
  // before they go.
  fake_.OnRequest(nullptr);
  ASSERT_FALSE(e.ok());
  // The cancellation must stay recognisable through the provider's added prefix, so that callers
  // can tell it from a failed upload.
  EXPECT_TRUE(Is(e, ErrCanceled())) << e.Message();
  EXPECT_TRUE(e.Message().starts_with("failed to upload file to gcs: ")) << e.Message();
  EXPECT_TRUE(fake_.Objects("bkt").empty());
  EXPECT_EQ(fake_.OpenSessions(), 0u);
}

}  // namespace
}  // namespace kb::storage
