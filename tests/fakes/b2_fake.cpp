/*
 * Plays the server side of the B2 API in memory: the constructor registers HTTP routes whose
 * handlers read and change one State of buckets, file versions, unfinished large files and tokens.
 * A client authorises for a token, asks for an upload address, which comes with a second token
 * derived from the first, and posts content whose checksum is verified. A large file gathers parts
 * under an id until it is cancelled or finished, when it becomes an ordinary version. Which
 * version is newest follows from a counter, not from the clock. Handlers and test-side methods
 * take mu_ before touching State.
 */
#include "b2_fake.h"

#include <algorithm>
#include <set>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/net/http.h"
#include "core/text/base64.h"
#include "core/text/json_record.h"
#include "core/time.h"

namespace kb::fakes {
namespace {

std::string ErrorBody(int status, const std::string& code, const std::string& message) {
  json::Writer w;
  w.BeginObject();
  w.Key("status");
  w.Int(status);
  w.Key("code");
  w.String(code);
  w.Key("message");
  w.String(message);
  w.EndObject();
  return w.Take();
}

// A SHA-1 digest is 20 bytes, so this gives 40 hex digits, the length that checked_body cuts from
// the end of an upload.
std::string Sha1Hex(std::string_view data) {
  crypto::Sha1 h;
  h.Update(data);
  auto d = h.Final();
  return crypto::HexEncode(d.data(), d.size());
}

// One structure serves every native call, and each handler reads the fields it needs. An empty
// bucketName, delimiter or startFileId counts as not given. Fields() lists what may come from the
// JSON body; native() fills in the rest after decoding.
struct Call {
  std::string accountId, bucketId, bucketName, fileName, fileId, prefix, delimiter, namePrefix, startFileName,
      startFileId;
  int maxFileCount = 100;
  std::vector<std::string> partSha1Array;
  // Not part of the body:
  std::string origin;  // where the client reached us
  std::string token;   // the caller's
  int version = 2;     // of the API called (/b2api/vN/)
  static constexpr auto Fields() {
    using C = Call;
    return std::make_tuple(json::F("accountId", &C::accountId), json::F("bucketId", &C::bucketId),
                           json::F("bucketName", &C::bucketName), json::F("fileName", &C::fileName),
                           json::F("fileId", &C::fileId), json::F("prefix", &C::prefix),
                           json::F("delimiter", &C::delimiter), json::F("namePrefix", &C::namePrefix),
                           json::F("startFileName", &C::startFileName), json::F("startFileId", &C::startFileId),
                           json::F("maxFileCount", &C::maxFileCount), json::F("partSha1Array", &C::partSha1Array));
  }
};

// One stored upload with its whole content. The largest seq decides which version of a name is
// newest; uploaded_ms is only reported, since two uploads can fall in the same millisecond.
struct Version {
  std::string id, name, data;
  uint64_t seq = 0;  // newer versions have larger numbers
  std::string sha1;  // "none" for a large file, as the service has it
  int64_t uploaded_ms = 0;
};

// Ends a page of files: the array, then `key` naming `next` (null when empty).
std::string PageEnd(json::Writer& w, const char* key, const std::string& next) {
  w.EndArray();
  w.Key(key);
  if (next.empty())
    w.Null();
  else
    w.String(next);
  w.EndObject();
  return w.Take();
}

// A file version as the API of `version` describes it (version 1 names the
// length "size"); a name that ends in a listing's delimiter is a folder.
std::string FileJSON(const Version& v, int version = 2, bool folder = false) {
  // A folder has no stored version behind it, so its id, checksum and type are null, its length
  // and time are 0, and only the name is read from v.
  json::Writer w;
  w.BeginObject();
  w.Key("action");
  w.String(folder ? "folder" : "upload");
  w.Key(version == 1 ? "size" : "contentLength");
  w.Int(folder ? 0 : static_cast<int64_t>(v.data.size()));
  w.Key("contentSha1");
  folder ? w.Null() : w.String(v.sha1);
  w.Key("contentType");
  folder ? w.Null() : w.String("application/octet-stream");
  w.Key("fileId");
  folder ? w.Null() : w.String(v.id);
  w.Key("fileInfo");
  w.BeginObject();
  w.EndObject();
  w.Key("fileName");
  w.String(v.name);
  w.Key("uploadTimestamp");
  w.Int(folder ? 0 : v.uploaded_ms);
  w.EndObject();
  return w.Take();
}

}  // namespace

// What the handlers share. Nothing in here locks: callers hold mu_ for as long as they use a
// result, because ByName and Sorted hand out pointers into the buckets.
struct B2Fake::State {
  std::string key_id, app_key;
  // Every authorisation gives a token of its own, and all stay valid side by
  // side (several clients of one account) until ExpireToken retires them.
  std::set<std::string> tokens;
  std::set<std::string> expired;
  int authorizations = 0;
  // Whether `given` is a valid token, or one made from it after `prefix` (upload tokens).
  bool Valid(const std::string& given, const std::string& prefix = "") const {
    // For "up-4_authab" with the prefix "up-" the lookup is for "4_authab". A plain token fails
    // where an upload token is due, and an upload token fails on native calls, where it is looked
    // up with its prefix still on.
    return given.starts_with(prefix) && tokens.count(given.substr(prefix.size()));
  }
  // The answer to a token that is not valid: expired, or simply wrong.
  std::string Refusal(const std::string& given, const std::string& prefix) const {
    // Upload tokens are not stored themselves, so one counts as expired once the token inside it
    // does.
    if (given.starts_with(prefix) && expired.count(given.substr(prefix.size())))
      return ErrorBody(401, "expired_auth_token", "Authorization token has expired");
    return ErrorBody(401, "bad_auth_token", prefix.empty() ? "Invalid authorization token" : "Invalid upload token");
  }
  int64_t part_size = 100 * 1000 * 1000;
  struct Bucket {
    std::string id, name;
    std::vector<Version> versions;
  };
  std::map<std::string, Bucket> buckets;  // by id
  // A large file between its start and its finish or cancellation. It is kept apart from the
  // buckets, so name listings and downloads do not show it yet.
  struct Large {
    std::string bucket_id, name;
    // Sorted by part number, so parts may arrive in any order, and a part sent twice replaces the
    // earlier one.
    std::map<int, std::pair<std::string, std::string>> parts;  // number: data, sha1
  };
  std::map<std::string, Large> large;
  int finished = 0;
  // One counter for both stored versions and large-file ids. It is raised before use, so the first
  // number is 1 and none repeats.
  uint64_t seq = 0;

  Bucket* ByName(const std::string& name) {
    for (auto& [id, b] : buckets)
      if (b.name == name) return &b;
    return nullptr;
  }
  // Versions sorted by name, newest first within a name.
  static std::vector<const Version*> Sorted(const Bucket& b) {
    // Pointers avoid copying file contents. If "a" has seq 3 and 7 and "b" has seq 5, the order is
    // a7, a3, b5, so the first entry of a name is its newest.
    std::vector<const Version*> out;
    for (const auto& v : b.versions) out.push_back(&v);
    std::sort(out.begin(), out.end(),
              [](auto* x, auto* y) { return x->name != y->name ? x->name < y->name : x->seq > y->seq; });
    return out;
  }
  // A large file keeps the id it had while unfinished.
  void Store(Bucket& b, const std::string& name, std::string data, std::string id = "") {
    // A finished large file gets a new seq though it keeps its id. If 4_large7 is started, the
    // same name is uploaded as 4_z8 and the large file is then finished, it gets seq 9 and is the
    // newest.
    ++seq;
    // The hash is taken here because the next statement moves data away.
    std::string sha1 = id.empty() ? Sha1Hex(data) : "none";
    b.versions.push_back({id.empty() ? "4_z" + std::to_string(seq) : std::move(id), name, std::move(data), seq,
                          std::move(sha1), Time::Now().UnixNano() / 1000000});
  }
};

// Start comes last, once st_ is filled and the routes are registered. The handlers outlive this
// constructor, which is why they capture local helpers such as bucket_of by value; a reference
// would dangle.
B2Fake::B2Fake(std::string key_id, std::string app_key) : st_(std::make_unique<State>()) {
  st_->key_id = std::move(key_id);
  st_->app_key = std::move(app_key);

  // Versions 1 and 2 of the API: what the provider and third-party clients call.
  auto authorize = [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (req.get_header_value("Authorization") != "Basic " + base64::Encode(st_->key_id + ":" + st_->app_key)) {
      Json(res, 401, ErrorBody(401, "unauthorized", "Invalid authorization"));
      return;
    }
    std::string token = "4_auth" + crypto::RandomHex(8);
    st_->tokens.insert(token);
    ++st_->authorizations;
    json::Writer w;
    w.BeginObject();
    for (auto [k, v] : {std::pair<std::string, std::string>{"accountId", "acct1"},
                        {"authorizationToken", token},
                        {"apiUrl", Origin(req)},
                        {"downloadUrl", Origin(req)}}) {
      w.Key(k);
      w.String(v);
    }
    w.Key("recommendedPartSize");
    // Read at this moment, so a later SetRecommendedPartSize reaches a client only when it
    // authorises again.
    w.Int(st_->part_size);
    if (req.path.starts_with("/b2api/v1/")) {
      w.Key("minimumPartSize");  // the same as the recommendation, as the service has it
      w.Int(st_->part_size);
    }
    w.Key("absoluteMinimumPartSize");
    w.Int(5);
    w.Key("allowed");
    w.BeginObject();
    w.Key("capabilities");
    w.BeginArray();
    for (const char* c : {"listBuckets", "listFiles", "readFiles", "writeFiles", "deleteFiles"}) w.String(c);
    w.EndArray();
    for (const char* k : {"bucketId", "bucketName", "namePrefix"}) {
      w.Key(k);
      w.Null();
    }
    w.EndObject();
    w.EndObject();
    Json(res, 200, w.Take());
  };
  srv_.Get("/b2api/v1/b2_authorize_account", authorize);
  srv_.Get("/b2api/v2/b2_authorize_account", authorize);

  // Every native call is a POST with a JSON body and a valid token.
  auto native = [this](const std::string& op, std::function<void(const Call&, httplib::Response&)> fn) {
    for (int version : {1, 2}) {
      srv_.Post("/b2api/v" + std::to_string(version) + "/" + op,
                [this, fn, version](const httplib::Request& req, httplib::Response& res) {
                  // Held while fn runs, so the native handlers below use st_ without locking it
                  // themselves.
                  std::lock_guard lock(mu_);
                  if (!st_->Valid(req.get_header_value("Authorization"))) {
                    Json(res, 401, st_->Refusal(req.get_header_value("Authorization"), ""));
                    return;
                  }
                  Call c;
                  if (!json::Decode(req.body, c).ok()) {
                    Json(res, 400, ErrorBody(400, "bad_request", "invalid JSON"));
                    return;
                  }
                  c.origin = Origin(req);
                  c.token = req.get_header_value("Authorization");
                  c.version = version;
                  fn(c, res);
                });
    }
  };
  // For an unknown id the 400 reply is already written when this returns null, so the caller must
  // return at once and write nothing more.
  auto bucket_of = [this](const std::string& id, httplib::Response& res) -> State::Bucket* {
    auto it = st_->buckets.find(id);
    if (it == st_->buckets.end()) {
      Json(res, 400, ErrorBody(400, "bad_request", "Invalid bucketId: " + id));
      return nullptr;
    }
    return &it->second;
  };

  native("b2_list_buckets", [this](const Call& c, httplib::Response& res) {
    if (c.accountId != "acct1") return Json(res, 401, ErrorBody(401, "unauthorized", "wrong account"));
    json::Writer w;
    w.BeginObject();
    w.Key("buckets");
    w.BeginArray();
    for (const auto& [id, b] : st_->buckets) {
      if (!c.bucketName.empty() && b.name != c.bucketName) continue;  // the one asked for
      w.BeginObject();
      w.Key("bucketId");
      w.String(id);
      w.Key("bucketName");
      w.String(b.name);
      w.Key("bucketType");
      w.String("allPrivate");
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    Json(res, 200, w.Take());
  });

  native("b2_get_upload_url", [=](const Call& c, httplib::Response& res) {
    if (!bucket_of(c.bucketId, res)) return;
    // The upload token is the caller's own with "up-" in front, so ExpireToken retires both
    // together. The bucket id goes into the path, where the /upload/ route picks it out again.
    Json(res, 200,
         R"({"bucketId":")" + c.bucketId + R"(","uploadUrl":")" + c.origin + "/upload/" + c.bucketId +
             R"(","authorizationToken":"up-)" + c.token + R"("})");
  });

  native("b2_start_large_file", [=, this](const Call& c, httplib::Response& res) {
    if (!bucket_of(c.bucketId, res)) return;
    // The number in the id is parsed back by seq_of in b2_list_unfinished_large_files, so the form
    // of the id and that function must change together.
    std::string id = "4_large" + std::to_string(++st_->seq);
    st_->large[id] = {c.bucketId, c.fileName, {}};
    Json(res, 200, R"({"fileId":")" + id + R"(","fileName":")" + c.fileName + R"("})");
  });

  native("b2_get_upload_part_url", [this](const Call& c, httplib::Response& res) {
    if (!st_->large.count(c.fileId)) return Json(res, 400, ErrorBody(400, "bad_request", "no such file"));
    Json(res, 200,
         R"({"fileId":")" + c.fileId + R"(","uploadUrl":")" + c.origin + "/part/" + c.fileId +
             R"(","authorizationToken":"up-)" + c.token + R"("})");
  });

  native("b2_finish_large_file", [this](const Call& c, httplib::Response& res) {
    auto it = st_->large.find(c.fileId);
    if (it == st_->large.end()) return Json(res, 400, ErrorBody(400, "bad_request", "no such file"));
    std::string data;
    std::vector<std::string> shas;
    for (auto& [n, p] : it->second.parts) {
      data += p.first;
      shas.push_back(p.second);
    }
    // The checksums must match in number and in order. On a mismatch the file and its parts stay
    // in place, so the client can send a part again and retry the finish.
    if (shas != c.partSha1Array) return Json(res, 400, ErrorBody(400, "bad_request", "part checksums differ"));
    // The bucket exists, since b2_start_large_file checked it and nothing removes buckets, so []
    // adds none. The erase has to wait until after Store, which still reads the name through the
    // iterator.
    st_->Store(st_->buckets[it->second.bucket_id], it->second.name, std::move(data), c.fileId);
    st_->large.erase(it);
    st_->finished++;
    Json(res, 200, R"({"fileId":")" + c.fileId + R"("})");
  });

  native("b2_cancel_large_file", [this](const Call& c, httplib::Response& res) {
    if (st_->large.erase(c.fileId) == 0) return Json(res, 400, ErrorBody(400, "bad_request", "no such file"));
    Json(res, 200, R"({"fileId":")" + c.fileId + R"("})");
  });

  // Unfinished large files in id order (this fake's ids grow), a page of maxFileCount from startFileId.
  native("b2_list_unfinished_large_files", [=, this](const Call& c, httplib::Response& res) {
    if (!bucket_of(c.bucketId, res)) return;
    auto seq_of = [](const std::string& id) { return std::stoull(id.substr(std::string("4_large").size())); };
    uint64_t start = c.startFileId.empty() ? 0 : seq_of(c.startFileId);
    std::vector<std::pair<uint64_t, std::string>> ids;
    for (const auto& [id, l] : st_->large) {
      if (l.bucket_id == c.bucketId && l.name.starts_with(c.namePrefix) && seq_of(id) >= start)
        ids.emplace_back(seq_of(id), id);
    }
    // The map orders ids as text, where 4_large10 comes before 4_large9; sorting by number
    // restores the order in which they were started.
    std::sort(ids.begin(), ids.end());
    json::Writer w;
    w.BeginObject();
    w.Key("files");
    w.BeginArray();
    int n = 0;
    std::string next;
    for (const auto& [seq, id] : ids) {
      // Tested before writing, so next is set only when another file really remains. With two
      // files and a limit of 2 the loop runs out first and nextFileId is null.
      if (n == c.maxFileCount) {
        next = id;
        break;
      }
      w.BeginObject();
      w.Key("fileId");
      w.String(id);
      w.Key("fileName");
      w.String(st_->large[id].name);
      w.Key("action");
      w.String("start");
      w.EndObject();
      ++n;
    }
    Json(res, 200, PageEnd(w, "nextFileId", next));
  });

  // The newest version of each name in order; with a delimiter, the names
  // past it under the prefix come back once each as a folder.
  native("b2_list_file_names", [=](const Call& c, httplib::Response& res) {
    auto* b = bucket_of(c.bucketId, res);
    if (!b) return;
    json::Writer w;
    w.BeginObject();
    w.Key("files");
    w.BeginArray();
    int n = 0;
    std::string last, next;
    for (const auto* v : State::Sorted(*b)) {
      // Versions come newest first within a name, so the older ones are skipped once last holds
      // it. startFileName is inclusive, to fit the nextFileName of the page before.
      if (v->name == last || v->name < c.startFileName || !v->name.starts_with(c.prefix)) continue;
      // The delimiter is looked for only past the prefix. With prefix "a/" and delimiter "/",
      // "a/b/c" is cut at index 3 and becomes the folder "a/b/", while "a/d" has no further
      // delimiter and stays a file.
      auto cut = c.delimiter.empty() ? std::string::npos : v->name.find(c.delimiter, c.prefix.size());
      std::string name = cut == std::string::npos ? v->name : v->name.substr(0, cut + c.delimiter.size());
      // Names under one folder are neighbours in sorted order, so comparing with the last entry is
      // enough to list the folder once.
      if (name == last) continue;
      last = name;  // the newest version of each name, each folder once
      if (n == c.maxFileCount) {
        // For a folder this is its name with the delimiter, such as "a/b/". Its contents sort at
        // or after that, so the next page still finds them and begins with the folder.
        next = name;
        break;
      }
      if (cut == std::string::npos) {
        w.Raw(FileJSON(*v, c.version));
      } else {
        Version folder;
        folder.name = name;
        w.Raw(FileJSON(folder, c.version, true));
      }
      ++n;
    }
    Json(res, 200, PageEnd(w, "nextFileName", next));
  });

  native("b2_list_file_versions", [=](const Call& c, httplib::Response& res) {
    auto* b = bucket_of(c.bucketId, res);
    if (!b) return;
    json::Writer w;
    w.BeginObject();
    w.Key("files");
    w.BeginArray();
    int n = 0;
    const Version* next = nullptr;
    bool started = c.startFileId.empty();
    for (const auto* v : State::Sorted(*b)) {
      if (v->name < c.startFileName || !v->name.starts_with(c.prefix)) continue;
      // Passes over the newer versions of startFileName until the given id turns up. If "a" holds
      // 4_z7 and 4_z3 and the start is "a" with 4_z3, then 4_z7 is skipped. If that id has since
      // been deleted, the page begins at the next name.
      if (!started && v->name == c.startFileName && v->id != c.startFileId) continue;
      started = true;
      if (n == c.maxFileCount) {
        // A page can end among the versions of one name, so both the name and the id are needed to
        // resume.
        next = v;
        break;
      }
      w.Raw(FileJSON(*v, c.version));
      ++n;
    }
    w.EndArray();
    w.Key("nextFileName");
    if (next)
      w.String(next->name);
    else
      w.Null();
    w.Key("nextFileId");
    if (next)
      w.String(next->id);
    else
      w.Null();
    w.EndObject();
    Json(res, 200, w.Take());
  });

  native("b2_delete_file_version", [this](const Call& c, httplib::Response& res) {
    // The request names no bucket, so the search covers them all, and id and name must fit the
    // same version. Removing the newest version uncovers the one with the next lower seq.
    for (auto& [id, b] : st_->buckets) {
      auto it = std::find_if(b.versions.begin(), b.versions.end(),
                             [&](const Version& v) { return v.id == c.fileId && v.name == c.fileName; });
      if (it != b.versions.end()) {
        b.versions.erase(it);
        return Json(res, 200, R"({"fileId":")" + c.fileId + R"("})");
      }
    }
    Json(res, 400, ErrorBody(400, "file_not_present", "File not present: " + c.fileName + " " + c.fileId));
  });

  // Upload bodies end with the SHA-1 of the content in hex ("hex_digits_at_end").
  auto checked_body = [](const httplib::Request& req, httplib::Response& res, std::string& data, std::string& sha) {
    // The trailing checksum takes 40 bytes, so a body of exactly 40 is an empty file and passes
    // the length test.
    if (req.get_header_value("X-Bz-Content-Sha1") != "hex_digits_at_end" || req.body.size() < 40) {
      Json(res, 400, ErrorBody(400, "bad_request", "this fake takes hex_digits_at_end checksums only"));
      return false;
    }
    data = req.body.substr(0, req.body.size() - 40);
    sha = req.body.substr(req.body.size() - 40);
    if (Sha1Hex(data) != sha) {
      Json(res, 400, ErrorBody(400, "bad_request", "Sha1 did not match data received"));
      return false;
    }
    return true;
  };

  srv_.Post(R"(/upload/([^/]+))", [=, this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (!st_->Valid(req.get_header_value("Authorization"), "up-")) {
      return Json(res, 401, st_->Refusal(req.get_header_value("Authorization"), "up-"));
    }
    auto* b = bucket_of(req.matches[1], res);
    std::string data, sha;
    // If bucket_of failed it has already replied, and the short circuit keeps checked_body from
    // replying over it.
    if (!b || !checked_body(req, res, data, sha)) return;
    // cpp-httplib has already percent-decoded the header's value.
    auto name = req.get_header_value("X-Bz-File-Name");
    if (name.empty()) return Json(res, 400, ErrorBody(400, "bad_request", "missing file name"));
    st_->Store(*b, name, std::move(data));
    // Store appends, so back() is the version just added.
    Json(res, 200, FileJSON(b->versions.back()));
  });

  srv_.Post(R"(/part/([^/]+))", [=, this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (!st_->Valid(req.get_header_value("Authorization"), "up-")) {
      return Json(res, 401, st_->Refusal(req.get_header_value("Authorization"), "up-"));
    }
    auto it = st_->large.find(req.matches[1]);
    if (it == st_->large.end()) return Json(res, 400, ErrorBody(400, "bad_request", "no such file"));
    std::string data, sha;
    if (!checked_body(req, res, data, sha)) return;
    int part = std::stoi(req.get_header_value("X-Bz-Part-Number"));
    // Kept only after its checksum was verified, so b2_finish_large_file can compare the stored
    // checksums without hashing the parts again.
    it->second.parts[part] = {std::move(data), sha};
    Json(res, 200, R"({"partNumber":)" + std::to_string(part) + "}");
  });

  // Downloads, by name or by file id: a valid token, then the content
  // with the service's headers.
  auto serve = [this](const httplib::Request& req, httplib::Response& res, const Version& v) {
    res.set_header("X-Bz-File-Id", v.id);
    res.set_header("X-Bz-File-Name", http::Escape(v.name, true));
    res.set_header("X-Bz-Content-Sha1", v.sha1);
    res.set_header("X-Bz-Upload-Timestamp", std::to_string(v.uploaded_ms));
    // Reached only after the token and the file were checked, so a refused or missing download
    // does not ask for the fault.
    if (TakeFault(req, Fault::CloseMidBody)) return ServeHalf(res, v.data);
    res.set_content(v.data, "application/octet-stream");
  };
  srv_.Get(R"(/file/([^/]+)/(.+))", [=, this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (!st_->Valid(req.get_header_value("Authorization"))) {
      return Json(res, 401, st_->Refusal(req.get_header_value("Authorization"), ""));
    }
    auto* b = st_->ByName(req.matches[1]);
    const Version* newest = nullptr;
    if (b) {
      for (const auto& v : b->versions)
        if (v.name == req.matches[2] && (!newest || v.seq > newest->seq)) newest = &v;
    }
    if (!newest) {
      return Json(res, 404, ErrorBody(404, "not_found", "File not present: " + std::string(req.matches[2])));
    }
    serve(req, res, *newest);
  });
  srv_.Get(R"(/b2api/v[12]/b2_download_file_by_id)", [=, this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (!st_->Valid(req.get_header_value("Authorization"))) {
      return Json(res, 401, st_->Refusal(req.get_header_value("Authorization"), ""));
    }
    std::string id = req.get_param_value("fileId");
    // Ids come from one counter across buckets, so no bucket is needed to find a version. Older
    // versions can be fetched this way too, unlike by name.
    for (const auto& [bucket_id, b] : st_->buckets) {
      for (const auto& v : b.versions)
        if (v.id == id) return serve(req, res, v);
    }
    Json(res, 404, ErrorBody(404, "not_found", "File not present: " + id));
  });

  Start();
}

// Defined where State is complete, as unique_ptr needs to delete it. Stop is called while st_
// still exists: the handlers use it, and it is destroyed before the base class destructor runs.
B2Fake::~B2Fake() { Stop(); }

std::string B2Fake::InternalErrorBody() const {
  return ErrorBody(500, "internal_error", "incident id 42: an internal error occurred");
}

void B2Fake::AddBucket(const std::string& name) {
  std::lock_guard lock(mu_);
  std::string id = "b" + crypto::RandomHex(6);
  st_->buckets[id] = {id, name, {}};
}

void B2Fake::SetRecommendedPartSize(int64_t n) {
  std::lock_guard lock(mu_);
  st_->part_size = n;
}

std::map<std::string, std::string> B2Fake::Objects(const std::string& bucket) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  if (auto* b = st_->ByName(bucket)) {
    std::map<std::string, uint64_t> seq;
    for (const auto& v : b->versions) {
      // A new name starts at 0 in this map and stored numbers start at 1, so its first version
      // gets in, and a later one replaces it if its number is higher. An unknown bucket gives an
      // empty map.
      if (v.seq >= seq[v.name]) {
        seq[v.name] = v.seq;
        out[v.name] = v.data;
      }
    }
  }
  return out;
}

int B2Fake::Versions(const std::string& bucket, const std::string& name) {
  std::lock_guard lock(mu_);
  auto* b = st_->ByName(bucket);
  if (!b) return 0;
  return static_cast<int>(
      std::count_if(b->versions.begin(), b->versions.end(), [&](auto& v) { return v.name == name; }));
}

size_t B2Fake::UnfinishedLargeFiles() {
  std::lock_guard lock(mu_);
  return st_->large.size();
}

int B2Fake::LargeFilesFinished() {
  std::lock_guard lock(mu_);
  return st_->finished;
}

void B2Fake::ExpireToken() {
  std::lock_guard lock(mu_);
  st_->expired.merge(st_->tokens);  // none is valid until the next authorisation
}

// Refused attempts are not counted, so this tells how many tokens were really issued.
int B2Fake::Authorizations() {
  std::lock_guard lock(mu_);
  return st_->authorizations;
}

}  // namespace kb::fakes
