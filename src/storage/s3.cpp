/*
 * Stores objects in an S3 bucket: uploads, downloads, listings and deletes, each ending in calls
 * on one client that is built at first use. Operations validate their arguments before asking for
 * that client, so a bad call sends nothing. Uploads meet in UploadMeasured, which picks one PUT or
 * a multipart upload by file size; downloads meet in Stream, which hands StreamObject a getter for
 * whole or ranged GETs. The client and the encryption settings each have their own mutex, while
 * the tuning values have none and must be set before transfers run.
 */
#include "storage/s3.h"

#include <filesystem>
#include <system_error>

#include "core/os/system.h"
#include "core/path.h"
#include "storage/file_io.h"
#include "storage/object_http.h"

namespace kb::storage {
namespace {

// The endpoint the client uses: the configured one, else the conventional variables.
std::string ResolveEndpoint(const std::string& configured) {
  // The configured value wins, then the S3-specific variable before the general one; a variable
  // set to nothing counts as unset.
  if (!configured.empty()) return configured;
  for (const char* var : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
    std::string v = sys::GetEnv(var);
    if (!v.empty()) return v;
  }
  return {};
}

// The next bytes of `file`, at most `size` in all; a file that ends sooner fails.
http::BodySource FileBody(Reader& file, int64_t size) {
  // Shared, because a copied body source must go on with the same count. `file` is held by
  // reference and has to outlive the body.
  auto left = std::make_shared<int64_t>(size);
  return [&file, left](char* buf, size_t n) -> Result<size_t> {
    // Bytes added to the file after it was measured are never read, so the body keeps to the
    // announced length.
    if (*left == 0) return size_t{0};
    auto got = file.Read(buf, static_cast<size_t>(std::min<int64_t>(*left, static_cast<int64_t>(n))));
    if (!got) return got;
    // With 100 bytes announced and 60 in the file, the 60 are passed on and the next read fails
    // here.
    if (*got == 0) return Fail("source file ended early: it changed while being uploaded");
    *left -= static_cast<int64_t>(*got);
    return got;
  };
}

}  // namespace

S3Provider::S3Provider(S3Settings s)
    : bucket_(std::move(s.bucket)),
      region_(std::move(s.region)),
      endpoint_(std::move(s.endpoint)),
      access_key_id_(std::move(s.access_key_id)),
      secret_access_key_(std::move(s.secret_access_key)),
      session_token_(std::move(s.session_token)) {}

void S3Provider::SetServerSideEncryption(const std::string& mode, const std::string& key_id) {
  // Both values change under one lock, so an upload never pairs a new algorithm with an old key
  // id.
  std::lock_guard lock(sse_mu_);
  sse_algorithm_ = mode;
  sse_kms_key_id_ = key_id;
}

void S3Provider::SetMultipartTuning(int64_t single_upload_max, s3::MultipartOptions opts) {
  single_upload_max_ = single_upload_max;
  multipart_ = opts;
}

Error S3Provider::Check() const {
  // The region is required even when an endpoint is configured.
  if (bucket_.empty() || region_.empty()) return Error::New("s3 bucket and region are required");
  return Error();
}

// The lock covers the whole build, so concurrent first calls end up with one client. A failed
// build leaves client_ null and the next call tries again. The provider keeps ownership of the
// returned pointer, and endpoint changes in the environment after a successful build have no
// effect.
Result<s3::Client*> S3Provider::ServiceClient() {
  std::lock_guard lock(client_mu_);
  if (client_) return client_.get();
  s3::ClientConfig cfg{.region = region_, .endpoint = ResolveEndpoint(endpoint_), .credentials = nullptr};
  // Half a key pair counts as none: the default chain is used and the session token is ignored.
  if (!access_key_id_.empty() && !secret_access_key_.empty()) {
    cfg.credentials =
        std::make_unique<s3::StaticCredentials>(s3::Credentials{access_key_id_, secret_access_key_, session_token_});
  } else {
    cfg.credentials = std::make_unique<s3::DefaultChain>();
  }
  auto c = s3::Client::New(std::move(cfg));
  if (!c) return Fail(Error::Wrap("failed to load aws config", c.error()));
  client_ = std::move(*c);
  return client_.get();
}

Error S3Provider::Upload(const Context& ctx, const std::string& local_path, const std::string& key) {
  return UploadMeasured(ctx, local_path, key, nullptr);
}

Result<UploadedContent> S3Provider::UploadDigest(const Context& ctx, const std::string& local_path,
                                                 const std::string& key, Placement) {
  UploadedContent content;
  if (auto e = UploadMeasured(ctx, local_path, key, &content); !e.ok()) return Fail(e);
  return content;
}

// `content` may be null when the caller wants no digest. The size read here both chooses the way
// of uploading and fixes how many bytes are sent.
Error S3Provider::UploadMeasured(const Context& ctx, const std::string& local_path, const std::string& key,
                                 UploadedContent* content) {
  if (auto e = Check(); !e.ok()) return e;
  if (local_path.empty()) return Error::New("local source path is required");
  if (key.empty()) return Error::New("remote path is required");
  auto c = ServiceClient();
  if (!c) return c.error();

  auto file = InputFile::Open(local_path);
  if (!file) return Error::Wrap("failed to open source file", file.error());
  std::error_code ec;
  auto size = std::filesystem::file_size(FsPath(local_path), ec);
  if (ec) return Error::Wrap("failed to stat source file", PathError("stat", local_path, ec));

  s3::Encryption enc;
  {
    // Copied out so that the lock isn't held during the transfer; a later settings change leaves
    // this upload alone.
    std::lock_guard lock(sse_mu_);
    enc = s3::Encryption{sse_algorithm_, sse_kms_key_id_};
  }
  auto n = static_cast<int64_t>(size);
  if (!S3UsesMultipart(n, single_upload_max_)) {
    // The first attempt reads the file opened above, a retry reads it afresh;
    // the digest is of the bytes the last attempt sent.
    struct Attempt {
      std::unique_ptr<InputFile> file;
      std::unique_ptr<HashingReader> hashing;
    };
    // Shared between this function and copies of `body`, so the digest can still be read after the
    // PUT returns.
    auto last = std::make_shared<Attempt>();
    last->file = std::move(*file);
    auto body = [&local_path, n, last]() -> http::BodySource {
      // A hashing reader already in place means an earlier attempt may have consumed the file, so
      // it is opened again from its start.
      if (last->hashing) {
        auto f = InputFile::Open(local_path);
        if (!f) {
          Error e = f.error();
          // A body factory has no error result of its own, so the failure to open comes out of the
          // first read.
          return [e](char*, size_t) -> Result<size_t> { return Fail(e); };
        }
        last->file = std::move(*f);
      }
      // A new reader for each attempt, or bytes from an abandoned one would count in the digest.
      last->hashing = std::make_unique<HashingReader>(*last->file);
      return FileBody(*last->hashing, n);
    };
    if (auto e = (*c)->PutObject(ctx, bucket_, key, body, n, enc); !e.ok())
      return Error::Wrap("failed to upload file to s3", e);
    if (content && last->hashing) *content = last->hashing->Finish();
    return Error();
  }
  file->reset();  // the parts are read through a file of their own
  if (auto e = s3::UploadMultipart(ctx, **c, bucket_, key, local_path, n, enc, multipart_, content); !e.ok())
    return Error::Wrap("failed to upload file to s3 with multipart upload", e);
  return Error();
}

void S3Provider::SetDownloadTuning(int64_t part, int concurrency) {
  // Changes only the split; the budget in download_ stays as it is.
  download_.part = part;
  download_.concurrency = concurrency;
}

// Callers run Check first, as nothing here does. The getter captures locals by reference and is
// good only until StreamObject returns.
Error S3Provider::Stream(const Context& ctx, const std::string& key, const std::function<Error()>& on_found,
                         const ContentSink& sink, const FileRanges* file) {
  auto c = ServiceClient();
  if (!c) return c.error();
  s3::Client* client = *c;
  auto get = [&](const Context& get_ctx, const ObjectRange& range, const http::Request& hooks) {
    // A copy, since headers are added per request while the caller's hooks are const.
    http::Request req = hooks;
    // Offset 8 with n 4 gives "bytes=8-11"; a negative n sends no header and gets the whole
    // object.
    if (range.n >= 0) req.headers.emplace_back("Range", RangeSpec(range.offset, range.n));
    // Makes the service refuse the request once the object has been replaced, so bytes of two
    // versions never mix.
    if (!range.if_match.empty()) req.headers.emplace_back("If-Match", range.if_match);
    return client->GetObject(get_ctx, bucket_, key, std::move(req));
  };
  return StreamObject(ctx, download_, get, on_found, sink, file);
}

Error S3Provider::DownloadTo(const Context& ctx, const std::string& key, const ContentSink& sink) {
  if (auto e = Check(); !e.ok()) return e;
  if (key.empty()) return Error::New("remote path is required");
  // No file is passed, so ranges of a large object wait in memory for their turn at the sink.
  if (auto e = Stream(ctx, key, nullptr, sink); !e.ok()) return Error::Wrap("failed to get s3 object", e);
  return Error();
}

Error S3Provider::DownloadInto(const Context& ctx, const std::string& key, ReplacementFile& out,
                               const ContentSink& check) {
  if (auto e = Check(); !e.ok()) return e;
  if (key.empty()) return Error::New("remote path is required");
  // StreamInto supplies the callbacks and the optional file; the lambda only adds the context and
  // key.
  return StreamInto(out, check, "failed to get s3 object",
                    [&](const auto& on_found, const auto& sink, const FileRanges* file) {
                      return Stream(ctx, key, on_found, sink, file);
                    });
}

Error S3Provider::Download(const Context& ctx, const std::string& key, const std::string& local_path) {
  if (auto e = Check(); !e.ok()) return e;
  if (key.empty()) return Error::New("remote path is required");
  if (local_path.empty()) return Error::New("local destination path is required");
  return StreamToFile(local_path, "failed to get s3 object",
                      [&](const auto& on_found, const auto& sink, const FileRanges* file) {
                        return Stream(ctx, key, on_found, sink, file);
                      });
}

// Collects every page before returning; an error on a later page drops the names already gathered.
// Within a page keys come before prefixes, so the result isn't sorted as a whole.
Result<std::vector<std::string>> S3Provider::ListPages(const Context& ctx, const std::string& prefix,
                                                       const std::string& delimiter) {
  if (auto e = Check(); !e.ok()) return Fail(e);
  auto c = ServiceClient();
  if (!c) return Fail(c.error());
  std::vector<std::string> names;
  std::string token;
  do {
    auto page = (*c)->ListObjectsV2(ctx, bucket_, prefix, token, 0, delimiter);
    if (!page) return Fail(Error::Wrap("failed to list s3 objects", page.error()));
    names.insert(names.end(), page->keys.begin(), page->keys.end());
    names.insert(names.end(), page->prefixes.begin(), page->prefixes.end());
    // The token leads to the next page, and an empty one ends the loop; the first request goes out
    // with it empty.
    token = page->next_token;
  } while (!token.empty());
  return names;
}

Result<std::vector<std::string>> S3Provider::List(const Context& ctx, const std::string& prefix) {
  return ListPages(ctx, prefix, "");
}

Result<std::vector<std::string>> S3Provider::ListChildren(const Context& ctx, const std::string& prefix) {
  // With prefix "a/", the keys a/x, a/b/1 and a/b/2 come back as a/x and a/b/.
  auto names = ListPages(ctx, prefix, "/");
  if (!names) return Fail(names.error());
  // A store that ignores the delimiter answers every key: folded the same way.
  return FoldChildren(prefix, *names);
}

Error S3Provider::Delete(const Context& ctx, const std::string& key) {
  if (auto e = Check(); !e.ok()) return e;
  if (key.empty()) return Error::New("remote path is required");
  auto c = ServiceClient();
  if (!c) return c.error();
  if (auto e = (*c)->DeleteObject(ctx, bucket_, key); !e.ok()) return Error::Wrap("failed to delete s3 object", e);
  return Error();
}

}  // namespace kb::storage
