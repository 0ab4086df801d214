// Pieces the object-store providers share over the HTTP client: a local file
// streamed as a request body, a download streamed into a file, and the error
// for a request the service refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/net/http.h"
#include "storage/file_io.h"
#include "storage/provider.h"
#include "storage/ranged_download.h"

namespace kb::storage {

struct UploadSource {
  std::unique_ptr<InputFile> file;
  int64_t size = 0;
};
// Fails with "failed to open source file: ..." or "failed to stat source file: ...".
Result<UploadSource> OpenUploadSource(const std::string& path);

// `n` bytes of the file at `path` from `offset` as a request body, read
// through a handle of its own that opens on the first read: each attempt of a
// retried request takes a fresh one, so a part is sent again from its start.
// A file that ends sooner fails the request (it shrank while being sent).
http::BodySource FileSectionBody(const std::string& path, int64_t offset, int64_t n);

// "<METHOD> <url without query>: <status>: <detail>"; `detail` is the service's
// error code and message, never a credential. A 404 is marked ErrObjectNotFound.
Error StatusError(const http::Request& req, int status, std::string_view detail);

// Turns a service's error answer into an error.
using RefusalFunc = Error (*)(const http::Request& req, const http::Response& resp);
// No error when `resp` came with status `want` (0: any 2xx); otherwise the
// transport's error or the service's refusal, which says "after N attempts"
// when the answer was the last of several.
Error Answered(const Result<http::Response>& resp, const http::Request& req, int want, RefusalFunc refused);

// The target replaced by a download when it succeeds, or
// "failed to close local destination file: ..." when it cannot be.
Error CommitDownload(ReplacementFile& out);

// A provider's streamed download of one object: it calls `on_found` once the
// object is known to exist, then hands its bytes to `sink` in order, or
// writes the ranges of a large one into `file` (see StreamObject).
using ObjectStream =
    std::function<Error(const std::function<Error()>& on_found, const ContentSink& sink, const FileRanges* file)>;
// Downloads through `stream` into `local_path`: the file and its missing
// folders are made once the object is known to exist, and it replaces an
// existing file only when the whole object has arrived (a failure leaves
// neither a temporary nor a changed file). Local failures: "failed to create
// destination directory: ...", "failed to create local destination file:
// ...", "failed to write local destination file: ...", "failed to close
// local destination file: ..."; the stream's own as `what`: <its error>.
Error StreamToFile(const std::string& local_path, std::string_view what, const ObjectStream& stream);

// Downloads through `stream` into `out` (a fresh file), every byte handed to
// `check` (may be empty) in order as well; a large object's ranges land in
// `out` at their offsets and are read back for `check`. Failures as `what`:
// <the stream's error>.
Error StreamInto(ReplacementFile& out, const ContentSink& check, std::string_view what, const ObjectStream& stream);

// A download whose local file is made only once the service answers with the
// object, so a missing object leaves no file behind.
class DeferredDownload {
 public:
  explicit DeferredDownload(std::string local_path) : path_(std::move(local_path)) {}
  // Sets `req`'s header callback and sink: a 2xx answer creates the local
  // file ("failed to create local destination file: ...") and streams into it.
  void Attach(http::Request& req);
  // True once the object's body began to arrive.
  bool Started() const { return out_ != nullptr; }
  const Error& CreateError() const { return create_err_; }
  Error Commit() { return CommitDownload(*out_); }

 private:
  std::string path_;
  std::unique_ptr<ReplacementFile> out_;
  Error create_err_;
};

}  // namespace kb::storage
