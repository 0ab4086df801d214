/*
 * Downloads a key to a local file, streamed into a copy destination that is committed at the end
 * when the provider can stream, and builds the error for a missing object.
 */
#include "storage/file_io.h"
#include "storage/object_http.h"
#include "storage/provider.h"

namespace kb::storage {

const Error& ErrObjectNotFound() {
  static const Error err = Error::New("object not found");
  return err;
}

// Keeps the text of err; the shared sentinel becomes the cause.
Error ObjectNotFound(const Error& err) { return Error::WithCause(err.Message(), ErrObjectNotFound()); }

Error DownloadContext(const Context& ctx, BackupProvider& provider, const std::string& key,
                      const std::string& local_path) {
  auto* streaming = dynamic_cast<ContentDownloader*>(&provider);
  if (!streaming) return provider.Download(key, local_path);
  if (Error e = ctx.Err(); !e.ok()) return e;
  auto out = CreateCopyDestination(local_path);
  if (!out) return out.error();
  if (Error e = streaming->DownloadInto(ctx, key, **out, nullptr); !e.ok()) return e;
  return CommitDownload(**out);
}

}  // namespace kb::storage
