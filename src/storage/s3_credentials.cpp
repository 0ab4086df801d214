/*
 * Finds AWS credentials at run time by asking several sources in turn, the first that has a
 * complete set winning. DefaultChain::Retrieve ties them together: the environment and the shared
 * file are read again on each call, so changes there take effect at once, while role credentials
 * cost network requests and are cached under a lock. A source that is simply absent passes the
 * search on; a file that cannot be read or a profile that is incomplete ends it with an error.
 */
#include "storage/s3_credentials.h"

#include "core/net/http_retry.h"
#include "core/os/fs.h"
#include "core/os/system.h"
#include "core/path.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"

namespace kb::storage::s3 {
namespace {

constexpr char kDefaultMetadataEndpoint[] = "http://169.254.169.254";
// Role credentials are renewed this long before they expire.
constexpr auto kRefreshMargin = std::chrono::minutes(5);

// Fields() ties each JSON name to its member for json::Decode. An Expiration that does not parse
// is tolerated by FromInstanceRole, but both keys must be present.
struct RoleDocument {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string Token;
  std::string Expiration;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("AccessKeyId", &RoleDocument::AccessKeyId),
                           json::F("SecretAccessKey", &RoleDocument::SecretAccessKey),
                           json::F("Token", &RoleDocument::Token), json::F("Expiration", &RoleDocument::Expiration));
  }
};

}  // namespace

std::optional<Credentials> FromEnvironment() {
  Credentials c{sys::GetEnv("AWS_ACCESS_KEY_ID"), sys::GetEnv("AWS_SECRET_ACCESS_KEY"),
                sys::GetEnv("AWS_SESSION_TOKEN")};
  // A variable set to an empty value counts as unset. The session token is not checked, since
  // long-term keys have none.
  if (c.access_key_id.empty() || c.secret_access_key.empty()) return std::nullopt;
  return c;
}

// HOME is tried before USERPROFILE, its Windows counterpart. With neither set the result is empty,
// which FromSharedFile treats as having no file.
std::string SharedCredentialsPath() {
  std::string p = sys::GetEnv("AWS_SHARED_CREDENTIALS_FILE");
  if (!p.empty()) return p;
  std::string home = sys::GetEnv("HOME");
  if (home.empty()) home = sys::GetEnv("USERPROFILE");
  if (home.empty()) return {};
  return path::Native::Join(path::Native::Join(home, ".aws"), "credentials");
}

Result<std::optional<Credentials>> FromSharedFile() {
  std::string file = SharedCredentialsPath();
  if (file.empty() || !fs::Exists(file)) return std::nullopt;
  auto text = fs::ReadFile(file);
  // A file that exists but cannot be read is an error, so the chain does not quietly move on to
  // another identity.
  if (!text) return Fail(Error::Wrap("read shared credentials file", text.error()));
  std::string profile = sys::GetEnv("AWS_PROFILE");
  if (profile.empty()) profile = "default";

  // `in_profile` follows the current section, while `found` remembers that the profile appeared at
  // all. That separates an absent profile (no credentials) from an incomplete one (an error).
  bool in_profile = false, found = false;
  Credentials c;
  for (auto& raw : str::Split(*text, '\n')) {
    auto line = str::TrimSpace(raw);
    // Only whole lines are comments; a '#' after a value stays part of the value.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      auto close = line.find(']');
      // For "[ops]" the bracket is at 4, so the three characters from 1 give "ops". A header
      // without "]" matches no profile, and its lines are skipped.
      in_profile = close != std::string_view::npos && str::TrimSpace(line.substr(1, close - 1)) == profile;
      found = found || in_profile;
      continue;
    }
    if (!in_profile) continue;
    // Splitting at the first '=' keeps any further '=' in the value, as in a token ending in "==".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = str::ToLower(str::TrimSpace(line.substr(0, eq)));
    std::string value(str::TrimSpace(line.substr(eq + 1)));
    if (key == "aws_access_key_id")
      c.access_key_id = value;
    else if (key == "aws_secret_access_key")
      c.secret_access_key = value;
    else if (key == "aws_session_token")
      c.session_token = value;
  }
  if (!found) return std::nullopt;
  if (c.access_key_id.empty() || c.secret_access_key.empty())
    return Fail("shared credentials file " + file + ": profile " + str::Quote(profile) +
                " lacks aws_access_key_id or aws_secret_access_key");
  return c;
}

// Only the word itself counts: " TRUE " disables the service, "1" or "yes" does not.
bool MetadataDisabled() { return str::EqualFold(str::TrimSpace(sys::GetEnv("AWS_EC2_METADATA_DISABLED")), "true"); }

Result<RoleCredentials> FromInstanceRole(const Context& ctx, http::Client& client) {
  if (MetadataDisabled()) return Fail("instance metadata disabled by AWS_EC2_METADATA_DISABLED");
  std::string base = sys::GetEnv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = kDefaultMetadataEndpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();

  // Each look-up is retried like any other request.
  auto call = [&](http::Request req) -> Result<std::string> {
    // These requests carry no signature, so the same one can be sent unchanged on each attempt.
    auto resp = http::DoWithRetry(client, ctx, http::RetryPolicy::Default(), [&](int) { return req; });
    if (!resp) return Fail(resp.error());
    if (!resp->ok())
      return Fail(http::AfterAttempts(
          Error::New(req.method + " " + req.url + ": status " + std::to_string(resp->status)), resp->attempts));
    return std::move(resp->body);
  };
  // The token must come first, because both look-ups below send it as a header. It is asked for
  // with a lifetime of 21600 seconds (six hours) but is used for this one pass only.
  auto token = call(http::Request{.method = "PUT",
                                  .url = base + "/latest/api/token",
                                  .headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}});
  if (!token) return Fail(Error::Wrap("instance metadata token", token.error()));
  http::Headers auth = {{"X-aws-ec2-metadata-token", *token}};
  std::string roles_url = base + "/latest/meta-data/iam/security-credentials/";
  auto roles = call(http::Request{.url = roles_url, .headers = auth});
  if (!roles) return Fail(Error::Wrap("instance role", roles.error()));
  // The answer lists role names one per line and the first is taken: "backup-role\n" gives
  // "backup-role".
  std::string role(str::TrimSpace(str::Split(*roles, '\n').front()));
  if (role.empty()) return Fail("instance role: none attached to this instance");
  auto doc = call(http::Request{.url = roles_url + role, .headers = auth});
  if (!doc) return Fail(Error::Wrap("instance role credentials", doc.error()));

  RoleDocument rd;
  if (auto e = json::Decode(*doc, rd); !e.ok()) return Fail(Error::Wrap("instance role credentials", e));
  if (rd.AccessKeyId.empty() || rd.SecretAccessKey.empty()) return Fail("instance role credentials: incomplete answer");
  RoleCredentials out{{rd.AccessKeyId, rd.SecretAccessKey, rd.Token}, std::nullopt};
  if (auto t = ParseRFC3339(rd.Expiration)) out.expires = *t;
  return out;
}

Result<Credentials> DefaultChain::Retrieve(const Context& ctx) {
  if (auto c = FromEnvironment()) return *c;
  auto file = FromSharedFile();
  // An error stops the chain here; a result holding no credentials falls through to the instance
  // role.
  if (!file) return Fail(Error::Wrap("no valid aws credentials", file.error()));
  if (*file) return **file;

  // The lock is held across the metadata requests, so threads arriving together wait for one fetch
  // and then share its result.
  std::lock_guard lock(mu_);
  // With an expiry of 12:00 the cached set is used until just before 11:55 and fetched again from
  // then on. A role without an expiry stays cached for the life of the chain.
  if (role_ && (!role_->expires || Time::Now() + kRefreshMargin < *role_->expires)) return role_->creds;
  if (!metadata_client_) {
    // Off EC2 the link-local address does not answer: give up quickly.
    metadata_client_ = std::make_unique<http::Client>(http::ClientOptions{.connect_timeout_ms = 1000});
  }
  auto role = FromInstanceRole(ctx, *metadata_client_);
  if (!role) {
    return Fail(Error::Wrap(
        "no valid aws credentials: none in the environment, none in " + SharedCredentialsPath() + ", instance role",
        role.error()));
  }
  // Only a successful fetch replaces the cached role.
  role_ = *role;
  return role_->creds;
}

}  // namespace kb::storage::s3
