// Shared Key signing and the Azure specifics, against the emulator where one runs.
#include "storage/azure.h"

#include <gtest/gtest.h>

#include "cloud_backends.h"
#include "core/crypto/crypto.h"
#include "core/net/http.h"
#include "core/os/process.h"
#include "core/text/base64.h"
#include "core/text/strings.h"
#include "fault_proxy.h"
#include "storage/azure_auth.h"
#include "storage/test_util.h"

namespace kb::storage {
namespace {

class AzureTest : public testing::ScratchTest {};

TEST(AzureAuth, StringToSign) {
  http::Request req{.method = "PUT", .url = "http://127.0.0.1:1/acct/c%20x/a/b%2Bc?comp=block&blockid=QQ%3D%3D"};
  req.headers = {{"x-ms-version", "2021-12-02"},
                 {"X-Ms-Date", "Mon, 01 Jan 2024 00:00:00 GMT"},
                 {"x-ms-blob-type", " BlockBlob "},
                 {"Content-Type", "text/plain"}};
  auto s = azure::StringToSign("acct", req, 5);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(*s,
            "PUT\n\n\n5\n\ntext/plain\n\n\n\n\n\n\n"
            "x-ms-blob-type:BlockBlob\nx-ms-date:Mon, 01 Jan 2024 00:00:00 GMT\nx-ms-version:2021-12-02\n"
            "/acct/acct/c%20x/a/b%2Bc\nblockid:QQ==\ncomp:block");
  req = {.method = "GET", .url = "https://acct.blob.core.windows.net"};
  EXPECT_EQ(*azure::StringToSign("acct", req, 0), "GET\n\n\n\n\n\n\n\n\n\n\n\n/acct/");
}

TEST_F(AzureTest, SettingsRefusedBeforeAnyRequest) {
  const struct {
    std::string key, url, want;
  } cases[] = {
      {"not base64!", "",
       "failed to create azure shared key credential: decode account key: illegal base64 data at input byte 8"},
      {"a2V5", "ftp://127.0.0.1:1/acct",
       "failed to create azure blob client: service URL \"ftp://127.0.0.1:1/acct\" is not an http or https URL"},
      {"a2V5", "http://[::1", "failed to create azure blob client: parse \"http://[::1\": missing ']' in host"},
  };
  for (const auto& c : cases) {
    AzureProvider p("c", "acct", c.key, c.url);
    auto list = p.List(Context::Background(), "");
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().Message(), c.want);
  }
}

// Large files go up as blocks committed by one block list; a cancelled
// upload commits nothing.
TEST_F(AzureTest, BlockUpload) {
  auto made = fakes::MakeBackend("azure");
  if (!made) GTEST_SKIP() << made.error().Message();
  auto& backend = *made;
  auto owned = backend->Fresh();
  auto& p = dynamic_cast<AzureProvider&>(*owned);
  p.single_upload_limit = 1000;
  p.block_size = 300;
  std::string data;
  for (int i = 0; i < 1001; ++i) data += static_cast<char>('a' + i % 26);
  Write(At("big"), data);
  ASSERT_TRUE(p.Upload(Context::Background(), At("big"), "big").ok());
  ASSERT_TRUE(p.Download(Context::Background(), "big", At("back")).ok());
  EXPECT_EQ(Read(At("back")), data);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(p.Upload(ctx, At("big"), "big2"), ErrCanceled()));
  EXPECT_EQ(*p.List(Context::Background(), ""), std::vector<std::string>{"big"});
}

// A blob larger than a part comes in parallel ranges after a first answer
// that names its size; every size around the part edges reads back byte for
// byte over an older local file.
TEST_F(AzureTest, LargeBlobsComeInRanges) {
  auto made = fakes::MakeBackend("azure");
  if (!made) GTEST_SKIP() << made.error().Message();
  auto& backend = *made;
  fakes::FaultProxy proxy(backend->URL());  // counts the requests
  auto owned = backend->Via(proxy.URL());
  auto& p = dynamic_cast<AzureProvider&>(*owned);
  p.downloadPartSize = 1000;
  const struct {
    int64_t size;
    int gets;  // requests for the blob
  } cases[] = {
      {0, 1},      // an empty blob: one plain request
      {1, 1},      //
      {1000, 1},   // exactly one part
      {1001, 3},   // one byte more: the first answer, then two ranges
      {4000, 5},   // four ranges
      {9003, 11},  // ten ranges, four at a time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data(static_cast<size_t>(c.size), '\0');
    ASSERT_TRUE(crypto::RandomBytes(data.data(), data.size()).ok());
    std::string key = "r/" + std::to_string(c.size);
    Write(At("up"), data);
    ASSERT_TRUE(p.Upload(Context::Background(), At("up"), key).ok());
    Write(At("down/" + key), "older local content");
    proxy.Disarm();  // counts afresh
    Error e = p.Download(Context::Background(), key, At("down/" + key));
    ASSERT_TRUE(e.ok()) << e.Message();
    EXPECT_TRUE(Read(At("down/" + key)) == data);
    EXPECT_EQ(proxy.Requests("GET /"), c.gets);
  }
  EXPECT_EQ(Tree(At("down")), (std::vector<std::string>{"r", "r/0", "r/1", "r/1000", "r/1001", "r/4000", "r/9003"}))
      << "no temporary file is left";
}

// What the provider stores is listed and read back byte for byte by rclone.
TEST_F(AzureTest, RcloneReadsWhatWeStore) {
  auto made = fakes::MakeBackend("azure");
  if (!made) GTEST_SKIP() << made.error().Message();
  auto& backend = *made;
  auto owned = backend->Fresh();
  auto& p = dynamic_cast<AzureProvider&>(*owned);
  std::string binary(70000, '\0');
  ASSERT_TRUE(crypto::RandomBytes(binary.data(), binary.size()).ok());
  Write(At("one.bin"), binary);
  Write(At("two.txt"), "second object\n");
  ASSERT_TRUE(p.Upload(Context::Background(), At("one.bin"), "x/one.bin").ok());
  ASSERT_TRUE(p.Upload(Context::Background(), At("two.txt"), "x/y/two.txt").ok());

  auto rclone = [&](std::vector<std::string> args) {
    proc::Options o;
    o.env_set = {{"RCLONE_CONFIG", "/dev/null"},
                 {"RCLONE_CONFIG_AZ_TYPE", "azureblob"},
                 {"RCLONE_CONFIG_AZ_SAS_URL", fakes::AzuriteContainerSAS(p.service_url, p.container_name)}};
    proc::Output out;
    auto err = proc::Run(Context::Background(), "rclone", args, o, out);
    EXPECT_TRUE(err.ok()) << err.Message() << "\n" << out.error_output;
    return out.output;
  };
  EXPECT_EQ(rclone({"lsf", "-R", "--files-only", "az:" + p.container_name + "/x"}), "one.bin\ny/two.txt\n");
  EXPECT_TRUE(rclone({"cat", "az:" + p.container_name + "/x/one.bin"}) == binary);
  EXPECT_EQ(rclone({"cat", "az:" + p.container_name + "/x/y/two.txt"}), "second object\n");
}

}  // namespace
}  // namespace kb::storage
