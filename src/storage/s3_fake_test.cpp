// The S3 provider against a small recording server on loopback: the requests
// it sends (addressing, encryption headers, multipart steps) and how it reacts
// to failures the emulator cannot produce.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "core/crypto/crypto.h"
#include "core/os/system.h"
#include "core/text/strings.h"
#include "storage/s3.h"
#include "storage/s3_client.h"
#include "storage/test_util.h"

namespace kb::storage {
namespace {

struct Seen {
  std::string method, path, query;
  httplib::Headers headers;
  std::string Header(const std::string& k) const {
    // httplib compares header names without regard to case. A header that was not sent reads as
    // "", which is how the tests below check for its absence.
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

// The handlers run on the server's threads and append to seen_ under mu_. They read the fields
// that shape the answers without a lock, so a test sets those before it sends a request. Tests
// touch seen_ directly only after the provider's call has returned.
class S3Fake : public testing::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // The handlers below capture this lambda by copy, since the local is gone once SetUp returns
    // and a reference would dangle.
    auto record = [this](const httplib::Request& rq) {
      std::lock_guard lock(mu_);
      std::string q;
      // httplib keeps the parameters sorted by name, so the text does not depend on the order they
      // were sent in: partNumber comes before uploadId. An empty value drops its equals sign, so
      // "uploads=" is recorded as "uploads".
      for (const auto& [k, v] : rq.params) q += (q.empty() ? "" : "&") + k + (v.empty() ? "" : "=" + v);
      seen_.push_back({rq.method, rq.path, q, rq.headers});
    };
    srv_.Put(".*", [=, this](const httplib::Request& rq, httplib::Response& res) {
      record(rq);
      // A PUT without a part number is a single-request upload and gets httplib's default, an
      // empty 200 answer.
      if (rq.has_param("partNumber")) {
        if (rq.get_param_value("partNumber") == fail_part_) {
          res.status = 500;
          return res.set_content("<Error><Code>InternalError</Code><Message>boom</Message></Error>", "application/xml");
        }
        // S3 names a part (stored without customer keys) by its MD5.
        auto md5 = crypto::Md5Of(rq.body);
        res.set_header("ETag", md5_etags_ ? "\"" + crypto::HexEncode(md5.data(), md5.size()) + "\""
                                          : "\"etag-" + rq.get_param_value("partNumber") + "\"");
      }
    });
    srv_.Post(".*", [=, this](const httplib::Request& rq, httplib::Response& res) {
      record(rq);
      // The uploads parameter starts a multipart upload, and its answer gives the id up-1 that
      // later requests must carry. Other POSTs are taken as the completion.
      if (rq.has_param("uploads"))
        return res.set_content(
            "<InitiateMultipartUploadResult><UploadId>up-1</UploadId>"
            "</InitiateMultipartUploadResult>",
            "application/xml");
      // Status and body are set separately because a completion can fail inside a 200 answer, with
      // the error only in the body.
      res.status = complete_status_;
      res.set_content(complete_answer_, "application/xml");
    });
    srv_.Delete(".*", [=](const httplib::Request& rq, httplib::Response& res) {
      record(rq);
      res.status = 204;
    });
    srv_.Get(".*", [=, this](const httplib::Request& rq, httplib::Response& res) {
      record(rq);
      // httplib sends HEAD requests to the GET handlers, so the method has to be checked here.
      // With no ETag set, HEAD gets the same 403 as GET.
      if (rq.method == "HEAD" && !head_etag_.empty()) return res.set_header("ETag", head_etag_);
      res.status = 403;
      res.set_content("<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", "application/xml");
    });
    // Binding to a free port before the thread starts makes port_ known to Provider. The loop
    // below then holds the test back until the server is running.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // Stopping the server makes listen_after_bind return, which lets the join finish. The join
    // must come before the members are destroyed.
    srv_.stop();
    th_.join();
    ScratchTest::TearDown();
  }
  // An empty region serves the test of the early checks, and an empty secret the test of the
  // credential fallback.
  std::unique_ptr<S3Provider> Provider(std::string region = "us-east-1", std::string secret = "topsecret") {
    return std::make_unique<S3Provider>(S3Settings{.bucket = "b",
                                                   .region = std::move(region),
                                                   .endpoint = "http://127.0.0.1:" + std::to_string(port_),
                                                   .access_key_id = "AKID",
                                                   .secret_access_key = std::move(secret),
                                                   .session_token = ""});
  }
  std::vector<std::string> Calls() {
    // Returns copies taken under the lock, in order of arrival, each like "PUT
    // /b/k?partNumber=1&uploadId=up-1".
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : seen_) out.push_back(s.method + " " + s.path + (s.query.empty() ? "" : "?" + s.query));
    return out;
  }

  httplib::Server srv_;
  std::thread th_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  // The part number to refuse, compared as text. Empty matches no part, so nothing fails by
  // default.
  std::string fail_part_;
  std::string complete_answer_ = "<CompleteMultipartUploadResult><ETag>x</ETag></CompleteMultipartUploadResult>";
  int complete_status_ = 200;
  bool md5_etags_ = false;  // parts named by their MD5, as S3 does; else opaque names
  std::string head_etag_;   // what HEAD answers; empty: 403
};

TEST_F(S3Fake, PathStyleAddressingAndEncryptionHeaders) {
  Write(At("f"), "data");
  // AES256 and aws:kms must arrive as given. The near misses "AES-256" and "kms" send no header at
  // all, and the key id is dropped with them, yet the upload still succeeds.
  struct Case {
    std::string mode, key_id, want_sse, want_kms;
  } cases[] = {
      {"AES256", "", "AES256", ""}, {"aws:kms", "", "aws:kms", ""}, {"aws:kms", "key-1", "aws:kms", "key-1"},
      {"AES-256", "", "", ""},      {"kms", "k", "", ""},           {"", "", "", ""},
  };
  auto s3 = Provider();
  for (const auto& c : cases) {
    seen_.clear();
    // All cases share one provider, so each call has to replace the previous mode and key id
    // completely. The "AES-256" row follows the one with key-1 and must send neither.
    s3->SetServerSideEncryption(c.mode, c.key_id);
    ASSERT_TRUE(s3->Upload(Context::Background(), At("f"), "dir/k 1.txt").ok());
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].path, "/b/dir/k 1.txt");  // the bucket in the path, the host left alone
    EXPECT_EQ(seen_[0].Header("Host"), "127.0.0.1:" + std::to_string(port_));
    EXPECT_EQ(seen_[0].Header("x-amz-server-side-encryption"), c.want_sse) << c.mode;
    EXPECT_EQ(seen_[0].Header("x-amz-server-side-encryption-aws-kms-key-id"), c.want_kms) << c.mode;
    // Encryption headers are signed with the rest.
    EXPECT_EQ(str::Contains(seen_[0].Header("Authorization"), "x-amz-server-side-encryption"), !c.want_sse.empty());
  }
}

TEST_F(S3Fake, ChecksComeBeforeAnyRequest) {
  Write(At("f"), "data");
  auto no_region = Provider("");
  EXPECT_EQ(no_region->Upload(Context::Background(), At("f"), "k").Message(), "s3 bucket and region are required");
  EXPECT_EQ(no_region->Download(Context::Background(), "k", At("o")).Message(), "s3 bucket and region are required");
  EXPECT_EQ(no_region->List(Context::Background(), "").error().Message(), "s3 bucket and region are required");
  EXPECT_EQ(no_region->Delete(Context::Background(), "k").Message(), "s3 bucket and region are required");
  auto s3 = Provider();
  EXPECT_EQ(s3->Upload(Context::Background(), "", "k").Message(), "local source path is required");
  EXPECT_EQ(s3->Upload(Context::Background(), At("f"), "").Message(), "remote path is required");
  EXPECT_EQ(s3->Download(Context::Background(), "k", "").Message(), "local destination path is required");
  EXPECT_TRUE(
      s3->Upload(Context::Background(), At("missing"), "k").Message().starts_with("failed to open source file: "));
  // This covers every call above, including the missing source file: the file is opened before
  // anything is sent.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(S3Fake, OnlyAKeyIdFallsBackToTheStandardChain) {
  std::map<std::string, std::string> saved;
  for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}) saved[v] = sys::GetEnv(v);
  setenv("AWS_ACCESS_KEY_ID", "ENVKEY", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  Write(At("f"), "data");
  // The settings still hold the key id AKID, but without a secret. Half a pair must not be mixed
  // with the environment's half, so both values have to come from there.
  ASSERT_TRUE(Provider("us-east-1", "")->Upload(Context::Background(), At("f"), "k").ok());
  // A variable saved as empty is removed again, not set to an empty string.
  for (const auto& [k, v] : saved) v.empty() ? unsetenv(k.c_str()) : setenv(k.c_str(), v.c_str(), 1);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_TRUE(str::Contains(seen_[0].Header("Authorization"), "Credential=ENVKEY/"));
}

TEST_F(S3Fake, SingleRequestUpToTheThresholdPartsAbove) {
  auto s3 = Provider();
  // Ten bytes equal the threshold and go up in one PUT. Eleven make (11 + 3) / 4 = 3 parts of 4, 4
  // and 3 bytes. A single worker keeps the recorded order fixed, so the whole list can be
  // compared.
  s3->SetMultipartTuning(10, {.part_size = 4, .concurrency = 1});
  Write(At("ten"), "0123456789");
  ASSERT_TRUE(s3->Upload(Context::Background(), At("ten"), "k").ok());
  EXPECT_EQ(Calls(), std::vector<std::string>{"PUT /b/k"});

  seen_.clear();
  Write(At("eleven"), "0123456789A");
  ASSERT_TRUE(s3->Upload(Context::Background(), At("eleven"), "k").ok());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"POST /b/k?uploads", "PUT /b/k?partNumber=1&uploadId=up-1",
                                               "PUT /b/k?partNumber=2&uploadId=up-1",
                                               "PUT /b/k?partNumber=3&uploadId=up-1", "POST /b/k?uploadId=up-1"}));
  // Index 0 is the POST that starts the upload, so index 3 is part 3, with 11 - 8 = 3 bytes.
  EXPECT_EQ(seen_[3].Header("Content-Length"), "3");  // the last part holds the rest
}

TEST_F(S3Fake, FailedMultipartUploadIsAborted) {
  Write(At("f"), std::string(20, 'x'));
  // The 20 bytes make four parts of 5. The first row refuses part 2 and keeps the normal
  // completion answer, read while the table is built, before the loop changes the field. The
  // second lets all parts through and fails only at the completion.
  struct Case {
    std::string name, fail_part, complete_answer, want_in_error;
  } cases[] = {
      {"a part refused", "2", complete_answer_, "status 500: InternalError: boom"},
      {"completion failed inside a 200 answer", "",
       "<Error><Code>InternalError</Code><Message>try again</Message></Error>", "InternalError: try again"},
  };
  for (const auto& c : cases) {
    seen_.clear();
    fail_part_ = c.fail_part;
    complete_answer_ = c.complete_answer;
    auto s3 = Provider();
    s3->SetMultipartTuning(4, {.part_size = 5, .concurrency = 2});
    auto err = s3->Upload(Context::Background(), At("f"), "k");
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_TRUE(err.Message().starts_with("failed to upload file to s3 with multipart upload: ")) << err.Message();
    EXPECT_TRUE(str::Contains(err.Message(), c.want_in_error)) << err.Message();
    // Both faults may pass (S3 asks to repeat them): three attempts, then the abort.
    EXPECT_TRUE(err.Message().ends_with(" (after 3 attempts)")) << err.Message();
    auto calls = Calls();
    // The abort goes out after both workers have been joined, so no part request can follow it.
    EXPECT_EQ(calls.back(), "DELETE /b/k?uploadId=up-1") << c.name;
    if (!c.fail_part.empty()) {
      // Only part 2 has a fixed count. How many of the other parts are sent before the failure
      // stops the workers depends on timing.
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "PUT /b/k?partNumber=2&uploadId=up-1"), 3);
    }
  }
}

// A completion refused because an earlier one went through (its answer lost)
// counts as done only when the object carries exactly the ETag S3 gives our
// parts: the MD5 of their MD5s, a dash and the part count.
TEST_F(S3Fake, RefusedCompletionIsDoneOnlyWithOurPartsETag) {
  // The parts "0123", "4567", "89A"; the ETag worked out independently (Python's hashlib).
  const std::string ours = "\"4484ace3565ac65b52230a0905bd57d7-3\"";
  // The middle ETag has no quotes and the others do: both forms must give the same digest. The
  // result is quoted, so it can be compared directly with what HEAD returns.
  EXPECT_EQ(s3::MultipartETag({"\"eb62f6b9306db575c2d596b1279627a4\"", "6562c5c1f33db6e05a082a88cddab5ea",
                               "\"311cf242d3e64780e665fe8b40c99179\""}),
            ours);
  EXPECT_EQ(s3::MultipartETag({"\"eb62f6b9306db575c2d596b1279627a4\"", "\"etag-2\""}), "");  // not MD5s: unknown
  Write(At("f"), "0123456789A");
  // md5_etags decides how the server names the parts, head_etag what HEAD answers afterwards, and
  // done whether the upload must then count as a success.
  struct Case {
    std::string name;
    bool md5_etags;
    std::string head_etag;
    bool done;
  } cases[] = {
      {"the object carries our parts' ETag", true, ours, true},
      {"another upload's object", true, "\"0badc0de0badc0de0badc0de0badc0de-3\"", false},
      {"the same digest over another part count", true, "\"4484ace3565ac65b52230a0905bd57d7-2\"", false},
      {"a single-request object of the same bytes", true,
       "\"" + crypto::HexEncode(crypto::Md5Of("0123456789A").data(), 16) + "\"", false},
      {"parts not named by MD5 (encrypted)", false, ours, false},
      {"no object to look at", true, "", false},
  };
  // Every case has its completion refused like this, so the outcome depends only on the part names
  // and the HEAD answer.
  complete_status_ = 404;
  complete_answer_ = "<Error><Code>NoSuchUpload</Code><Message>The specified upload does not exist.</Message></Error>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    md5_etags_ = c.md5_etags;
    head_etag_ = c.head_etag;
    auto s3 = Provider();
    // Eleven bytes in parts of 4 give the three parts hashed above. The ETags are stored by part
    // number, so two workers finishing in either order lead to the same combined value.
    s3->SetMultipartTuning(10, {.part_size = 4, .concurrency = 2});
    Error err = s3->Upload(Context::Background(), At("f"), "k");
    auto calls = Calls();
    // The failing cases look at the last two calls, so there must be at least two.
    ASSERT_GE(calls.size(), 2u);
    if (c.done) {
      EXPECT_TRUE(err.ok()) << err.Message();
      // HEAD is the last request because a finished upload must not be aborted.
      EXPECT_EQ(calls.back(), "HEAD /b/k");
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_TRUE(str::Contains(err.Message(), "status 404: NoSuchUpload")) << err.Message();
      // The object is looked at first and the upload aborted only after the ETag fails to match.
      EXPECT_EQ(calls[calls.size() - 2], "HEAD /b/k");
      EXPECT_EQ(calls.back(), "DELETE /b/k?uploadId=up-1");
    }
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /b/k?uploadId=up-1"), 1);  // a refusal is not repeated
  }
}

TEST_F(S3Fake, ErrorAnswersNameCodeAndMessageNeverSecrets) {
  auto err = Provider()->Download(Context::Background(), "k", At("out"));
  ASSERT_FALSE(err.ok());
  // The whole text is compared: the operation, method and URL, then the status, and the code and
  // message taken from the XML body.
  EXPECT_EQ(err.Message(), "failed to get s3 object: GET http://127.0.0.1:" + std::to_string(port_) +
                               "/b/k: status 403: AccessDenied: Access Denied");
  // The body of the refusal must not end up in the destination file.
  EXPECT_FALSE(fs::Exists(At("out")));
  auto listed = Provider()->List(Context::Background(), "p/");
  ASSERT_FALSE(listed.has_value());
  EXPECT_FALSE(str::Contains(listed.error().Message(), "topsecret"));
  // The signed Authorization header contains the word Signature, so finding it here would mean
  // that request headers had leaked into the message.
  EXPECT_FALSE(str::Contains(listed.error().Message(), "Signature"));
}

}  // namespace
}  // namespace kb::storage
