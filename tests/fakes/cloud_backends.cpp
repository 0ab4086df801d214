/*
 * Builds storage providers for Azure, Google Cloud Storage and B2 behind one interface, so the
 * same tests can run against each service. MakeBackend picks the backend by name; the backend then
 * makes a uniquely named bucket and returns a provider aimed at it, at a missing bucket or at a
 * wrong key. The GCS and B2 backends own an in-process fake that must outlive the providers they
 * hand out, while Azure talks to an emulator found through the environment. The GCS backend also
 * sets a process-wide variable, so the last one set up decides where it points.
 */
#include "cloud_backends.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "b2_fake.h"
#include "core/crypto/crypto.h"
#include "core/net/http.h"
#include "core/text/base64.h"
#include "core/text/strings.h"
#include "gcs_fake.h"
#include "storage/azure.h"
#include "storage/azure_auth.h"
#include "storage/b2.h"
#include "storage/gcs.h"

namespace kb::fakes {
namespace {

class AzureBackend : public CloudBackend {
 public:
  explicit AzureBackend(std::string url) : url_(std::move(url)) {}
  std::unique_ptr<storage::BackupProvider> Fresh(int page_size) override {
    auto p = Make(Create(), kAzuriteKey);
    p->list_page_size = page_size;
    return p;
  }
  std::unique_ptr<storage::BackupProvider> Via(const std::string& url) override {
    // The emulator's URL names the account in its path: keep it behind the proxy.
    auto path = url_.substr(url_.find('/', url_.find("://") + 3));
    return std::make_unique<storage::AzureProvider>(Create(), kAzuriteAccount, kAzuriteKey, url + path);
  }
  std::string URL() const override { return url_; }
  // Creates a container with a signed PUT and returns its name. A failure is recorded in the
  // running test but does not stop it, so the name comes back even when no container was made.
  std::string Create() {
    std::string name = UniqueName("c");
    auto cred = storage::azure::SharedKeyCredential::Make(kAzuriteAccount, kAzuriteKey);
    http::Request req{.method = "PUT", .url = url_ + "/" + name + "?restype=container"};
    // A signing failure is turned into a failed Result, so no unsigned request is sent and both
    // kinds of error reach the one check below.
    auto resp = !cred->Sign(req, 0).ok() ? Result<http::Response>(Fail("sign")) : http_.Do(Context::Background(), req);
    if (!resp || resp->status != 201) {
      ADD_FAILURE() << "create container: " << (resp ? resp->body : resp.error().Message());
    }
    return name;
  }
  std::unique_ptr<storage::BackupProvider> MissingBucket() override { return Make(UniqueName("missing"), kAzuriteKey); }
  // The container is not created here, unlike the buckets of the GCS and B2 versions, which exist
  // so that the key is the only thing wrong.
  std::unique_ptr<storage::BackupProvider> WrongCredentials() override {
    return Make(UniqueName("c"), "d3Jvbmcga2V5IGZvciB0aGUgZW11bGF0b3I=");
  }
  std::string Secret() const override { return kAzuriteKey; }

 private:
  std::unique_ptr<storage::AzureProvider> Make(const std::string& container, const std::string& key) {
    return std::make_unique<storage::AzureProvider>(container, kAzuriteAccount, key, url_);
  }
  std::string url_;
  http::Client http_;
};

class GcsBackend : public CloudBackend {
 public:
  GcsBackend() {
    // Requests go to the fake; the credentials' token_uri is the fake's too.
    ::setenv("STORAGE_EMULATOR_HOST", fake_.URL().substr(7).c_str(), 1);
  }
  std::unique_ptr<storage::BackupProvider> Fresh(int page_size) override {
    std::string name = UniqueName("b");
    fake_.AddBucket(name);
    auto p = std::make_unique<storage::GCSProvider>(name, fake_.CredentialsJSON());
    p->list_page_size = page_size;
    return p;
  }
  std::unique_ptr<storage::BackupProvider> MissingBucket() override {
    return std::make_unique<storage::GCSProvider>(UniqueName("missing"), fake_.CredentialsJSON());
  }
  // The proxy has to be named twice: in the environment for storage requests and in the
  // credentials for token requests. Later calls to Fresh() on this backend still find the proxy in
  // the environment.
  std::unique_ptr<storage::BackupProvider> Via(const std::string& url) override {
    ::setenv("STORAGE_EMULATOR_HOST", url.substr(7).c_str(), 1);  // until the next backend
    std::string name = UniqueName("b");
    fake_.AddBucket(name);
    return std::make_unique<storage::GCSProvider>(name, fake_.CredentialsJSON(url));
  }
  std::string URL() const override { return fake_.URL(); }
  std::unique_ptr<storage::BackupProvider> WrongCredentials() override {
    std::string name = UniqueName("b");
    fake_.AddBucket(name);
    return std::make_unique<storage::GCSProvider>(name, fake_.WrongKeyCredentialsJSON());
  }
  // These words stand in the header line of a PEM private key, so an error text that leaks the key
  // block with its header contains them.
  std::string Secret() const override { return "PRIVATE KEY"; }
  HttpFake* Fake() override { return &fake_; }

 private:
  GcsFake fake_;
};

class B2Backend : public CloudBackend {
 public:
  std::unique_ptr<storage::BackupProvider> Fresh(int page_size) override {
    std::string name = UniqueName("b");
    fake_.AddBucket(name);
    auto p = std::make_unique<storage::B2Provider>("key-id-1", kAppKey, name, fake_.URL());
    p->list_page_size = page_size;
    return p;
  }
  std::unique_ptr<storage::BackupProvider> MissingBucket() override {
    return std::make_unique<storage::B2Provider>("key-id-1", kAppKey, UniqueName("missing"), fake_.URL());
  }
  std::unique_ptr<storage::BackupProvider> Via(const std::string& url) override {
    std::string name = UniqueName("b");
    fake_.AddBucket(name);
    return std::make_unique<storage::B2Provider>("key-id-1", kAppKey, name, url);
  }
  std::string URL() const override { return fake_.URL(); }
  std::unique_ptr<storage::BackupProvider> WrongCredentials() override {
    std::string name = UniqueName("b");
    fake_.AddBucket(name);
    return std::make_unique<storage::B2Provider>("key-id-1", "not-the-app-key", name, fake_.URL());
  }
  std::string Secret() const override { return kAppKey; }
  HttpFake* Fake() override { return &fake_; }

 private:
  static constexpr const char* kAppKey = "K001appkeyappkeyappkey";
  // The fake and the providers share this key id and key, which is what makes every provider but
  // the WrongCredentials() one match.
  B2Fake fake_{"key-id-1", kAppKey};
};

}  // namespace

Result<std::unique_ptr<CloudBackend>> MakeBackend(const std::string& name) {
  if (name == "azure") {
    const char* url = std::getenv("KB_AZURITE_URL");
    // An empty variable counts as unset, so the caller gets this message instead of a backend with
    // an unusable URL.
    if (!url || !*url) return Fail("KB_AZURITE_URL is not set: scripts/test.sh starts the Azure emulator and sets it");
    return std::make_unique<AzureBackend>(url);
  }
  if (name == "gcs") return std::make_unique<GcsBackend>();
  if (name == "b2") return std::make_unique<B2Backend>();
  return Fail("unknown backend " + name);
}

// Signs the fields in the order the service rebuilds them, then repeats the non-empty ones in the
// query. Any difference between the two makes the service compute another signature and refuse the
// request.
std::string AzuriteContainerSAS(const std::string& service_url, const std::string& container) {
  std::string sts =
      str::Join({"rl", "", "2030-01-01T00:00:00Z", std::string("/blob/") + kAzuriteAccount + "/" + container, "", "",
                 "", "2018-11-09", "c", "", "", "", "", "", ""},
                "\n");
  // The HMAC key is the decoded bytes, not the base64 text.
  auto key = base64::Decode(kAzuriteKey);
  auto mac = crypto::HmacSha256Of(*key, sts);
  std::string sig = base64::Encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  // Base64 can contain "+", "/" and "=", so the signature is escaped; an unescaped "+" could be
  // read as a space.
  return service_url + "/" + container +
         "?sv=2018-11-09&sr=c&sp=rl&se=2030-01-01T00%3A00%3A00Z&sig=" + http::Escape(sig);
}

}  // namespace kb::fakes
