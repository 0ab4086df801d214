#include "bmr/session.h"

#include <gtest/gtest.h>

#include "bmr_server_fake.h"

namespace kb::bmr {
namespace {

TEST(BuildBMRURL, JoinsThePathAndKeepsTheRest) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"https://srv.example", "https://srv.example/api/v1/backup/bmr/recover/authenticate"},
      {"https://srv.example/", "https://srv.example/api/v1/backup/bmr/recover/authenticate"},
      {"https://srv.example/base/", "https://srv.example/base/api/v1/backup/bmr/recover/authenticate"},
      {"http://u:p@127.0.0.1:8080/a//b/../c?x=1#f",
       "http://u:p@127.0.0.1:8080/a/c/api/v1/backup/bmr/recover/authenticate?x=1#f"},
      {"https://srv.example/sp%20ace", "https://srv.example/sp%20ace/api/v1/backup/bmr/recover/authenticate"},
      // Not a URL (a control character): the text without trailing "/", then the path.
      {"http://bad\x01host//", "http://bad\x01host/api/v1/backup/bmr/recover/authenticate"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildBMRURL(c.server, kAuthenticatePath), c.want) << c.server;
}

TEST(DecodeBootstrap, Forms) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;  // empty: accepted
    int version;
  } cases[] = {
      {"wrapped v2 with download",
       R"({"bootstrap":{"version":2,"snapshot":{"snapshotId":"s1"},
           "download":{"url":"https://srv/dl","pathPrefix":"snapshots/s1"}}})",
       "", 2},
      {"bare v1 with target config", R"({"version":1,"snapshot":{"snapshotId":"s1"},"targetConfig":{"path":"/b"}})", "",
       1},
      {"unversioned with backupConfig", R"({"snapshot":{"snapshotId":"s1"},"backupConfig":{"provider":"local"}})", "",
       1},
      {"bootstrap null reads as bare", R"({"bootstrap":null,"Version":3,"SNAPSHOT":{"snapshotId":"s1"},
           "targetConfig":{"k":1}})",
       "", 3},
      {"download without prefix", R"({"version":2,"snapshot":{"snapshotId":"s1"},"download":{"url":"https://srv/dl"}})",
       "bmr: authenticate response missing download path prefix", 0},
      {"download without url", R"({"version":2,"snapshot":{"snapshotId":"s1"},"download":{"pathPrefix":"p"}})",
       "bmr: authenticate response missing download url", 0},
      {"no access details", R"({"version":2,"snapshot":{"snapshotId":"s1"},"targetConfig":{}})",
       "bmr: authenticate response missing recovery access details", 0},
      {"no snapshot id", R"({"version":2,"snapshot":{"id":"rec-1"},"targetConfig":{"a":1}})",
       "bmr: authenticate response missing provider snapshot identifier", 0},
      // A wrapped record that fails validation is reported as the unversioned reading of the body.
      {"wrapped but invalid", R"({"bootstrap":{"version":2,"snapshot":{"snapshotId":"s1"}}})",
       "bmr: authenticate response missing recovery access details", 0},
      {"wrong type", R"({"version":"2","snapshot":{"snapshotId":1}})",
       "bmr: decode authenticate response: json: cannot unmarshal number into field snapshotId of type string", 0},
      {"not an object", R"([1,2])",
       "bmr: decode authenticate response: json: cannot unmarshal array into value of type object", 0},
  };
  for (const auto& c : cases) {
    auto b = DecodeBootstrapResponse(c.body);
    if (*c.error == 0) {
      ASSERT_TRUE(b) << c.name << ": " << b.error().Message();
      EXPECT_EQ(b->Version, c.version) << c.name;
      EXPECT_EQ(b->Snapshot->SnapshotID, "s1") << c.name;
    } else {
      ASSERT_FALSE(b) << c.name;
      EXPECT_EQ(b.error().Message(), c.error) << c.name;
    }
  }
  auto bare = DecodeCanonicalBootstrap(R"({"snapshot":{"snapshotId":"s1"},"targetConfig":{"a":1}})");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "bootstrap version missing");
  EXPECT_EQ(ValidateBootstrapResponse(nullptr).Message(), "bmr: authenticate response missing bootstrap");
}

constexpr const char* kToken = "rt-secret-0123456789";
constexpr const char* kBootstrap =
    R"({"bootstrap":{"version":2,"deviceId":"dev-9","snapshot":{"snapshotId":"s1"},)"
    R"("download":{"url":"http://127.0.0.1:1/dl","pathPrefix":"snapshots/s1","tokenHeaderName":"X-Recovery-Token"}}})";

TEST(AuthenticateRecoverySession, AgainstTheServer) {
  fakes::BMRServerFake server(kToken);
  server.SetBootstrap(kBootstrap);

  // A server URL with a base path: the API path goes beneath it.
  auto b = AuthenticateRecoverySessionContext(Context::Background(), server.URL() + "/base/", kToken);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->DeviceID, "dev-9");
  EXPECT_EQ(b->Download->TokenHeaderName, "X-Recovery-Token");
  auto calls = server.Authentications();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/base/api/v1/backup/bmr/recover/authenticate");
  EXPECT_EQ(calls[0].body, std::string(R"({"token":")") + kToken + R"("})");
  EXPECT_EQ(calls[0].headers["content-type"], "application/json");

  auto wrong = AuthenticateRecoverySessionContext(Context::Background(), server.URL(), "other-token");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "bmr: authenticate failed: invalid recovery token");

  server.SetAuthenticateReply(401, R"({"error":"token expired"})");
  auto expired = AuthenticateRecoverySessionContext(Context::Background(), server.URL(), kToken);
  EXPECT_EQ(expired.error().Message(), "bmr: authenticate failed: token expired");

  server.SetAuthenticateReply(500, "<html>oops</html>");
  auto broken = AuthenticateRecoverySessionContext(Context::Background(), server.URL(), kToken);
  EXPECT_EQ(broken.error().Message(), "bmr: authenticate failed with status 500");

  // An answer that breaks off is a read failure; a request the client
  // refuses to build is never sent.
  server.SetAuthenticateReply(0, "");  // the bootstrap again
  fakes::HttpFake& fake = server;
  fake.FailNext("POST", "/authenticate", fakes::HttpFake::Fault::CloseMidBody);
  auto cut = AuthenticateRecoverySessionContext(Context::Background(), server.URL(), kToken);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Message().starts_with("bmr: read authenticate response: POST " + server.URL() + "/api/"))
      << cut.error().Message();
  size_t sent = server.Authentications().size();
  auto ftp = AuthenticateRecoverySessionContext(Context::Background(), "ftp" + server.URL().substr(4), kToken);
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Message(), R"(bmr: create authenticate request: unsupported URL scheme "ftp")");
  EXPECT_EQ(server.Authentications().size(), sent);

  server.SetAuthenticateReply(200, "not json");
  auto garbled = AuthenticateRecoverySessionContext(Context::Background(), server.URL(), kToken);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().Message().starts_with("bmr: decode authenticate response: "))
      << garbled.error().Message();
}

TEST(AuthenticateRecoverySession, ErrorsNeverCarryTheTokenOrUserInformation) {
  // Nothing listens on port 1: the request fails; its text names the server without credentials.
  auto down = AuthenticateRecoverySessionContext(Context::Background(), "http://op:pw-secret@127.0.0.1:1/", kToken);
  ASSERT_FALSE(down);
  const std::string& msg = down.error().Message();
  EXPECT_TRUE(msg.starts_with("bmr: authenticate request failed: POST http://127.0.0.1:1/api/v1/")) << msg;
  EXPECT_EQ(msg.find("pw-secret"), std::string::npos);
  EXPECT_EQ(msg.find(kToken), std::string::npos);

  // User information still authenticates to the server, as a Basic header.
  fakes::BMRServerFake server(kToken);
  server.SetBootstrap(kBootstrap);
  std::string with_user = server.URL();
  with_user.insert(7, "op:pw@");
  ASSERT_TRUE(AuthenticateRecoverySessionContext(Context::Background(), with_user, kToken));
  EXPECT_EQ(server.Authentications()[0].headers["authorization"], "Basic b3A6cHc=");
}

TEST(SendsTokenInClear, OnlyPlainHTTPOffThisMachine) {
  struct Case {
    const char* url;
    bool clear;
  } cases[] = {
      {"https://backup.example.com/", false},
      {"http://127.0.0.1:8080", false},
      {"http://127.9.8.7/", false},
      {"http://localhost:80/base", false},
      {"http://[::1]:8080", false},
      {"HTTP://LOCALHOST", false},
      {"ftp://10.0.0.1/", false},
      {"http://10.0.0.1/", true},
      {"http://0.0.0.0:8080", true},
      {"http://127.0.0.1.example.com/", true},
      {"http://localhost.evil/", true},
      {"http://op:pw@192.0.2.1/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://127.0.0.256/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SendsTokenInClear(c.url), c.clear) << c.url;
  EXPECT_EQ(TokenInClearError("http://op:pw@192.0.2.1:81/x?token=t").Message(),
            "bmr: refusing to send the recovery token in clear to http://192.0.2.1:81: use https, or allow plain http "
            "with --allow-insecure-http");
}

TEST(AuthenticateRecoverySession, CancelledContextSendsNothing) {
  fakes::BMRServerFake server(kToken);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto b = AuthenticateRecoverySessionContext(ctx, server.URL(), kToken);
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), ErrCanceled()));
  EXPECT_TRUE(server.Authentications().empty());
}

TEST(ReportRecoveryCompletion, SendsTheExactBody) {
  fakes::BMRServerFake server(kToken);
  RecoveryResult failed;
  failed.Error = "failed to download manifest: boom";
  ASSERT_TRUE(ReportRecoveryCompletion(server.URL(), kToken, failed).ok());
  RecoveryResult partial{.Status = "partial",
                         .FilesRestored = 2,
                         .BytesRestored = 10,
                         .StateApplied = true,
                         .DriversInjected = 1,
                         .Warnings = {"w<1>"}};
  ASSERT_TRUE(ReportRecoveryCompletion(server.URL() + "/base", kToken, partial).ok());
  auto calls = server.Completions();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/api/v1/backup/bmr/recover/complete");
  EXPECT_EQ(calls[0].body,
            std::string(R"({"result":{"status":"failed","filesRestored":0,"bytesRestored":0,"stateApplied":false,)") +
                R"("driversInjected":0,"validated":false,"error":"failed to download manifest: boom"},"token":")" +
                kToken + R"("})");
  EXPECT_EQ(calls[1].path, "/base/api/v1/backup/bmr/recover/complete");
  EXPECT_NE(calls[1].body.find(R"("warnings":["w\u003c1\u003e"])"), std::string::npos);

  server.SetCompleteReply(409, R"({"error":"already completed"})");
  EXPECT_EQ(ReportRecoveryCompletion(server.URL(), kToken, failed).Message(),
            "bmr: completion failed: already completed");
  server.SetCompleteReply(502, "bad gateway");
  EXPECT_EQ(ReportRecoveryCompletion(server.URL(), kToken, failed).Message(), "bmr: completion failed with status 502");
}

}  // namespace
}  // namespace kb::bmr
