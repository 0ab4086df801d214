/*
 * Checks the order and the failure rules of the credential chain against a scratch home directory
 * and a metadata service on loopback. The fixture clears the AWS variables and switches the
 * metadata service off, so a test sees only what it sets up itself. Environment variables belong
 * to the whole process and the tests change them step by step, so each step builds on those before
 * it.
 */
#include "storage/s3_credentials.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "core/os/system.h"
#include "core/text/strings.h"
#include "storage/test_util.h"

namespace kb::storage::s3 {
namespace {

// Every variable the chain reads, cleared for each test and restored after it.
class CredentialChain : public testing::ScratchTest {
 protected:
  // The base SetUp runs first because dir_ is used below.
  void SetUp() override {
    ScratchTest::SetUp();
    for (const char* v :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SHARED_CREDENTIALS_FILE",
          "AWS_PROFILE", "AWS_EC2_METADATA_DISABLED", "AWS_EC2_METADATA_SERVICE_ENDPOINT", "HOME"}) {
      // Only variables that exist are saved, so TearDown does not turn an unset one into an empty
      // one.
      if (sys::HasEnv(v)) saved_[v] = sys::GetEnv(v);
      unsetenv(v);
    }
    // With HOME set, SharedCredentialsPath never falls back to USERPROFILE, and the default file
    // is looked up in the scratch directory.
    setenv("HOME", dir_.c_str(), 1);
    // Off by default, so a test that finds no credentials fails at once and does not query the
    // metadata service of the machine it runs on.
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    ScratchTest::TearDown();
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(CredentialChain, EnvironmentThenSharedFileProfiles) {
  // The profiles cover spaces around '=', no spaces plus a session token, and a missing secret.
  Write(At(".aws/credentials"),
        "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n"
        "[ops]\naws_access_key_id=OPSKEY\naws_secret_access_key=opssecret\naws_session_token=opstoken\n"
        "[broken]\naws_access_key_id = ONLYKEY\n");
  // One chain serves all steps, which also shows that it reads the environment and the file anew
  // on each call.
  DefaultChain chain;
  auto c = chain.Retrieve(Context::Background());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->access_key_id, "FILEKEY");
  EXPECT_EQ(c->secret_access_key, "filesecret");

  setenv("AWS_PROFILE", "ops", 1);
  c = chain.Retrieve(Context::Background());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->access_key_id, "OPSKEY");
  EXPECT_EQ(c->session_token, "opstoken");

  setenv("AWS_PROFILE", "broken", 1);
  c = chain.Retrieve(Context::Background());
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(str::Contains(c.error().Message(), "profile \"broken\" lacks")) << c.error().Message();
  // The message may name the profile but must not reveal the key id found in it.
  EXPECT_FALSE(str::Contains(c.error().Message(), "ONLYKEY"));

  // The environment comes first; a key id alone does not count.
  setenv("AWS_ACCESS_KEY_ID", "ENVKEY", 1);
  // The lone key id is passed over and the search goes on to the file, where AWS_PROFILE still
  // selects "broken", hence the failure.
  EXPECT_FALSE(chain.Retrieve(Context::Background()).has_value());
  setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  c = chain.Retrieve(Context::Background());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->access_key_id, "ENVKEY");

  // AWS_SHARED_CREDENTIALS_FILE names another file.
  unsetenv("AWS_ACCESS_KEY_ID");
  // Back to the "default" profile, the only one in the other file. The secret left in the
  // environment does not count without its key id.
  unsetenv("AWS_PROFILE");
  Write(At("other"), "[default]\naws_access_key_id=OTHER\naws_secret_access_key=s\n");
  setenv("AWS_SHARED_CREDENTIALS_FILE", At("other").c_str(), 1);
  c = chain.Retrieve(Context::Background());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->access_key_id, "OTHER");
}

// A metadata service on loopback that hands out role credentials for a token.
class MetadataServer {
 public:
  MetadataServer() {
    srv_.Put("/latest/api/token", [this](const httplib::Request& rq, httplib::Response& res) {
      // Refused requests are counted too, so a count of zero proves that nobody called.
      ++calls;
      if (rq.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) res.status = 400;
      res.set_content("tok-123", "text/plain");
    });
    // The captured rest of the path tells the two look-ups apart: empty asks for the list of
    // roles, anything else for the credentials of a role.
    srv_.Get(R"(/latest/meta-data/iam/security-credentials/(.*))",
             [this](const httplib::Request& rq, httplib::Response& res) {
               ++calls;
               if (rq.get_header_value("X-aws-ec2-metadata-token") != "tok-123") {
                 res.status = 401;
                 return;
               }
               if (rq.matches[1] == "") return res.set_content("backup-role\n", "text/plain");
               // The expiry lies far enough ahead that the refresh margin never comes into play.
               res.set_content(R"({"Code":"Success","AccessKeyId":"ROLEKEY","SecretAccessKey":"rolesecret",)"
                               R"("Token":"roletoken","Expiration":"2999-01-01T00:00:00Z"})",
                               "application/json");
             });
    // Binding before the thread starts makes the port known to URL() and lets the system pick a
    // free one. The constructor returns only once the server is running.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~MetadataServer() {
    // listen_after_bind returns only after stop, so joining first would wait forever.
    srv_.stop();
    th_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Atomic because the handlers run on server threads while the test reads it.
  std::atomic<int> calls{0};

 private:
  httplib::Server srv_;
  std::thread th_;
  int port_ = 0;
};

TEST_F(CredentialChain, InstanceRoleOnlyWhenMetadataIsAllowed) {
  MetadataServer imds;
  // The address is valid even while the service is disabled, so the zero count below shows that
  // the switch was obeyed, not that the server was unreachable.
  setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.URL().c_str(), 1);
  {
    DefaultChain chain;
    auto c = chain.Retrieve(Context::Background());
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(str::Contains(c.error().Message(), "instance metadata disabled by AWS_EC2_METADATA_DISABLED"))
        << c.error().Message();
    EXPECT_EQ(imds.calls.load(), 0);  // never contacted
  }
  setenv("AWS_EC2_METADATA_DISABLED", "false", 1);
  DefaultChain chain;
  auto c = chain.Retrieve(Context::Background());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->access_key_id, "ROLEKEY");
  EXPECT_EQ(c->session_token, "roletoken");
  // The first fetch takes a token, a role list and a role document; the second Retrieve must add
  // nothing to the count.
  int after_first = imds.calls.load();
  ASSERT_TRUE(chain.Retrieve(Context::Background()).has_value());
  EXPECT_EQ(imds.calls.load(), after_first);  // kept until shortly before they expire
}

}  // namespace
}  // namespace kb::storage::s3
