/*
 * Checks the recovery download channel from the inside out: the text of the token header, the
 * request built for one object, then whole downloads through a provider. The request tests are
 * tables that need no server; the fixture tests run a fake server over an in-memory store and
 * write into a scratch folder. They judge a download by its error text, the file left on disk, and
 * the fake's lists of downloads and authentications. Those lists grow during a test, so later
 * counts include the earlier requests.
 */
#include "bmr/download_provider.h"

#include <gtest/gtest.h>

#include "bmr_server_fake.h"
#include "core/os/fs.h"
#include "memory_provider.h"

namespace kb::bmr {
namespace {

// The space, the ampersand and the equals sign bring out the escaping: in a query the token reads
// "rt-secret+42%26%3D", while a header carries it as it stands. The fake server below is built
// with the same token.
constexpr const char* kToken = "rt-secret 42&=";

// Blanks around a format are dropped before the token is joined on, so " Bearer " gives "Bearer T"
// with one space. The last case shows that a placeholder is replaced wherever it occurs, not just
// the first time.
TEST(FormatRecoveryTokenHeader, Forms) {
  struct Case {
    const char* format;
    const char* want;
  } cases[] = {
      {"", "T"},
      {"   ", "T"},
      {"Bearer", "Bearer T"},
      {" Bearer ", "Bearer T"},
      {"Token <recovery-token>", "Token T"},
      {"<recovery-token>:<recovery-token>", "T:T"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRecoveryTokenHeader(c.format, "T"), c.want) << c.format;
}

// Containment is decided on the cleaned path and by whole elements. "snapshots/s10/files/a.gz"
// begins with the text "snapshots/s1" yet is refused, and "snapshots/s1/../s2/x" is refused
// because it cleans to "snapshots/s2/x". Slashes around the prefix or before the key make no
// difference. A refusal quotes the path and prefix as given, not as cleaned.
TEST(BuildDownloadRequest, ContainmentQueryAndToken) {
  // In the case with an existing query the token replaces the old value, so "key=old" becomes
  // "key=rt-secret+42%26%3D"; the object's path is added, and the names then sort as key, object,
  // sig, z. The sig value keeps its "%2B", since a bare plus would read as a space.
  struct Case {
    const char* name;
    AuthenticatedDownloadDescriptor d;
    const char* remote;
    const char* want_url;    // empty when refused
    const char* want_error;  // for refusals
    const char* header;      // "name: value" expected, or empty
  } cases[] = {
      {"prefix with slashes, key below it",
       {.URL = "https://srv/dl", .PathPrefix = "/snapshots/s1/"},
       "snapshots/s1/files/a.gz",
       "https://srv/dl?path=snapshots%2Fs1%2Ffiles%2Fa.gz&token=rt-secret+42%26%3D",
       "",
       ""},
      {"the prefix itself",
       {.URL = "https://srv/dl", .PathPrefix = "/snapshots/s1/"},
       "/snapshots/s1",
       "https://srv/dl?path=snapshots%2Fs1&token=rt-secret+42%26%3D",
       "",
       ""},
      {"sibling with a longer name",
       {.URL = "https://srv/dl", .PathPrefix = "/snapshots/s1/"},
       "snapshots/s10/files/a.gz",
       "",
       R"(bmr: requested path "snapshots/s10/files/a.gz" is outside allowed prefix "/snapshots/s1/")",
       ""},
      {"dot-dot out of the prefix",
       {.URL = "https://srv/dl", .PathPrefix = "snapshots/s1"},
       "snapshots/s1/../s2/x",
       "",
       R"(bmr: requested path "snapshots/s1/../s2/x" is outside allowed prefix "snapshots/s1")",
       ""},
      {"backslashes",
       {.URL = "https://srv/dl", .PathPrefix = "snapshots/s1"},
       R"(snapshots\s1\manifest.json)",
       "https://srv/dl?path=snapshots%2Fs1%2Fmanifest.json&token=rt-secret+42%26%3D",
       "",
       ""},
      {"existing query kept, names sorted, own names",
       {.URL = "https://srv/dl?sig=a%2Bb&z=1&key=old",
        .TokenQueryParam = "key",
        .PathQueryParam = "object",
        .PathPrefix = "p"},
       "p/x y",
       "https://srv/dl?key=rt-secret+42%26%3D&object=p%2Fx+y&sig=a%2Bb&z=1",
       "",
       ""},
      {"token in a header, bare",
       {.URL = "https://srv/dl", .TokenHeaderName = "X-Recovery-Token", .PathPrefix = "p"},
       "p/a",
       "https://srv/dl?path=p%2Fa",
       "",
       "X-Recovery-Token: rt-secret 42&="},
      {"token in a header, formatted",
       {.URL = "https://srv/dl",
        .TokenHeaderName = "Authorization",
        .TokenHeaderFormat = "Token <recovery-token>",
        .PathPrefix = "p"},
       "p/a",
       "https://srv/dl?path=p%2Fa",
       "",
       "Authorization: Token rt-secret 42&="},
      {"no downgrade from an https server",
       {.URL = "http://srv/dl", .PathPrefix = "p"},
       "p/a",
       "",
       "bmr: download url must use https like the server",
       ""},
  };
  for (const auto& c : cases) {
    auto req = BuildDownloadRequest(c.d, "https://srv", kToken, c.remote);
    if (*c.want_url == 0) {
      ASSERT_FALSE(req) << c.name;
      EXPECT_EQ(req.error().Message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(req) << c.name << ": " << req.error().Message();
    EXPECT_EQ(req->method, "GET");
    EXPECT_EQ(req->url, c.want_url) << c.name;
    // An expected header must be the sole one; otherwise there must be none, so a token placed in
    // the query is not sent in a header as well.
    if (*c.header) {
      ASSERT_EQ(req->headers.size(), 1u) << c.name;
      EXPECT_EQ(req->headers[0].first + ": " + req->headers[0].second, c.header) << c.name;
    } else {
      EXPECT_TRUE(req->headers.empty()) << c.name;
    }
  }
}

// Plain http carries the token in clear: allowed to this machine's loopback,
// elsewhere only when the operator allows it.
TEST(BuildDownloadRequest, PlainHTTPOffThisMachine) {
  AuthenticatedDownloadDescriptor off{.URL = "http://0.0.0.0:8080/dl", .PathPrefix = "p"};
  auto refused = BuildDownloadRequest(off, "http://127.0.0.1:1", kToken, "p/a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "bmr: refusing to send the recovery token in clear to http://0.0.0.0:8080: use https, or allow plain http "
            "with --allow-insecure-http");
  EXPECT_TRUE(BuildDownloadRequest(off, "http://127.0.0.1:1", kToken, "p/a", /*allow_insecure_http=*/true));
  AuthenticatedDownloadDescriptor loopback{.URL = "http://127.0.0.1:8080/dl", .PathPrefix = "p"};
  EXPECT_TRUE(BuildDownloadRequest(loopback, "http://127.0.0.1:1", kToken, "p/a"));
}

// Each test gets its own store, fake server and scratch folder. The store is shared with the
// server, so an object put there in mid-test can be downloaded, as the retry test does with
// big.bin.
struct DownloadChannel : ::testing::Test {
  void SetUp() override {
    setenv("KAVRIN_HTTP_RETRY_BASE_MS", "20", 0);  // short back-off between attempts
    objects->Put("snapshots/s1/manifest.json", "{\"id\":\"s1\"}");
    objects->Put("snapshots/s1/files/path_0/a.txt.gz", "alpha");
    server.ServeFrom(objects);
    // A re-authentication receives this bootstrap. It names the same URL and prefix as Provider()
    // does, so the second attempt asks for the same object in the same place.
    server.SetBootstrap(BootstrapWithURL(server.DownloadURL()));
    dir = *fs::MkdirTemp("", "bmr-dl-test-*");
  }
  void TearDown() override { static_cast<void>(fs::RemoveAll(dir)); }  // best effort: the test's scratch folder
  static std::string BootstrapWithURL(const std::string& url) {
    return R"({"version":2,"snapshot":{"snapshotId":"s1"},"download":{"url":")" + url +
           R"(","pathPrefix":"snapshots/s1"}})";
  }
  RecoveryDownloadProvider Provider() {
    // The provider holds a mutex and an atomic, so it can be neither copied nor moved. Returning
    // the unnamed temporary works because C++17 constructs it directly in the caller's variable;
    // naming it first would not compile.
    return RecoveryDownloadProvider(
        server.URL(), kToken,
        AuthenticatedDownloadDescriptor{.URL = server.DownloadURL(), .PathPrefix = "snapshots/s1"});
  }

  std::shared_ptr<fakes::MemoryProvider> objects = std::make_shared<fakes::MemoryProvider>();
  fakes::BMRServerFake server{kToken};
  std::string dir;
};

TEST_F(DownloadChannel, FetchesIntoNewFolders) {
  auto p = Provider();
  std::string local = dir + "/deep/er/a.txt";
  ASSERT_TRUE(p.Download(Context::Background(), "snapshots/s1/files/path_0/a.txt.gz", local).ok());
  EXPECT_EQ(*fs::ReadFile(local), "alpha");
  EXPECT_TRUE(server.Authentications().empty());
  EXPECT_EQ(fs::ReadDir(dir + "/deep/er")->size(), 1u);  // no leftover part file
}

TEST_F(DownloadChannel, RefusedOnceReauthenticatesWithTheSameToken) {
  auto p = Provider();
  server.RefuseDownloads(403, 1);
  ASSERT_TRUE(p.Download(Context::Background(), "snapshots/s1/manifest.json", dir + "/m.json").ok());
  EXPECT_EQ(*fs::ReadFile(dir + "/m.json"), "{\"id\":\"s1\"}");
  ASSERT_EQ(server.Authentications().size(), 1u);
  EXPECT_EQ(server.Downloads().size(), 2u);

  // Refused twice: the second refusal is the answer; no third attempt.
  server.RefuseDownloads(401, 2);
  Error err = p.Download(Context::Background(), "snapshots/s1/manifest.json", dir + "/m.json");
  EXPECT_EQ(err.Message(), "bmr: download failed with status 401: download refused");
  // The lists still hold the first half of the test: 1 + 1 authentications, and below 2 + 2
  // downloads, a refused one and its repeat each time.
  EXPECT_EQ(server.Authentications().size(), 2u);
  EXPECT_EQ(server.Downloads().size(), 4u);
  EXPECT_EQ(*fs::ReadFile(dir + "/m.json"), "{\"id\":\"s1\"}");  // the earlier download stays
}

TEST_F(DownloadChannel, OtherFailuresAreReturnedAtOnce) {
  auto p = Provider();
  Error missing = p.Download(Context::Background(), "snapshots/s1/nothing", dir + "/x");
  EXPECT_EQ(missing.Message(), "bmr: download failed with status 404: no such object");
  EXPECT_TRUE(server.Authentications().empty());
  EXPECT_FALSE(fs::Exists(dir + "/x"));

  // A refused re-authentication names both failures, never the token.
  server.RefuseDownloads(403, 1);
  server.SetAuthenticateReply(401, R"({"error":"token revoked"})");
  Error both = p.Download(Context::Background(), "snapshots/s1/manifest.json", dir + "/x");
  EXPECT_EQ(both.Message(),
            "bmr: download failed with status 403: download refused; re-authenticate failed: bmr: authenticate failed: "
            "token revoked");

  // This authentication succeeds but its bootstrap has no download section, so there is no new
  // descriptor to try with and the refused download ends with an error of its own.
  server.SetAuthenticateReply(200, R"({"version":2,"snapshot":{"snapshotId":"s1"},"targetConfig":{"path":"/x"}})");
  server.RefuseDownloads(403, 1);
  EXPECT_EQ(p.Download(Context::Background(), "snapshots/s1/manifest.json", dir + "/x").Message(),
            "bmr: refreshed bootstrap missing download descriptor");

  EXPECT_EQ(p.Download(Context::Background(), " ", dir + "/x").Message(), "bmr: remote path is required");
  EXPECT_EQ(p.Download(Context::Background(), "snapshots/s1/a", "\t").Message(),
            "bmr: local destination path is required");
  // Taken before the three unsupported calls and compared after them, to show that none of them
  // reached the download endpoint.
  size_t sent = server.Downloads().size();
  EXPECT_EQ(p.Upload(Context::Background(), dir + "/x", "snapshots/s1/a").Message(),
            "bmr: upload is not supported for authenticated recovery downloads");
  EXPECT_EQ(p.List(Context::Background(), "snapshots/").error().Message(),
            "bmr: list is not supported for authenticated recovery downloads");
  EXPECT_EQ(p.Delete(Context::Background(), "snapshots/s1/a").Message(),
            "bmr: delete is not supported for authenticated recovery downloads");
  EXPECT_EQ(server.Downloads().size(), sent);

  RecoveryDownloadProvider none(server.URL(), kToken, std::nullopt);
  EXPECT_EQ(none.Download(Context::Background(), "snapshots/s1/a", dir + "/x").Message(),
            "bmr: missing download descriptor");
}

// Every attempt cut off part-way: the download fails once the attempts are
// spent, and the file an earlier download left is untouched.
TEST_F(DownloadChannel, CutOffTransferLeavesTheExistingFile) {
  auto p = Provider();
  fakes::HttpFake& fake = server;
  // Three faults match the three attempts of the retry policy, so no attempt gets the whole body.
  // With fewer, a later attempt would succeed and replace the file.
  fake.FailNext("GET", "/download", fakes::HttpFake::Fault::CloseMidBody, 3);
  std::string local = dir + "/keep.txt";
  ASSERT_TRUE(fs::WriteFileAtomic(local, "precious").ok());
  Error err = p.Download(Context::Background(), "snapshots/s1/files/path_0/a.txt.gz", local);
  // The URL in the message is followed directly by a colon, so the query, which carries the
  // object's path and the token, has been left out.
  EXPECT_TRUE(err.Message().starts_with("bmr: download request failed: GET " + server.DownloadURL() + ": "))
      << err.Message();
  EXPECT_TRUE(err.Message().ends_with("(after 3 attempts)")) << err.Message();
  EXPECT_EQ(err.Message().find(kToken), std::string::npos);
  EXPECT_EQ(server.Downloads().size(), 3u);
  EXPECT_EQ(*fs::ReadFile(local), "precious");
  EXPECT_EQ(fs::ReadDir(dir)->size(), 1u);
}

// Dropped connections and busy answers are repeated as the storage providers
// repeat them, the file starting afresh each time; refusals are not.
TEST_F(DownloadChannel, TransportFaultsAreRetried) {
  // 200003 bytes with a marker at the end: a repeat that appended to the cut-off part would be too
  // long, and one that stopped early would lack the marker.
  objects->Put("snapshots/s1/files/path_0/big.bin", std::string(200000, 'x') + "end");
  auto p = Provider();
  fakes::HttpFake& fake = server;
  fake.FailNext("GET", "/download", fakes::HttpFake::Fault::CloseMidBody);
  server.RefuseDownloads(503, 1);
  std::string local = dir + "/big.bin";
  ASSERT_TRUE(p.Download(Context::Background(), "snapshots/s1/files/path_0/big.bin", local).ok());
  EXPECT_EQ(*fs::ReadFile(local), std::string(200000, 'x') + "end");
  EXPECT_EQ(server.Downloads().size(), 3u);
  EXPECT_TRUE(server.Authentications().empty());
  EXPECT_EQ(fs::ReadDir(dir)->size(), 1u);  // no part file of the cut-off attempt

  // A refusal is not a fault to repeat: one re-authentication, one more try.
  server.RefuseDownloads(403, 5);
  EXPECT_EQ(p.Download(Context::Background(), "snapshots/s1/manifest.json", dir + "/m").Message(),
            "bmr: download failed with status 403: download refused");
  // More refusals are queued than are used: 3 earlier downloads plus 2 refused ones make 5, and
  // the other three refusals are left over.
  EXPECT_EQ(server.Downloads().size(), 5u);
  EXPECT_EQ(server.Authentications().size(), 1u);
}

// Both descriptors can be given to a provider; the fault shows when the request is made, one for
// its URL scheme, the other for the space in its header name.
TEST_F(DownloadChannel, RequestsTheClientRefusesAreNotSent) {
  struct Case {
    AuthenticatedDownloadDescriptor d;
    const char* want;
  } cases[] = {
      {{.URL = "ftp://127.0.0.1/download", .PathPrefix = "snapshots/s1"},
       R"(bmr: create download request: unsupported URL scheme "ftp")"},
      {{.URL = server.DownloadURL(), .TokenHeaderName = "X Token", .PathPrefix = "snapshots/s1"},
       R"(bmr: create download request: invalid header name "X Token")"},
  };
  for (const auto& c : cases) {
    RecoveryDownloadProvider p(server.URL(), kToken, c.d);
    EXPECT_EQ(p.Download(Context::Background(), "snapshots/s1/manifest.json", dir + "/m").Message(), c.want);
  }
  EXPECT_TRUE(server.Downloads().empty());
}

TEST_F(DownloadChannel, CancelledContextStopsTheDownload) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto p = Provider();
  cancel();
  Error err = p.Download(ctx, "snapshots/s1/manifest.json", dir + "/m");
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
  // The search is for the start of the token, which reads the same raw and query-escaped; the full
  // token would miss the escaped form.
  EXPECT_EQ(err.Message().find("rt-secret"), std::string::npos);
}

}  // namespace
}  // namespace kb::bmr
