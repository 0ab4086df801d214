#include "storage/b2.h"

#include <optional>

#include "core/crypto/crypto.h"
#include "core/log.h"
#include "core/net/http_retry.h"
#include "core/path.h"
#include "core/text/strings.h"
#include "storage/b2_api.h"
#include "storage/object_http.h"

namespace kb::storage {

struct B2Provider::Client {
  explicit Client(std::string api_url) : api(std::move(api_url)) {}
  b2::Api api;
  b2::Bucket bucket;
};

namespace {

// A file of at most this size goes up in one request; B2 takes up to 5 GB so.
constexpr int64_t kDefaultPartSize = int64_t{100} << 20;

// Why an upload may be sent again to a new upload URL: the transient
// statuses, and an upload token that expired.
std::string UploadTransient(const http::Response& resp) {
  if (resp.status == 401 && b2::Api::ErrorCode(resp) == "expired_auth_token") return "expired_auth_token";
  return http::TransientStatus(resp);
}

// Sends `n` bytes of the file at `path` from `offset` followed by their SHA-1
// in hex, as B2's "hex_digits_at_end" checksum mode asks; returns the
// checksum. `target` is used while it works; a retry goes to a new upload
// URL from `renew`, as B2 asks, and leaves that one in `target`.
Result<std::string> SendWithSha1(const Context& ctx, b2::Api& api, const http::Headers& headers,
                                 std::optional<b2::UploadTarget>& target,
                                 const std::function<Result<b2::UploadTarget>()>& renew, const std::string& path,
                                 int64_t offset, int64_t n) {
  struct State {
    crypto::Sha1 sha;
    std::string trailer;
    size_t trailer_sent = 0;
  };
  std::string digest;
  auto make = [&](const b2::Session&, int attempt) -> Result<http::Request> {
    if (!target || attempt > 1) {
      auto t = renew();
      if (!t) return Fail(t.error());
      target = *t;
    }
    http::Request req{.method = "POST", .url = target->uploadUrl, .headers = headers};
    req.headers.emplace_back("Authorization", target->authorizationToken);
    req.headers.emplace_back("X-Bz-Content-Sha1", "hex_digits_at_end");
    req.body_size = n + 40;
    // Each opening starts the section and its checksum over.
    req.body_open = [&digest, path, offset, n]() -> http::BodySource {
      auto st = std::make_shared<State>();
      auto body = FileSectionBody(path, offset, n);
      return [st, body, &digest](char* buf, size_t cap) -> Result<size_t> {
        if (st->trailer.empty()) {
          auto got = body(buf, cap);
          if (!got || *got > 0) {
            if (got) st->sha.Update(buf, *got);
            return got;
          }
          auto d = st->sha.Final();
          st->trailer = crypto::HexEncode(d.data(), d.size());
          digest = st->trailer;
        }
        size_t k = std::min(cap, st->trailer.size() - st->trailer_sent);
        std::copy_n(st->trailer.data() + st->trailer_sent, k, buf);
        st->trailer_sent += k;
        return k;
      };
    };
    return req;
  };
  auto resp = api.Send(ctx, make, UploadTransient);
  if (!resp) return Fail(resp.error());
  return digest;
}

}  // namespace

B2Provider::B2Provider(std::string key_id, std::string app_key, std::string bucket_name, std::string api_url)
    : key_id(std::move(key_id)),
      app_key(std::move(app_key)),
      bucket_name(std::move(bucket_name)),
      api_url(std::move(api_url)) {}

B2Provider::~B2Provider() = default;

Result<std::shared_ptr<B2Provider::Client>> B2Provider::ReadyClient(const Context& ctx) {
  std::lock_guard lock(client_mu_);
  if (client_) return client_;
  auto c = std::make_shared<Client>(api_url.empty() ? std::string(b2::kDefaultAPIURL) : api_url);
  if (auto e = c->api.Authorize(ctx, key_id, app_key); !e.ok())
    return Fail(Error::Wrap("failed to create b2 client", e));
  auto buckets = c->api.ListBuckets(ctx);
  if (!buckets) return Fail(Error::Wrap("failed to list b2 buckets", buckets.error()));
  for (const auto& b : *buckets) {
    if (b.bucketName == bucket_name) {  // exact: names differing in case are other buckets
      c->bucket = b;
      client_ = std::move(c);
      return client_;
    }
  }
  return Fail("b2 bucket " + str::Quote(bucket_name) + " not found");
}

Error B2Provider::Upload(const Context& ctx, const std::string& local_path, const std::string& key) {
  if (local_path.empty()) return Error::New("local source path is required");
  if (key.empty()) return Error::New("remote path is required");
  log::Info("uploading file to b2", "bucket", bucket_name, "object", key);
  auto c = ReadyClient(ctx);
  if (!c) return c.error();
  auto src = OpenUploadSource(local_path);
  if (!src) return src.error();
  const auto s = (*c)->api.CurrentSession();
  int64_t part =
      std::max(s.recommendedPartSize > 0 ? s.recommendedPartSize : kDefaultPartSize, s.absoluteMinimumPartSize);
  if (src->size > part) return UploadLarge(ctx, **c, local_path, src->size, key, part);

  auto& api = (*c)->api;
  const std::string bucket_id = (*c)->bucket.bucketId;
  auto renew = [&] { return api.GetUploadURL(ctx, bucket_id); };
  auto first = renew();
  if (!first) return Error::Wrap("failed to upload file to b2", first.error());
  std::optional<b2::UploadTarget> target = *first;
  http::Headers headers = {{"X-Bz-File-Name", http::Escape(key, true)}, {"Content-Type", "b2/x-auto"}};
  auto sent = SendWithSha1(ctx, api, headers, target, renew, local_path, 0, src->size);
  // The object exists once this one request is answered: its failure is the commit's.
  if (!sent) return Error::Wrap("failed to finalize b2 upload", sent.error());
  return Error();
}

// Parts in order, then one finish that makes the object; a failure before the
// finish cancels the large file so no unfinished upload stays behind.
Error B2Provider::UploadLarge(const Context& ctx, Client& c, const std::string& local_path, int64_t size,
                              const std::string& key, int64_t part) {
  int attempts = 1;
  auto file_id = c.api.StartLargeFile(ctx, c.bucket.bucketId, key, &attempts);
  // A start whose answer was lost left a large file open under the same
  // name: found by name and cancelled, so nothing unfinished stays behind.
  if (!file_id || attempts > 1) CancelStrays(c, key, file_id ? *file_id : "");
  if (!file_id) return Error::Wrap("failed to upload file to b2", file_id.error());
  std::vector<std::string> sha1s;
  Error err;
  auto renew = [&] { return c.api.GetUploadPartURL(ctx, *file_id); };
  std::optional<b2::UploadTarget> target;
  if (auto first = renew()) {
    target = *first;
  } else {
    err = first.error();
  }
  // Each part is retried alone; one that keeps failing fails the file.
  for (int64_t off = 0; err.ok() && off < size; off += part) {
    int64_t n = std::min(part, size - off);
    http::Headers headers = {{"X-Bz-Part-Number", std::to_string(sha1s.size() + 1)}};
    auto sha = SendWithSha1(ctx, c.api, headers, target, renew, local_path, off, n);
    if (!sha)
      err = sha.error();
    else
      sha1s.push_back(*sha);
  }
  if (!err.ok()) {
    // Not the upload's context: the unfinished file must go even when that was cancelled.
    if (auto ce = c.api.CancelLargeFile(Context::Background(), *file_id); !ce.ok()) {
      log::Warn("failed to cancel unfinished b2 upload", "bucket", bucket_name, "object", key, "error", ce);
    }
    return Error::Wrap("failed to upload file to b2", err);
  }
  if (auto e = c.api.FinishLargeFile(ctx, *file_id, sha1s); !e.ok()) {
    // A repeated finish is refused when the first one finished the file and
    // only its answer was lost: then the file is there under its id.
    if (HasVersion(ctx, c, key, *file_id)) return Error();
    (void)c.api.CancelLargeFile(Context::Background(), *file_id);  // as above
    return Error::Wrap("failed to finalize b2 upload", e);
  }
  return Error();
}

void B2Provider::CancelStrays(Client& c, const std::string& key, const std::string& keep) {
  // Not the upload's context: strays must go even when that was cancelled.
  auto ctx = Context::Background();
  auto open = c.api.ListUnfinishedLargeFiles(ctx, c.bucket.bucketId, key);
  if (!open) {
    log::Warn("failed to look for unfinished b2 uploads", "bucket", bucket_name, "object", key, "error", open.error());
    return;
  }
  for (const auto& f : *open) {
    if (f.fileName != key || f.fileId == keep) continue;
    if (auto e = c.api.CancelLargeFile(ctx, f.fileId); !e.ok()) {
      log::Warn("failed to cancel unfinished b2 upload", "bucket", bucket_name, "object", key, "error", e);
    } else {
      log::Info("cancelled an unfinished b2 upload whose start was not answered", "bucket", bucket_name, "object", key);
    }
  }
}

bool B2Provider::HasVersion(const Context& ctx, Client& c, const std::string& key, const std::string& file_id) {
  auto page = c.api.ListFileVersions(ctx, c.bucket.bucketId, key, key, "", 0);
  if (!page) return false;
  for (const auto& f : page->files) {
    if (f.fileName == key && f.fileId == file_id && f.action == "upload") return true;
  }
  return false;
}

Error B2Provider::Download(const Context& ctx, const std::string& key, const std::string& local_path) {
  if (key.empty()) return Error::New("remote path is required");
  if (local_path.empty()) return Error::New("local destination path is required");
  log::Info("downloading file from b2", "bucket", bucket_name, "object", key);
  auto c = ReadyClient(ctx);
  if (!c) return c.error();
  if (auto e = MkdirAll(path::Native::Dir(local_path)); !e.ok())
    return Error::Wrap("failed to create destination directory", e);
  DeferredDownload dl(local_path);
  auto resp = (*c)->api.Send(ctx, [&](const b2::Session& s, int) -> Result<http::Request> {
    http::Request req = b2::Api::DownloadRequest(s, bucket_name, key);
    dl.Attach(req);
    return req;
  });
  if (!dl.CreateError().ok()) return dl.CreateError();
  if (!dl.Started()) {  // no object to read
    return Error::Wrap("failed to download file from b2", resp.error());
  }
  if (!resp) return Error::Wrap("failed to download file from b2", resp.error());
  return dl.Commit();
}

Result<std::vector<std::string>> B2Provider::List(const Context& ctx, const std::string& prefix) {
  auto c = ReadyClient(ctx);
  if (!c) return Fail(c.error());
  std::vector<std::string> names;
  std::string start;
  do {
    auto page = (*c)->api.ListFileNames(ctx, (*c)->bucket.bucketId, prefix, start, list_page_size);
    if (!page) return Fail(Error::Wrap("failed to list b2 objects", page.error()));
    for (auto& f : page->files) {
      if (f.action == "upload") names.push_back(std::move(f.fileName));
    }
    start = std::move(page->nextFileName);
  } while (!start.empty());
  return names;
}

Error B2Provider::Delete(const Context& ctx, const std::string& key) {
  if (key.empty()) return Error::New("remote path is required");
  log::Info("deleting object from b2", "bucket", bucket_name, "object", key);
  auto c = ReadyClient(ctx);
  if (!c) return c.error();
  // Every version of the name goes, so an older one cannot reappear in its place.
  int deleted = 0;
  std::string start_name = key, start_id;
  for (;;) {
    auto page = (*c)->api.ListFileVersions(ctx, (*c)->bucket.bucketId, key, start_name, start_id, 0);
    if (!page) return Error::Wrap("failed to delete b2 object", page.error());
    for (const auto& f : page->files) {
      if (f.fileName != key) continue;
      if (auto e = (*c)->api.DeleteFileVersion(ctx, f.fileName, f.fileId); !e.ok()) {
        return Error::Wrap("failed to delete b2 object", e);
      }
      ++deleted;
    }
    if (page->nextFileName != key) break;
    start_name = page->nextFileName;
    start_id = page->nextFileId;
  }
  if (deleted == 0) return Error::New("failed to delete b2 object: object " + str::Quote(key) + " not found");
  return Error();
}

}  // namespace kb::storage
