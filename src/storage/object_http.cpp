/*
 * Moves object data between local files and HTTP requests, and words the errors of both sides.
 * Uploads read a section of a file on demand; downloads go into a ReplacementFile, whose Commit
 * puts the result in place after the stream has succeeded. StreamToFile creates that file itself
 * and commits it, StreamInto fills one that its caller owns and commits, and DeferredDownload
 * hooks the same steps onto a single request.
 */
#include "storage/object_http.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/net/http_retry.h"
#include "core/path.h"

namespace kb::storage {

Result<UploadSource> OpenUploadSource(const std::string& path) {
  auto file = InputFile::Open(path);
  if (!file) return Fail(Error::Wrap("failed to open source file", file.error()));
  std::error_code ec;
  auto size = std::filesystem::file_size(FsPath(path), ec);
  if (ec) return Fail(Error::Wrap("failed to stat source file", PathError("stat", path, ec)));
  return UploadSource{*std::move(file), static_cast<int64_t>(size)};
}

http::BodySource FileSectionBody(const std::string& path, int64_t offset, int64_t n) {
  struct State {
    std::ifstream in;
    bool opened = false;
    int64_t left;
  };
  // Shared by all copies of the returned function, so they continue from one position instead of
  // each starting over.
  auto st = std::make_shared<State>();
  st->left = n;
  return [st, path, offset](char* buf, size_t cap) -> Result<size_t> {
    if (!st->opened) {
      st->opened = true;
      st->in.open(FsPath(path), std::ios::binary);
      if (!st->in) return Fail("open " + path + ": cannot read the source file");
      st->in.seekg(offset);
      if (!st->in) return Fail("seek " + path + ": the source file is shorter than before");
    }
    if (st->left == 0) return size_t{0};
    // With 10 bytes left and a buffer of 4, the calls return 4, 4, 2 and then 0, which ends the
    // body. A file that ends early still delivers its last bytes, as gcount reports them; the next
    // call gets none and fails.
    st->in.read(buf, static_cast<std::streamsize>(std::min<int64_t>(st->left, static_cast<int64_t>(cap))));
    auto got = st->in.gcount();
    if (got <= 0) return Fail("source file ended before its announced size: it changed while being uploaded");
    st->left -= got;
    return static_cast<size_t>(got);
  };
}

Error StatusError(const http::Request& req, int status, std::string_view detail) {
  // Without a "?", find returns npos and substr keeps the whole URL.
  std::string msg = req.method + " " + req.url.substr(0, req.url.find('?')) + ": " + std::to_string(status);
  if (!detail.empty()) msg += ": " + std::string(detail);
  return status == 404 ? ObjectNotFound(Error::New(msg)) : Error::New(msg);
}

Error Answered(const Result<http::Response>& resp, const http::Request& req, int want, RefusalFunc refused) {
  if (!resp) return resp.error();
  if (want ? resp->status != want : !resp->ok()) return http::AfterAttempts(refused(req, *resp), resp->attempts);
  return Error();
}

Error CommitDownload(ReplacementFile& out) {
  if (auto e = out.Close(); !e.ok()) return Error::Wrap("failed to close local destination file", e);
  if (auto e = out.Commit(); !e.ok()) return Error::Wrap("failed to close local destination file", e);
  return Error();
}

Error StreamToFile(const std::string& local_path, std::string_view what, const ObjectStream& stream) {
  std::unique_ptr<ReplacementFile> out;
  // Keeps a failure of the callbacks apart from the stream's own. It is looked at first, so a full
  // disk is reported as a local error and not as `what`, however the stream passes it on.
  Error local_err;
  auto on_found = [&]() -> Error {
    if (auto e = MkdirAll(path::Native::Dir(local_path)); !e.ok())
      return local_err = Error::Wrap("failed to create destination directory", e);
    auto f = ReplacementFile::Create(local_path);
    if (!f) return local_err = Error::Wrap("failed to create local destination file", f.error());
    out = *std::move(f);
    return Error();
  };
  auto sink = [&](const char* data, size_t n) -> Error {
    if (auto e = out->Write(data, n); !e.ok())
      return local_err = Error::Wrap("failed to write local destination file", e);
    return Error();
  };
  // The path is asked for through a function because the temporary exists only once `on_found` has
  // run.
  FileRanges ranges{.path = [&] { return out->TempPath(); }, .check = nullptr};
  Error err = stream(on_found, sink, &ranges);
  if (!local_err.ok()) return local_err;
  if (!err.ok()) return Error::Wrap(what, err);
  // A stream that succeeds without calling `on_found` has made no file, so there is nothing to
  // commit.
  if (!out) return Error::New(std::string(what) + ": no answer");
  return CommitDownload(*out);
}

// Passes no `on_found`, since `out` already exists, and neither closes nor commits it: that stays
// with the caller, who can still reject the content.
Error StreamInto(ReplacementFile& out, const ContentSink& check, std::string_view what, const ObjectStream& stream) {
  auto sink = [&](const char* data, size_t n) {
    if (Error e = out.Write(data, n); !e.ok()) return e;
    return check ? check(data, n) : Error();
  };
  FileRanges ranges{.path = [&] { return out.TempPath(); }, .check = check};
  if (Error e = stream(nullptr, sink, &ranges); !e.ok()) return Error::Wrap(what, e);
  return Error();
}

// Both callbacks hold `this`, so the object must stay in place until the request is done. A
// refused answer creates no file and is no error here. Another 2xx answer would start a fresh
// file, so bytes of two answers never mix.
void DeferredDownload::Attach(http::Request& req) {
  req.on_headers = [this](const http::Response& r) -> Error {
    if (!r.ok()) return Error();
    auto f = ReplacementFile::Create(path_);
    if (!f) return create_err_ = Error::Wrap("failed to create local destination file", f.error());
    out_ = *std::move(f);
    return Error();
  };
  req.sink = [this](const char* data, size_t n) { return out_->Write(data, n); };
}

}  // namespace kb::storage
