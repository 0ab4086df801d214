#include "b2_fake.h"

#include <algorithm>
#include <vector>

#include "core/base64.h"
#include "core/crypto.h"
#include "core/json_record.h"

namespace kb::fakes {
namespace {

std::string errorBody(int status, const std::string& code, const std::string& message) {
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

std::string sha1Hex(std::string_view data) {
  crypto::Sha1 h;
  h.Update(data);
  auto d = h.Final();
  return crypto::HexEncode(d.data(), d.size());
}

struct Call {
  std::string accountId, bucketId, fileName, fileId, prefix, namePrefix, startFileName, startFileId;
  int maxFileCount = 100;
  std::vector<std::string> partSha1Array;
  std::string origin;  // where the client reached us; not part of the body
  static constexpr auto Fields() {
    using C = Call;
    return std::make_tuple(json::F("accountId", &C::accountId), json::F("bucketId", &C::bucketId),
                           json::F("fileName", &C::fileName), json::F("fileId", &C::fileId),
                           json::F("prefix", &C::prefix), json::F("namePrefix", &C::namePrefix),
                           json::F("startFileName", &C::startFileName), json::F("startFileId", &C::startFileId),
                           json::F("maxFileCount", &C::maxFileCount), json::F("partSha1Array", &C::partSha1Array));
  }
};

struct Version {
  std::string id, name, data;
  uint64_t seq = 0;  // newer versions have larger numbers
};

// Ends a page of files: the array, then `key` naming `next` (null when empty).
std::string pageEnd(json::Writer& w, const char* key, const std::string& next) {
  w.EndArray();
  w.Key(key);
  if (next.empty())
    w.Null();
  else
    w.String(next);
  w.EndObject();
  return w.Take();
}

std::string fileJSON(const Version& v) {
  json::Writer w;
  w.BeginObject();
  w.Key("action");
  w.String("upload");
  w.Key("contentLength");
  w.Int(static_cast<int64_t>(v.data.size()));
  w.Key("fileId");
  w.String(v.id);
  w.Key("fileName");
  w.String(v.name);
  w.EndObject();
  return w.Take();
}

}  // namespace

struct B2Fake::State {
  std::string key_id, app_key;
  std::string token;
  std::string expired;  // a token ExpireToken retired
  int authorizations = 0;
  // The answer to a token that is not the session's: expired, or simply wrong.
  std::string Refusal(const std::string& given, const std::string& prefix) const {
    if (!expired.empty() && given == prefix + expired)
      return errorBody(401, "expired_auth_token", "Authorization token has expired");
    return errorBody(401, "bad_auth_token", prefix.empty() ? "Invalid authorization token" : "Invalid upload token");
  }
  int64_t part_size = 100 * 1000 * 1000;
  struct Bucket {
    std::string id, name;
    std::vector<Version> versions;
  };
  std::map<std::string, Bucket> buckets;  // by id
  struct Large {
    std::string bucket_id, name;
    std::map<int, std::pair<std::string, std::string>> parts;  // number: data, sha1
  };
  std::map<std::string, Large> large;
  int finished = 0;
  uint64_t seq = 0;

  Bucket* byName(const std::string& name) {
    for (auto& [id, b] : buckets)
      if (b.name == name) return &b;
    return nullptr;
  }
  // Versions sorted by name, newest first within a name.
  static std::vector<const Version*> sorted(const Bucket& b) {
    std::vector<const Version*> out;
    for (const auto& v : b.versions) out.push_back(&v);
    std::sort(out.begin(), out.end(),
              [](auto* x, auto* y) { return x->name != y->name ? x->name < y->name : x->seq > y->seq; });
    return out;
  }
  // A large file keeps the id it had while unfinished.
  void Store(Bucket& b, const std::string& name, std::string data, std::string id = "") {
    ++seq;
    b.versions.push_back({id.empty() ? "4_z" + std::to_string(seq) : std::move(id), name, std::move(data), seq});
  }
};

B2Fake::B2Fake(std::string key_id, std::string app_key) : st_(std::make_unique<State>()) {
  st_->key_id = std::move(key_id);
  st_->app_key = std::move(app_key);

  srv_.Get("/b2api/v2/b2_authorize_account", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (req.get_header_value("Authorization") != "Basic " + base64::Encode(st_->key_id + ":" + st_->app_key)) {
      Json(res, 401, errorBody(401, "unauthorized", "Invalid authorization"));
      return;
    }
    st_->token = "4_auth" + crypto::RandomHex(8);
    ++st_->authorizations;
    json::Writer w;
    w.BeginObject();
    for (auto [k, v] : {std::pair<std::string, std::string>{"accountId", "acct1"},
                        {"authorizationToken", st_->token},
                        {"apiUrl", Origin(req)},
                        {"downloadUrl", Origin(req)}}) {
      w.Key(k);
      w.String(v);
    }
    w.Key("recommendedPartSize");
    w.Int(st_->part_size);
    w.Key("absoluteMinimumPartSize");
    w.Int(5);
    w.EndObject();
    Json(res, 200, w.Take());
  });

  // Every native call is a POST with a JSON body and the session's token.
  auto native = [this](const std::string& op, std::function<void(const Call&, httplib::Response&)> fn) {
    srv_.Post("/b2api/v2/" + op, [this, fn](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (st_->token.empty() || req.get_header_value("Authorization") != st_->token) {
        Json(res, 401, st_->Refusal(req.get_header_value("Authorization"), ""));
        return;
      }
      Call c;
      c.origin = Origin(req);
      if (json::Decode(req.body, c)) {
        Json(res, 400, errorBody(400, "bad_request", "invalid JSON"));
        return;
      }
      fn(c, res);
    });
  };
  auto bucketOf = [this](const std::string& id, httplib::Response& res) -> State::Bucket* {
    auto it = st_->buckets.find(id);
    if (it == st_->buckets.end()) {
      Json(res, 400, errorBody(400, "bad_request", "Invalid bucketId: " + id));
      return nullptr;
    }
    return &it->second;
  };

  native("b2_list_buckets", [this](const Call& c, httplib::Response& res) {
    if (c.accountId != "acct1") return Json(res, 401, errorBody(401, "unauthorized", "wrong account"));
    json::Writer w;
    w.BeginObject();
    w.Key("buckets");
    w.BeginArray();
    for (const auto& [id, b] : st_->buckets) {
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

  native("b2_get_upload_url", [=, this](const Call& c, httplib::Response& res) {
    if (!bucketOf(c.bucketId, res)) return;
    Json(res, 200,
         R"({"bucketId":")" + c.bucketId + R"(","uploadUrl":")" + c.origin + "/upload/" + c.bucketId +
             R"(","authorizationToken":"up-)" + st_->token + R"("})");
  });

  native("b2_start_large_file", [=, this](const Call& c, httplib::Response& res) {
    if (!bucketOf(c.bucketId, res)) return;
    std::string id = "4_large" + std::to_string(++st_->seq);
    st_->large[id] = {c.bucketId, c.fileName, {}};
    Json(res, 200, R"({"fileId":")" + id + R"(","fileName":")" + c.fileName + R"("})");
  });

  native("b2_get_upload_part_url", [this](const Call& c, httplib::Response& res) {
    if (!st_->large.count(c.fileId)) return Json(res, 400, errorBody(400, "bad_request", "no such file"));
    Json(res, 200,
         R"({"fileId":")" + c.fileId + R"(","uploadUrl":")" + c.origin + "/part/" + c.fileId +
             R"(","authorizationToken":"up-)" + st_->token + R"("})");
  });

  native("b2_finish_large_file", [this](const Call& c, httplib::Response& res) {
    auto it = st_->large.find(c.fileId);
    if (it == st_->large.end()) return Json(res, 400, errorBody(400, "bad_request", "no such file"));
    std::string data;
    std::vector<std::string> shas;
    for (auto& [n, p] : it->second.parts) {
      data += p.first;
      shas.push_back(p.second);
    }
    if (shas != c.partSha1Array) return Json(res, 400, errorBody(400, "bad_request", "part checksums differ"));
    st_->Store(st_->buckets[it->second.bucket_id], it->second.name, std::move(data), c.fileId);
    st_->large.erase(it);
    st_->finished++;
    Json(res, 200, R"({"fileId":")" + c.fileId + R"("})");
  });

  native("b2_cancel_large_file", [this](const Call& c, httplib::Response& res) {
    if (st_->large.erase(c.fileId) == 0) return Json(res, 400, errorBody(400, "bad_request", "no such file"));
    Json(res, 200, R"({"fileId":")" + c.fileId + R"("})");
  });

  // Unfinished large files in id order (this fake's ids grow), a page of maxFileCount from startFileId.
  native("b2_list_unfinished_large_files", [=, this](const Call& c, httplib::Response& res) {
    if (!bucketOf(c.bucketId, res)) return;
    auto seqOf = [](const std::string& id) { return std::stoull(id.substr(std::string("4_large").size())); };
    uint64_t start = c.startFileId.empty() ? 0 : seqOf(c.startFileId);
    std::vector<std::pair<uint64_t, std::string>> ids;
    for (const auto& [id, l] : st_->large) {
      if (l.bucket_id == c.bucketId && l.name.starts_with(c.namePrefix) && seqOf(id) >= start)
        ids.emplace_back(seqOf(id), id);
    }
    std::sort(ids.begin(), ids.end());
    json::Writer w;
    w.BeginObject();
    w.Key("files");
    w.BeginArray();
    int n = 0;
    std::string next;
    for (const auto& [seq, id] : ids) {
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
    Json(res, 200, pageEnd(w, "nextFileId", next));
  });

  native("b2_list_file_names", [=, this](const Call& c, httplib::Response& res) {
    auto* b = bucketOf(c.bucketId, res);
    if (!b) return;
    json::Writer w;
    w.BeginObject();
    w.Key("files");
    w.BeginArray();
    int n = 0;
    std::string last, next;
    for (const auto* v : State::sorted(*b)) {
      if (v->name == last || v->name < c.startFileName || !v->name.starts_with(c.prefix)) continue;
      last = v->name;  // the newest version of each name only
      if (n == c.maxFileCount) {
        next = v->name;
        break;
      }
      w.Raw(fileJSON(*v));
      ++n;
    }
    Json(res, 200, pageEnd(w, "nextFileName", next));
  });

  native("b2_list_file_versions", [=, this](const Call& c, httplib::Response& res) {
    auto* b = bucketOf(c.bucketId, res);
    if (!b) return;
    json::Writer w;
    w.BeginObject();
    w.Key("files");
    w.BeginArray();
    int n = 0;
    const Version* next = nullptr;
    bool started = c.startFileId.empty();
    for (const auto* v : State::sorted(*b)) {
      if (v->name < c.startFileName || !v->name.starts_with(c.prefix)) continue;
      if (!started && v->name == c.startFileName && v->id != c.startFileId) continue;
      started = true;
      if (n == c.maxFileCount) {
        next = v;
        break;
      }
      w.Raw(fileJSON(*v));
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
    for (auto& [id, b] : st_->buckets) {
      auto it = std::find_if(b.versions.begin(), b.versions.end(),
                             [&](const Version& v) { return v.id == c.fileId && v.name == c.fileName; });
      if (it != b.versions.end()) {
        b.versions.erase(it);
        return Json(res, 200, R"({"fileId":")" + c.fileId + R"("})");
      }
    }
    Json(res, 400, errorBody(400, "file_not_present", "File not present: " + c.fileName + " " + c.fileId));
  });

  // Upload bodies end with the SHA-1 of the content in hex ("hex_digits_at_end").
  auto checkedBody = [](const httplib::Request& req, httplib::Response& res, std::string& data, std::string& sha) {
    if (req.get_header_value("X-Bz-Content-Sha1") != "hex_digits_at_end" || req.body.size() < 40) {
      Json(res, 400, errorBody(400, "bad_request", "this fake takes hex_digits_at_end checksums only"));
      return false;
    }
    data = req.body.substr(0, req.body.size() - 40);
    sha = req.body.substr(req.body.size() - 40);
    if (sha1Hex(data) != sha) {
      Json(res, 400, errorBody(400, "bad_request", "Sha1 did not match data received"));
      return false;
    }
    return true;
  };

  srv_.Post(R"(/upload/([^/]+))", [=, this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (req.get_header_value("Authorization") != "up-" + st_->token) {
      return Json(res, 401, st_->Refusal(req.get_header_value("Authorization"), "up-"));
    }
    auto* b = bucketOf(req.matches[1], res);
    std::string data, sha;
    if (!b || !checkedBody(req, res, data, sha)) return;
    // cpp-httplib has already percent-decoded the header's value.
    auto name = req.get_header_value("X-Bz-File-Name");
    if (name.empty()) return Json(res, 400, errorBody(400, "bad_request", "missing file name"));
    st_->Store(*b, name, std::move(data));
    Json(res, 200, fileJSON(b->versions.back()));
  });

  srv_.Post(R"(/part/([^/]+))", [=, this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (req.get_header_value("Authorization") != "up-" + st_->token) {
      return Json(res, 401, st_->Refusal(req.get_header_value("Authorization"), "up-"));
    }
    auto it = st_->large.find(req.matches[1]);
    if (it == st_->large.end()) return Json(res, 400, errorBody(400, "bad_request", "no such file"));
    std::string data, sha;
    if (!checkedBody(req, res, data, sha)) return;
    int part = std::stoi(req.get_header_value("X-Bz-Part-Number"));
    it->second.parts[part] = {std::move(data), sha};
    Json(res, 200, R"({"partNumber":)" + std::to_string(part) + "}");
  });

  srv_.Get(R"(/file/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (st_->token.empty() || req.get_header_value("Authorization") != st_->token) {
      return Json(res, 401, st_->Refusal(req.get_header_value("Authorization"), ""));
    }
    auto* b = st_->byName(req.matches[1]);
    const Version* newest = nullptr;
    if (b) {
      for (const auto& v : b->versions)
        if (v.name == req.matches[2] && (!newest || v.seq > newest->seq)) newest = &v;
    }
    if (!newest) {
      return Json(res, 404, errorBody(404, "not_found", "File not present: " + std::string(req.matches[2])));
    }
    if (TakeFault(req, Fault::CloseMidBody)) return ServeHalf(res, newest->data);
    res.set_content(newest->data, "application/octet-stream");
  });

  Start();
}

B2Fake::~B2Fake() { Stop(); }

std::string B2Fake::InternalErrorBody() const {
  return errorBody(500, "internal_error", "incident id 42: an internal error occurred");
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
  if (auto* b = st_->byName(bucket)) {
    std::map<std::string, uint64_t> seq;
    for (const auto& v : b->versions) {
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
  auto* b = st_->byName(bucket);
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
  st_->expired = st_->token;
  st_->token = "4_auth" + crypto::RandomHex(8);  // valid for nobody until the next authorisation
}

int B2Fake::Authorizations() {
  std::lock_guard lock(mu_);
  return st_->authorizations;
}

}  // namespace kb::fakes
