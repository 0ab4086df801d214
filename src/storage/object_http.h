// Pieces the object-store providers share over the HTTP client: a local file
// streamed as a request body, a download streamed into a file, and the error
// for a request the service refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http.h"
#include "storage/file_io.h"

namespace kb::storage {

struct UploadSource {
  std::unique_ptr<InputFile> file;
  int64_t size = 0;
};
// Fails with "failed to open source file: ..." or "failed to stat source file: ...".
Result<UploadSource> OpenUploadSource(const std::string& path);

// The next `n` bytes of `file` as a request body; a file that ends sooner fails
// the request (it shrank while being sent).
http::BodySource FileBody(InputFile& file, int64_t n);
// A response body written into `out`.
http::BodySink FileSink(ReplacementFile& out);

// "<METHOD> <url without query>: <status>: <detail>"; `detail` is the service's
// error code and message, never a credential.
Error StatusError(const http::Request& req, int status, std::string_view detail);

// Turns a service's error answer into an error.
using RefusalFunc = Error (*)(const http::Request& req, const http::Response& resp);
// No error when `resp` came with status `want` (0: any 2xx); otherwise the
// transport's error or the service's refusal.
Error Answered(const Result<http::Response>& resp, const http::Request& req, int want, RefusalFunc refused);

// The target replaced by a download when it succeeds, or
// "failed to close local destination file: ..." when it cannot be.
Error CommitDownload(ReplacementFile& out);

}  // namespace kb::storage
