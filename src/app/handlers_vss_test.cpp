/*
 * Runs both writer commands and compares their answers with exact JSON or error text. The first
 * test calls VssWritersResult with a provider that returns a preset result, so lists and failures
 * can be chosen freely. The second goes through ExecuteCommand, where the writers are not under
 * the test's control, and so checks only the refusal and the start of the error.
 */
#include <gtest/gtest.h>

#include "app/handlers.h"

namespace kb::app {
namespace {

class ListingVSS : public vss::Provider {
 public:
  Result<std::optional<std::vector<vss::WriterStatus>>> writers;
  bool bounded = false;
  Result<vss::VSSSession> CreateShadowCopy(const Context&, const std::vector<std::string>&) override {
    return Fail("unused");
  }
  Result<std::string> GetShadowPath(const vss::VSSSession&, const std::string&) override { return Fail("unused"); }
  Result<std::optional<std::vector<vss::WriterStatus>>> ListWriters(const Context& ctx) override {
    // Notes only that the caller set some deadline; its length is not checked.
    bounded = ctx.Deadline().has_value();
    return writers;
  }
  Error ReleaseShadowCopy(const vss::VSSSession&) override { return Error(); }
};

TEST(VSSCommandsTest, StatusAndWriterList) {
  using Writers = std::optional<std::vector<vss::WriterStatus>>;
  struct Case {
    std::string name;
    Result<Writers> writers;
    std::string status, list;
  };
  // The first two cases differ only in an empty list against no list, which must stay [] and null
  // in both commands. In "two", one failed writer beside a stable one is enough for
  // "healthy":false.
  const std::vector<Case> cases = {
      {"no writers", Writers(std::vector<vss::WriterStatus>{}), R"({"count":0,"healthy":true,"writers":[]})", "[]"},
      {"uncounted", Writers(), R"({"count":0,"healthy":true,"writers":null})", "null"},
      {"two",
       Writers(std::vector<vss::WriterStatus>{{"Writer 0", "writer-0", "stable", ""},
                                              {"Writer 1", "writer-1", "failed", ""}}),
       R"({"count":2,"healthy":false,"writers":[{"name":"Writer 0","id":"writer-0","state":"stable"},)"
       R"({"name":"Writer 1","id":"writer-1","state":"failed"}]})",
       R"([{"name":"Writer 0","id":"writer-0","state":"stable"},{"name":"Writer 1","id":"writer-1","state":"failed"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider for each case, so bounded starts false and the check after the status call
    // shows that this call set it.
    ListingVSS p;
    p.writers = c.writers;
    auto status = VssWritersResult("vss_status", p);
    EXPECT_TRUE(status.Success);
    EXPECT_EQ(status.Stdout, c.status);
    EXPECT_TRUE(p.bounded);
    auto list = VssWritersResult("vss_writer_list", p);
    EXPECT_TRUE(list.Success);
    EXPECT_EQ(list.Stdout, c.list);
  }
  ListingVSS failing;
  // The provider's message must reach Stderr word for word, with no prefix added.
  failing.writers = Fail("vss: CreateVssBackupComponentsInternal HRESULT 0x80004001");
  auto r = VssWritersResult("vss_status", failing);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Stderr, "vss: CreateVssBackupComponentsInternal HRESULT 0x80004001");
}

// Through the table, with the platform's provider: both commands need a
// configured backup and answer with the platform's error here.
TEST(VSSCommandsTest, DispatchedOnlyWithBackupConfigured) {
  for (const char* type : {"vss_status", "vss_writer_list"}) {
    CommandEnv env;
    env.commandType = type;
    EXPECT_EQ(ExecuteCommand(env).Stderr, kNotConfigured);
    // A default-built manager is enough to get past the "not configured" answer and reach the
    // provider.
    env.manager = std::make_shared<backup::BackupManager>();
    auto r = ExecuteCommand(env);
    EXPECT_FALSE(r.Success);
    EXPECT_TRUE(r.Stderr.starts_with("vss: ")) << r.Stderr;
  }
}

}  // namespace
}  // namespace kb::app
