// A Google Cloud Storage stand-in for tests: the JSON API's object calls
// (media, multipart and resumable uploads, listing with page tokens and
// delimiters, reads with alt=media and at media links, deletes) and an OAuth
// token endpoint that accepts only JWTs signed with the key of the
// credentials it hands out.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "http_fake.h"

namespace kb::fakes {

class GcsFake : public HttpFake {
 public:
  GcsFake();
  ~GcsFake() override;

  void AddBucket(const std::string& name);
  // A service-account key document whose token_uri is this server's, or
  // `via`'s (a proxy in front of it).
  std::string CredentialsJSON(const std::string& via = "") const;
  // The same account with another private key: its JWTs fail the check.
  std::string WrongKeyCredentialsJSON(const std::string& via = "") const;

  // Stored objects and resumable sessions not yet finished or cancelled.
  std::map<std::string, std::string> Objects(const std::string& bucket);
  size_t OpenSessions();
  // How many uploads of each kind were taken ("media", "multipart", "resumable").
  int Uploads(const std::string& kind);
  int TokensIssued();

 private:
  std::string InternalErrorBody() const override;
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace kb::fakes
