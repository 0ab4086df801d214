#include "core/net/url.h"

#include <gtest/gtest.h>

namespace kb::url {
namespace {

TEST(URLParse, Components) {
  auto u = Parse("HTTPS://Us%40er:p%3Ass@Backup.Example:8443/a%20b/c?x=1&y=%zz#frag%21");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->user.present);
  EXPECT_EQ(u->user.username, "Us@er");
  EXPECT_TRUE(u->user.has_password);
  EXPECT_EQ(u->user.password, "p:ss");
  EXPECT_EQ(u->host, "Backup.Example:8443");
  EXPECT_EQ(u->Hostname(), "Backup.Example");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->raw_path, "/a%20b/c");
  EXPECT_EQ(u->raw_query, "x=1&y=%zz");  // the query is kept as written
  EXPECT_EQ(u->fragment, "frag!");
}

TEST(URLParse, Shapes) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* opaque;
  };
  const Case cases[] = {
      {"http://[::1]:9000/bucket", "http", "[::1]:9000", "/bucket", ""},
      {"http://[fe80::1%25en0]/", "http", "[fe80::1%en0]", "/", ""},
      {"http://127.0.0.1", "http", "127.0.0.1", "", ""},
      {"mailto:ops@example", "mailto", "", "", "ops@example"},
      {"file:///var/lib", "file", "", "/var/lib", ""},
      {"/just/a/path", "", "", "/just/a/path", ""},
      {"//host/p", "", "host", "/p", ""},
      {"relative/x:y", "", "", "relative/x:y", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->opaque, c.opaque);
  }
  auto v6 = Parse("http://[::1]:9000/");
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "9000");
  EXPECT_EQ(Parse("http://[::1]/")->Port(), "");
  EXPECT_TRUE(Parse("http://x/?")->force_query);
  EXPECT_TRUE(Parse("http:/p")->omit_host);
}

TEST(URLParse, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"a b%zz", "parse \"a b%zz\": invalid URL escape \"%zz\""},
      {"http://x/%4", "parse \"http://x/%4\": invalid URL escape \"%4\""},
      {"http://x/\x7f", "parse \"http://x/\\x7f\": net/url: invalid control character in URL"},
      {"http://x\ny", "parse \"http://x\\ny\": net/url: invalid control character in URL"},
      {"1ab:x/y", "parse \"1ab:x/y\": first path segment in URL cannot contain colon"},
      {"http://x:8a/", "parse \"http://x:8a/\": invalid port \":8a\" after host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://x%41/", "parse \"http://x%41/\": invalid URL escape \"%41\""},
      {"http://us er@x/", "parse \"http://us er@x/\": net/url: invalid userinfo"},
      // A bad fragment quotes the whole text.
      {"http://x/#%zz", "parse \"http://x/#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto u = Parse(in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(), want);
  }
}

TEST(URLUnescape, QueryAndPath) {
  EXPECT_EQ(*QueryUnescape("a+b%2Fc"), "a b/c");
  EXPECT_EQ(*PathUnescape("a+b%2Fc"), "a+b/c");
  EXPECT_FALSE(QueryUnescape("%G0"));
}

}  // namespace
}  // namespace kb::url
