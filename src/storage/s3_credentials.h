// Where S3 credentials come from when the configuration holds none: the
// environment, then the shared credentials file, then the instance role.
// AWS_EC2_METADATA_DISABLED=true keeps the chain away from any metadata address.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/net/http.h"
#include "core/time.h"
#include "storage/s3_sign.h"

namespace kb::storage::s3 {

class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  virtual Result<Credentials> Retrieve(const Context& ctx) = 0;
};

// Fixed credentials from the configuration.
class StaticCredentials : public CredentialSource {
 public:
  explicit StaticCredentials(Credentials c) : c_(std::move(c)) {}
  Result<Credentials> Retrieve(const Context&) override { return c_; }

 private:
  Credentials c_;
};

// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN; none when either key is unset.
std::optional<Credentials> FromEnvironment();
// The profile AWS_PROFILE (or "default") of the file AWS_SHARED_CREDENTIALS_FILE
// (or .aws/credentials in the home directory). None when the file or profile is
// absent; an error when the profile is incomplete.
Result<std::optional<Credentials>> FromSharedFile();
// The shared file's location as the chain reads it.
std::string SharedCredentialsPath();

struct RoleCredentials {
  Credentials creds;
  std::optional<Time> expires;
};
// The instance role's credentials through the metadata service (token first),
// at AWS_EC2_METADATA_SERVICE_ENDPOINT or the standard link-local address.
Result<RoleCredentials> FromInstanceRole(const Context& ctx, http::Client& client);
// True when AWS_EC2_METADATA_DISABLED says "true" (any case).
bool MetadataDisabled();

// The chain, consulted on each Retrieve; role credentials are kept until
// shortly before they expire.
class DefaultChain : public CredentialSource {
 public:
  Result<Credentials> Retrieve(const Context& ctx) override;

 private:
  std::mutex mu_;
  std::optional<RoleCredentials> role_;
  std::unique_ptr<http::Client> metadata_client_;
};

}  // namespace kb::storage::s3
