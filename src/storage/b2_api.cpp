/*
 * Turns B2 native API operations into HTTP requests, and the JSON answers into records or errors.
 * Authorize must succeed first: it stores the session whose URLs and token later requests are
 * built from. An operation encodes its body record, passes it to Send, mostly by way of Call, and
 * decodes the answer where it needs one. For these operations Send deals with retries, an expired
 * token and refusals. The session and its key sit behind one mutex, and a second mutex keeps
 * renewals from overlapping.
 */
#include "storage/b2_api.h"

#include "core/text/base64.h"
#include "storage/object_http.h"

namespace kb::storage::b2 {
namespace {

struct ErrorBody {
  std::string code;
  std::string message;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("code", &ErrorBody::code), json::F("message", &ErrorBody::message));
  }
};

struct BucketList {
  std::vector<Bucket> buckets;
  static constexpr auto Fields() { return std::make_tuple(json::F("buckets", &BucketList::buckets)); }
};

struct UploadTargetRecord {
  std::string uploadUrl, authorizationToken;
  static constexpr auto Fields() {
    using U = UploadTargetRecord;
    return std::make_tuple(json::F("uploadUrl", &U::uploadUrl), json::F("authorizationToken", &U::authorizationToken));
  }
};

// Shared by the name, version and unfinished-file listings. The next fields are optional because
// B2 sends null there on the last page; ToPage turns that into an empty string.
struct FilePageRecord {
  std::vector<FileVersion> files;
  std::optional<std::string> nextFileName, nextFileId;
  static constexpr auto Fields() {
    using P = FilePageRecord;
    return std::make_tuple(json::F("files", &P::files), json::F("nextFileName", &P::nextFileName),
                           json::F("nextFileId", &P::nextFileId));
  }
};

// Works both ways: as the answer to starting a large file, and as the request body for getting a
// part URL or cancelling.
struct FileIdRecord {
  std::string fileId;
  static constexpr auto Fields() { return std::make_tuple(json::F("fileId", &FileIdRecord::fileId)); }
};

// Request bodies, written with the one encoder.
struct ListBucketsBody {
  std::string accountId;
  static constexpr auto Fields() { return std::make_tuple(json::F("accountId", &ListBucketsBody::accountId)); }
};
struct BucketIdBody {
  std::string bucketId;
  static constexpr auto Fields() { return std::make_tuple(json::F("bucketId", &BucketIdBody::bucketId)); }
};
struct StartLargeBody {
  std::string bucketId, fileName, contentType;
  static constexpr auto Fields() {
    using S = StartLargeBody;
    return std::make_tuple(json::F("bucketId", &S::bucketId), json::F("fileName", &S::fileName),
                           json::F("contentType", &S::contentType));
  }
};
// B2 wants one SHA-1 per part in part number order, beginning with part 1, so the order of the
// vector matters.
struct FinishLargeBody {
  std::string fileId;
  std::vector<std::string> partSha1Array;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("fileId", &FinishLargeBody::fileId),
                           json::F("partSha1Array", &FinishLargeBody::partSha1Array));
  }
};
// An empty start name or id and a count of 0 are left out of the JSON, so the listing begins at
// the first name and the service picks the page size.
struct ListBody {
  std::string bucketId, prefix, startFileName, startFileId;
  int maxFileCount = 0;
  static constexpr auto Fields() {
    using L = ListBody;
    return std::make_tuple(json::F("bucketId", &L::bucketId), json::F("prefix", &L::prefix),
                           json::F("startFileName", &L::startFileName, json::kOmitEmpty),
                           json::F("startFileId", &L::startFileId, json::kOmitEmpty),
                           json::F("maxFileCount", &L::maxFileCount, json::kOmitEmpty));
  }
};
struct UnfinishedBody {
  std::string bucketId, namePrefix;
  int maxFileCount = 0;
  static constexpr auto Fields() {
    using U = UnfinishedBody;
    return std::make_tuple(json::F("bucketId", &U::bucketId), json::F("namePrefix", &U::namePrefix),
                           json::F("maxFileCount", &U::maxFileCount));
  }
};
struct DeleteBody {
  std::string fileName, fileId;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("fileName", &DeleteBody::fileName), json::F("fileId", &DeleteBody::fileId));
  }
};

// Runs after Send has finished, so an answer that cannot be parsed is an error and is not retried,
// even though the service may have done the work.
template <class T>
Result<T> Decoded(const http::Response& resp) {
  T out;
  if (auto e = json::Decode(resp.body, out); !e.ok()) return Fail(Error::Wrap("b2: cannot read answer", e));
  return out;
}

FilePage ToPage(FilePageRecord r) {
  return FilePage{std::move(r.files), r.nextFileName.value_or(""), r.nextFileId.value_or("")};
}

}  // namespace

// A body that does not parse, such as a proxy's HTML page, leaves the detail empty, and the error
// still carries the request and status.
Error Api::Refused(const http::Request& req, const http::Response& resp) {
  ErrorBody b;
  std::string detail;
  if (json::Decode(resp.body, b).ok()) detail = b.message.empty() ? b.code : b.code + ": " + b.message;
  return StatusError(req, resp.status, detail);
}

// An unreadable body gives an empty code, which matches none of the codes compared here, so the
// answer ends as an ordinary refusal.
std::string Api::ErrorCode(const http::Response& resp) {
  ErrorBody b;
  if (!json::Decode(resp.body, b).ok()) return {};
  return b.code;
}

Session Api::CurrentSession() const {
  std::lock_guard lock(mu_);
  return session_;
}

Result<http::Response> Api::Send(const Context& ctx, const RequestMaker& make, const http::TransientAnswer& transient,
                                 DoneBefore done_before) {
  for (bool renewed = false;;) {
    // Copied again on each pass, so the pass after a renewal builds its requests with the new
    // token and URLs.
    Session s = CurrentSession();
    // `make` may choose another URL for each attempt, and the refusal should name the request that
    // was last built.
    http::Request last;
    auto build = [&](int attempt) -> Result<http::Request> {
      auto req = make(s, attempt);
      if (req) last = *req;
      return req;
    };
    auto resp = http::DoWithRetry(http_, ctx, http::RetryPolicy::Default(), build, transient);
    if (!resp || resp->ok()) return resp;
    // Needs a repeat: on a first attempt nothing earlier could have done the work, so the same
    // answer stays a refusal. The caller gets this non-2xx response as a success.
    if (resp->attempts > 1 && done_before && done_before(*resp)) return resp;
    // The flag allows one renewal per Send, so a service that keeps answering 401 ends in a
    // refusal, not an endless loop. A 401 with another code is refused without renewing.
    if (!renewed && resp->status == 401 && ErrorCode(*resp) == "expired_auth_token") {
      renewed = true;
      if (auto e = Renew(ctx, s.authorizationToken); !e.ok()) return Fail(e);
      continue;
    }
    return Fail(http::AfterAttempts(Refused(last, *resp), resp->attempts));
  }
}

// Several calls can meet the same expired token together. The first holds renew_mu_ through the
// network call; the others wait, then find a different token in the session and return without
// authorising. If the renewal fails the stale token is still there, so the next waiter tries for
// itself.
Error Api::Renew(const Context& ctx, const std::string& stale_token) {
  std::lock_guard lock(renew_mu_);
  std::string key_id, app_key;
  {
    // This lock must end before Authorize runs, since Authorize takes mu_ itself and the mutex is
    // not recursive.
    std::lock_guard lock(mu_);
    if (session_.authorizationToken != stale_token) return Error();
    key_id = key_id_;
    app_key = app_key_;
  }
  return Authorize(ctx, key_id, app_key);
}

http::Request Api::CallRequest(const Session& s, const std::string& op, const std::string& body) {
  http::Request req{.method = "POST", .url = s.apiUrl + "/b2api/v2/" + op};
  req.headers.emplace_back("Authorization", s.authorizationToken);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  return req;
}

// The body is encoded once and reused, while URL and token come from the session given to each
// attempt.
Result<http::Response> Api::Call(const Context& ctx, const std::string& op, std::string body) {
  return Send(ctx, [&](const Session& s, int) { return CallRequest(s, op, body); });
}

// Calls DoWithRetry directly: Send could answer an expired token with Renew, which calls back here
// while holding renew_mu_.
Error Api::Authorize(const Context& ctx, const std::string& key_id, const std::string& app_key) {
  std::string base = api_url_;
  while (base.ends_with('/')) base.pop_back();
  http::Request req{.method = "GET", .url = base + "/b2api/v2/b2_authorize_account"};
  req.headers.emplace_back("Authorization", "Basic " + base64::Encode(key_id + ":" + app_key));
  auto resp = http::DoWithRetry(http_, ctx, http::RetryPolicy::Default(), [&](int) { return req; });
  if (!resp) return resp.error();
  if (!resp->ok()) return http::AfterAttempts(Refused(req, *resp), resp->attempts);
  auto s = Decoded<Session>(*resp);
  if (!s) return s.error();
  while (s->apiUrl.ends_with('/')) s->apiUrl.pop_back();
  while (s->downloadUrl.ends_with('/')) s->downloadUrl.pop_back();
  // Session and key change together and only after a readable answer, so a failed call leaves the
  // previous pair in use.
  std::lock_guard lock(mu_);
  session_ = *std::move(s);
  key_id_ = key_id;
  app_key_ = app_key;
  return Error();
}

Result<std::vector<Bucket>> Api::ListBuckets(const Context& ctx) {
  auto resp = Call(ctx, "b2_list_buckets", json::Encode(ListBucketsBody{CurrentSession().accountId}));
  if (!resp) return Fail(resp.error());
  auto list = Decoded<BucketList>(*resp);
  if (!list) return Fail(list.error());
  return std::move(list->buckets);
}

Result<UploadTarget> Api::GetUploadURL(const Context& ctx, const std::string& bucket_id) {
  auto resp = Call(ctx, "b2_get_upload_url", json::Encode(BucketIdBody{bucket_id}));
  if (!resp) return Fail(resp.error());
  auto t = Decoded<UploadTargetRecord>(*resp);
  if (!t) return Fail(t.error());
  return UploadTarget{t->uploadUrl, t->authorizationToken};
}

Result<UploadTarget> Api::GetUploadPartURL(const Context& ctx, const std::string& file_id) {
  auto resp = Call(ctx, "b2_get_upload_part_url", json::Encode(FileIdRecord{file_id}));
  if (!resp) return Fail(resp.error());
  auto t = Decoded<UploadTargetRecord>(*resp);
  if (!t) return Fail(t.error());
  return UploadTarget{t->uploadUrl, t->authorizationToken};
}

Result<std::string> Api::StartLargeFile(const Context& ctx, const std::string& bucket_id, const std::string& name,
                                        int* attempts) {
  auto resp = Call(ctx, "b2_start_large_file", json::Encode(StartLargeBody{bucket_id, name, "b2/x-auto"}));
  if (!resp) return Fail(resp.error());
  // Set before decoding, so the count is there even when the answer cannot be read. It stays
  // untouched when the call itself fails.
  if (attempts) *attempts = resp->attempts;
  auto f = Decoded<FileIdRecord>(*resp);
  if (!f) return Fail(f.error());
  return f->fileId;
}

Result<std::vector<FileVersion>> Api::ListUnfinishedLargeFiles(const Context& ctx, const std::string& bucket_id,
                                                               const std::string& name_prefix) {
  // Matching is by prefix, so asking for "k" can also return "k2"; a caller after one key must
  // compare full names.
  auto resp = Call(ctx, "b2_list_unfinished_large_files", json::Encode(UnfinishedBody{bucket_id, name_prefix, 100}));
  if (!resp) return Fail(resp.error());
  auto p = Decoded<FilePageRecord>(*resp);
  if (!p) return Fail(p.error());
  return std::move(p->files);
}

// No done_before is passed, so a refused repeat is an error even if an earlier finish went through
// and its answer was lost.
Error Api::FinishLargeFile(const Context& ctx, const std::string& file_id, const std::vector<std::string>& sha1s) {
  auto resp = Call(ctx, "b2_finish_large_file", json::Encode(FinishLargeBody{file_id, sha1s}));
  return resp ? Error() : resp.error();
}

Error Api::CancelLargeFile(const Context& ctx, const std::string& file_id) {
  auto resp = Call(ctx, "b2_cancel_large_file", json::Encode(FileIdRecord{file_id}));
  return resp ? Error() : resp.error();
}

Result<FilePage> Api::ListFileNames(const Context& ctx, const std::string& bucket_id, const std::string& prefix,
                                    const std::string& start, int max_count) {
  auto resp = Call(ctx, "b2_list_file_names", json::Encode(ListBody{bucket_id, prefix, start, "", max_count}));
  if (!resp) return Fail(resp.error());
  auto p = Decoded<FilePageRecord>(*resp);
  if (!p) return Fail(p.error());
  return ToPage(*std::move(p));
}

Result<FilePage> Api::ListFileVersions(const Context& ctx, const std::string& bucket_id, const std::string& prefix,
                                       const std::string& start_name, const std::string& start_id, int max_count) {
  auto resp =
      Call(ctx, "b2_list_file_versions", json::Encode(ListBody{bucket_id, prefix, start_name, start_id, max_count}));
  if (!resp) return Fail(resp.error());
  auto p = Decoded<FilePageRecord>(*resp);
  if (!p) return Fail(p.error());
  return ToPage(*std::move(p));
}

Error Api::DeleteFileVersion(const Context& ctx, const std::string& name, const std::string& file_id) {
  std::string body = json::Encode(DeleteBody{name, file_id});
  // Send consults this only after a repeat. A version already missing on the first attempt is
  // therefore still an error.
  auto gone = [](const http::Response& r) { return r.status == 400 && ErrorCode(r) == "file_not_present"; };
  auto resp = Send(
      ctx, [&](const Session& s, int) { return CallRequest(s, "b2_delete_file_version", body); }, http::TransientStatus,
      gone);
  return resp ? Error() : resp.error();
}

// Downloads use their own base URL and the bucket's name, where the JSON calls use apiUrl and the
// bucket's id.
http::Request Api::DownloadRequest(const Session& s, const std::string& bucket_name, const std::string& name) {
  http::Request req{.method = "GET",
                    .url = s.downloadUrl + "/file/" + http::Escape(bucket_name) + "/" + http::Escape(name, true)};
  req.headers.emplace_back("Authorization", s.authorizationToken);
  return req;
}

}  // namespace kb::storage::b2
