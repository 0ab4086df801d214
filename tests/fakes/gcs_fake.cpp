/*
 * Keeps buckets, objects, tokens and upload sessions in memory and answers Cloud Storage JSON API
 * calls over the HTTP server of its base class. A client posts a signed assertion to /token,
 * receives a bearer token and sends it with its object calls. Media, multipart and finished
 * resumable uploads all end in State::Put, which stamps a new generation and returns the resource
 * used as the answer. Route handlers hold mu_ for their whole run, and so do the accessors that
 * read buckets, sessions or counters, so State itself does no locking. The constructor registers
 * every route before it starts the listener.
 */
#include "gcs_fake.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <set>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/net/http.h"
#include "core/text/base64.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"
#include "core/time.h"

namespace kb::fakes {
namespace {

std::string ErrorBody(int code, const std::string& message) {
  json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.Int(code);
  w.Key("message");
  w.String(message);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

// The null cipher and passphrase arguments write the key as unencrypted PEM. BIO_get_mem_data
// returns a pointer into the BIO's own buffer, so the text is copied before BIO_free.
std::string PemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string Credentials(const std::string& pem, const std::string& token_uri) {
  json::Writer w;
  w.BeginObject();
  for (auto [k, v] : {std::pair<std::string, std::string>{"type", "service_account"},
                      {"client_email", "backup@kavrin-test.iam.example"},
                      {"private_key_id", "k1"},
                      {"private_key", pem},
                      {"token_uri", token_uri}}) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  return w.Take();
}

// Maps the URL-safe alphabet back to the standard one and restores the dropped padding: "-_8"
// becomes "+/8", then "+/8=", which decodes to the two bytes FB FF.
std::optional<std::string> Unbase64url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  auto r = base64::Decode(s);
  if (!r) return std::nullopt;
  return *r;
}

struct Claims {
  std::string iss, scope, aud;
  int64_t iat = 0, exp = 0;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("iss", &Claims::iss), json::F("scope", &Claims::scope), json::F("aud", &Claims::aud),
                           json::F("iat", &Claims::iat), json::F("exp", &Claims::exp));
  }
};

struct NameOnly {
  std::string name;
  static constexpr auto Fields() { return std::make_tuple(json::F("name", &NameOnly::name)); }
};

// A stored object and what the service records of it.
struct Object {
  std::string data;
  int64_t generation = 0;
  Time updated;
};

// The object resource as the service describes it; `origin` serves its media.
std::string ObjectJSON(const std::string& origin, const std::string& bucket, const std::string& name, const Object& o) {
  auto md5 = crypto::Md5Of(o.data);
  // Generation and size are sent as JSON strings, not numbers, and the MD5 is base64 of the 16 raw
  // bytes, not of hex text. The media link names this generation, so once the object is
  // overwritten an old link gets a 404.
  std::string gen = std::to_string(o.generation);
  json::Writer w;
  w.BeginObject();
  for (auto [k, v] : {std::pair<std::string, std::string>{"kind", "storage#object"},
                      {"id", bucket + "/" + name + "/" + gen},
                      {"bucket", bucket},
                      {"name", name},
                      {"generation", gen},
                      {"contentType", "application/octet-stream"},
                      {"size", std::to_string(o.data.size())},
                      {"md5Hash", base64::Encode(std::string_view(reinterpret_cast<const char*>(md5.data()), 16))},
                      {"timeCreated", FormatRFC3339Nano(o.updated)},
                      {"updated", FormatRFC3339Nano(o.updated)},
                      {"mediaLink", origin + "/download/storage/v1/b/" + bucket + "/o/" + http::Escape(name) +
                                        "?generation=" + gen + "&alt=media"}}) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

struct GcsFake::State {
  // Both keys are set in the constructor and not changed afterwards, which is why the credentials
  // methods can read them without mu_. Assertions are verified against this one alone.
  EVP_PKEY* key = nullptr;
  EVP_PKEY* wrong_key = nullptr;
  std::set<std::string> tokens;
  std::map<std::string, std::map<std::string, Object>> buckets;
  struct Session {
    std::string bucket, name, data;
    // -1 means the total is not known yet; 0 is a real total, that of an empty object.
    int64_t total = -1;
    bool done = false;   // finished sessions answer 200 to every later request, as the service does
    std::string answer;  // the object resource they answer
  };
  std::map<std::string, Session> sessions;
  std::map<std::string, int> uploads;
  int next_id = 0;
  // One counter serves all buckets and is incremented before use, so the first stored object gets
  // 1700000000000001 and every overwrite gets a higher number.
  int64_t generation = 1700000000000000;

  // Stores `data` as a new generation of the object; its resource.
  std::string Put(const std::string& origin, const std::string& bucket, const std::string& name, std::string data) {
    Object& o = buckets[bucket][name];
    o = {std::move(data), ++generation, Time::Now()};
    return ObjectJSON(origin, bucket, name, o);
  }

  ~State() {
    EVP_PKEY_free(key);
    EVP_PKEY_free(wrong_key);
  }

  // The token request's assertion checked as the real endpoint would.
  std::string CheckAssertion(const std::string& jwt, const std::string& token_uri) {
    auto d1 = jwt.find('.'), d2 = jwt.rfind('.');
    // Equal positions mean a single dot, so one part is missing. For "h.c.s" the dots are at 1 and
    // 3: the claims are the one character at 2, the signature starts at 4 and the signed input is
    // "h.c".
    if (d1 == std::string::npos || d1 == d2) return "malformed JWT";
    auto sig = Unbase64url(jwt.substr(d2 + 1));
    auto claims_text = Unbase64url(jwt.substr(d1 + 1, d2 - d1 - 1));
    if (!sig || !claims_text) return "malformed JWT";
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::string input = jwt.substr(0, d2);
    // The signature covers the still-encoded text, so the input is cut from the JWT as received
    // and not rebuilt from decoded parts. OpenSSL can return 0 or a negative value on failure,
    // hence the comparison with 1.
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) return "Invalid JWT Signature.";
    Claims c;
    if (!json::Decode(*claims_text, c).ok()) return "malformed claims";
    int64_t now = Time::Now().unix_sec;
    if (c.iss != "backup@kavrin-test.iam.example" || c.aud != token_uri) return "Invalid JWT: wrong iss or aud";
    if (c.scope != "https://www.googleapis.com/auth/devstorage.read_write") return "Invalid JWT: wrong scope";
    // With now at 1000, an iat of 1060 passes and 1061 does not, which leaves a minute for clock
    // skew. An iat of 1000 allows an exp of up to 4600.
    if (c.exp <= now || c.iat > now + 60 || c.exp - c.iat > 3600)
      return "Invalid JWT: Token must be a short-lived token";
    return "";
  }
};

GcsFake::GcsFake() : st_(std::make_unique<State>()) {
  st_->key = EVP_RSA_gen(2048);
  st_->wrong_key = EVP_RSA_gen(2048);

  // Every storage call needs a token this server issued.
  auto authorized = [this](const httplib::Request& req, httplib::Response& res) {
    std::string h = req.get_header_value("Authorization");
    if (!h.starts_with("Bearer ") || !st_->tokens.count(h.substr(7))) {
      Json(res, 401, ErrorBody(401, "Invalid Credentials"));
      return false;
    }
    return true;
  };
  // On null the 404 has already been written, so callers just return. The pointer leads into State
  // and may be used only while the caller holds mu_; the helper must not lock it again, as
  // std::mutex is not recursive.
  auto bucket = [this](const std::string& name, httplib::Response& res) -> std::map<std::string, Object>* {
    auto it = st_->buckets.find(name);
    if (it == st_->buckets.end()) {
      Json(res, 404, ErrorBody(404, "The specified bucket does not exist."));
      return nullptr;
    }
    return &it->second;
  };

  srv_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (req.get_param_value("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      Json(res, 400, R"({"error":"unsupported_grant_type","error_description":"Invalid grant_type."})");
      return;
    }
    // The expected audience is built from the request's Host header, so a client that goes through
    // a proxy needs credentials made with that proxy's address as `via`.
    std::string why = st_->CheckAssertion(req.get_param_value("assertion"), Origin(req) + "/token");
    if (!why.empty()) {
      json::Writer w;
      w.BeginObject();
      w.Key("error");
      w.String("invalid_grant");
      w.Key("error_description");
      w.String(why);
      w.EndObject();
      Json(res, 400, w.Take());
      return;
    }
    // The counter is shared with session ids, so numbers are not consecutive within either kind. A
    // token stays accepted for the life of the fake; the expiry is only reported to the client.
    std::string tok = "ya29.fake-" + std::to_string(++st_->next_id);
    st_->tokens.insert(tok);
    Json(res, 200, R"({"access_token":")" + tok + R"(","expires_in":3599,"token_type":"Bearer"})");
  });

  // The helpers are captured by copy because they are locals of the constructor, while the
  // handlers run after it has returned.
  srv_.Post(R"(/upload/storage/v1/b/([^/]+)/o)", [=, this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (!authorized(req, res)) return;
    auto* b = bucket(req.matches[1], res);
    if (!b) return;
    std::string kind = req.get_param_value("uploadType");
    if (kind == "media") {
      st_->uploads[kind]++;
      Json(res, 200, st_->Put(Origin(req), req.matches[1], req.get_param_value("name"), req.body));
      return;
    }
    if (kind == "multipart") {
      std::string ct = req.get_header_value("Content-Type");
      auto bp = ct.find("boundary=");
      if (!ct.starts_with("multipart/related") || bp == std::string::npos) {
        Json(res, 400, ErrorBody(400, "multipart upload needs a multipart/related body"));
        return;
      }
      std::string delim = "--" + ct.substr(bp + 9);
      // --b CRLF headers CRLF CRLF metadata CRLF --b CRLF headers CRLF CRLF media CRLF --b-- CRLF
      auto p1 = req.body.find(delim + "\r\n");
      auto h1 = req.body.find("\r\n\r\n", p1);
      auto p2 = req.body.find("\r\n" + delim + "\r\n", h1);
      auto h2 = req.body.find("\r\n\r\n", p2 + 2);
      // Searching from the end finds the closing delimiter even if the media holds the same bytes
      // earlier on.
      auto end = req.body.rfind("\r\n" + delim + "--");
      NameOnly meta;
      // Failed searches are sorted out here, before any offset is used in substr. The check of
      // `end` against h2 + 4 keeps the media length from wrapping below zero; when they are equal
      // the object is empty.
      if (p1 != 0 || h1 == std::string::npos || p2 == std::string::npos || h2 == std::string::npos ||
          end == std::string::npos || end < h2 + 4 || !json::Decode(req.body.substr(h1 + 4, p2 - h1 - 4), meta).ok() ||
          meta.name.empty()) {
        Json(res, 400, ErrorBody(400, "malformed multipart body"));
        return;
      }
      st_->uploads[kind]++;
      Json(res, 200, st_->Put(Origin(req), req.matches[1], meta.name, req.body.substr(h2 + 4, end - h2 - 4)));
      return;
    }
    if (kind == "resumable") {
      NameOnly meta;
      if (!json::Decode(req.body, meta).ok() || meta.name.empty()) {
        Json(res, 400, ErrorBody(400, "resumable upload needs the object's metadata"));
        return;
      }
      std::string id = "s" + std::to_string(++st_->next_id);
      State::Session s;
      s.bucket = req.matches[1];
      s.name = meta.name;
      // A size declared up front lets the upload finish even if each chunk gives "*" as its total.
      if (req.has_header("X-Upload-Content-Length"))
        s.total = std::stoll(req.get_header_value("X-Upload-Content-Length"));
      st_->sessions[id] = std::move(s);
      res.set_header("Location", Origin(req) + "/upload/storage/v1/b/" + std::string(req.matches[1]) +
                                     "/o?uploadType=resumable&upload_id=" + id);
      res.status = 200;
      return;
    }
    Json(res, 400, ErrorBody(400, "unknown uploadType"));
  });

  srv_.Put(R"(/upload/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto it = st_->sessions.find(req.get_param_value("upload_id"));
    if (it == st_->sessions.end()) {
      Json(res, 404, ErrorBody(404, "No such upload session"));
      return;
    }
    auto& s = it->second;
    if (s.done) return Json(res, 200, s.answer);
    // "bytes first-last/total", "bytes */total" or with "*" as the total.
    std::string range = req.get_header_value("Content-Range");
    int64_t first = 0, last = -1;
    std::string total_text;
    if (std::sscanf(range.c_str(), "bytes %lld-%lld/", reinterpret_cast<long long*>(&first),
                    reinterpret_cast<long long*>(&last)) == 2) {
      if (first != static_cast<int64_t>(s.data.size()) || last - first + 1 != static_cast<int64_t>(req.body.size())) {
        Json(res, 400, ErrorBody(400, "Content-Range does not continue the upload"));
        return;
      }
      s.data += req.body;
    }
    total_text = range.substr(range.find('/') + 1);
    if (total_text != "*") s.total = std::stoll(total_text);
    if (s.total >= 0 && static_cast<int64_t>(s.data.size()) == s.total) {
      // The session's data is moved into the object, so the answer is kept for repeated requests,
      // which return above before they reach the emptied buffer.
      s.answer = st_->Put(Origin(req), s.bucket, s.name, std::move(s.data));
      st_->uploads["resumable"]++;
      Json(res, 200, s.answer);
      s.done = true;
      return;
    }
    // 308 tells the client to go on. Range gives the last byte held, so 10 stored bytes read
    // "bytes=0-9"; with nothing stored the header is left out, since no such range can express
    // zero bytes.
    res.status = 308;
    if (!s.data.empty()) res.set_header("Range", "bytes=0-" + std::to_string(s.data.size() - 1));
  });

  srv_.Delete(R"(/upload/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // Erasing makes later PUTs to this session answer 404. The reply is 499 whether or not the id
    // was known.
    st_->sessions.erase(req.get_param_value("upload_id"));
    res.status = 499;
  });

  // A page of names in order from the page token; with a delimiter, the
  // names past it under the prefix come back once each as a prefix instead.
  srv_.Get(R"(/storage/v1/b/([^/]+)/o)", [=, this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (!authorized(req, res)) return;
    auto* b = bucket(req.matches[1], res);
    if (!b) return;
    std::string prefix = req.get_param_value("prefix"), token = req.get_param_value("pageToken");
    std::string delimiter = req.get_param_value("delimiter");
    int max = req.has_param("maxResults") ? std::stoi(req.get_param_value("maxResults")) : 1000;
    json::Writer w;
    w.BeginObject();
    w.Key("kind");
    w.String("storage#objects");
    w.Key("items");
    w.BeginArray();
    int n = 0;
    std::string last, next;
    std::vector<std::string> prefixes;
    // The page token is the last name the previous page consumed, so upper_bound resumes just
    // after it, even if that name has been deleted since. The map's order keeps names with the
    // same prefix together, so the first mismatch ends the loop.
    for (auto it = token.empty() ? b->lower_bound(prefix) : b->upper_bound(token);
         it != b->end() && it->first.starts_with(prefix);) {
      // Checked only when another match is waiting, so a page that is exactly full at the end of
      // the listing carries no token. Objects and prefixes both count towards the limit.
      if (n == max) {
        next = last;
        break;
      }
      ++n;
      // The search starts after the requested prefix, so its own delimiters don't count: with
      // prefix "a/" and delimiter "/", "a/b/c" is cut at 3 and gives "a/b/".
      auto cut = delimiter.empty() ? std::string::npos : it->first.find(delimiter, prefix.size());
      if (cut == std::string::npos) {
        w.Raw(ObjectJSON(Origin(req), req.matches[1], it->first, it->second));
        last = it->first;
        ++it;
        continue;
      }
      prefixes.push_back(it->first.substr(0, cut + delimiter.size()));
      // Skips the whole group and leaves `last` on its final name, so the next page can't report
      // the prefix again. With "a/1", "a/2" and "b" at one entry per page, the first page returns
      // "a/" and token "a/2", and the second returns "b".
      for (; it != b->end() && it->first.starts_with(prefixes.back()); ++it) last = it->first;
    }
    w.EndArray();
    if (!delimiter.empty()) {
      w.Key("prefixes");
      w.BeginArray();
      for (const auto& p : prefixes) w.String(p);
      w.EndArray();
    }
    if (!next.empty()) {
      w.Key("nextPageToken");
      w.String(next);
    }
    w.EndObject();
    Json(res, 200, w.Take());
  });

  // An object's resource, or its content with alt=media (always so at the
  // media link); a generation asked for must be the one stored.
  auto get = [=, this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (!authorized(req, res)) return;
    auto* b = bucket(req.matches[1], res);
    if (!b) return;
    auto it = b->find(req.matches[2]);
    if (it == b->end() ||
        (req.has_param("generation") && req.get_param_value("generation") != std::to_string(it->second.generation))) {
      Json(res, 404,
           ErrorBody(404, "No such object: " + std::string(req.matches[1]) + "/" + std::string(req.matches[2])));
      return;
    }
    if (req.get_param_value("alt") != "media" && !req.path.starts_with("/download/")) {
      Json(res, 200, ObjectJSON(Origin(req), req.matches[1], it->first, it->second));
      return;
    }
    // The fault is taken only once content is about to be served, so a metadata read or a 404
    // leaves it armed.
    if (TakeFault(req, Fault::CloseMidBody)) return ServeHalf(res, it->second.data);
    res.set_content(it->second.data, "application/octet-stream");
  };
  srv_.Get(R"(/storage/v1/b/([^/]+)/o/(.+))", get);
  srv_.Get(R"(/download/storage/v1/b/([^/]+)/o/(.+))", get);

  srv_.Delete(R"(/storage/v1/b/([^/]+)/o/(.+))", [=, this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (!authorized(req, res)) return;
    auto* b = bucket(req.matches[1], res);
    if (!b) return;
    if (b->erase(req.matches[2]) == 0) {
      Json(res, 404,
           ErrorBody(404, "No such object: " + std::string(req.matches[1]) + "/" + std::string(req.matches[2])));
      return;
    }
    res.status = 204;
  });

  // Must come last: requests can arrive as soon as it runs, and the handlers need the keys and
  // routes above.
  Start();
}

// Joins the server thread while st_ still exists, since running handlers use it.
GcsFake::~GcsFake() { Stop(); }

std::string GcsFake::InternalErrorBody() const { return ErrorBody(500, "Backend Error"); }

void GcsFake::AddBucket(const std::string& name) {
  std::lock_guard lock(mu_);
  st_->buckets[name];
}

std::string GcsFake::CredentialsJSON(const std::string& via) const {
  return Credentials(PemOf(st_->key), (via.empty() ? URL() : via) + "/token");
}
std::string GcsFake::WrongKeyCredentialsJSON(const std::string& via) const {
  return Credentials(PemOf(st_->wrong_key), (via.empty() ? URL() : via) + "/token");
}

std::map<std::string, std::string> GcsFake::Objects(const std::string& bucket) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [name, o] : st_->buckets[bucket]) out[name] = o.data;
  return out;
}

size_t GcsFake::OpenSessions() {
  std::lock_guard lock(mu_);
  return std::count_if(st_->sessions.begin(), st_->sessions.end(), [](const auto& kv) { return !kv.second.done; });
}

int GcsFake::Uploads(const std::string& kind) {
  std::lock_guard lock(mu_);
  return st_->uploads[kind];
}

int GcsFake::TokensIssued() {
  std::lock_guard lock(mu_);
  return static_cast<int>(st_->tokens.size());
}

}  // namespace kb::fakes
