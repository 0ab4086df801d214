/*
 * Copies a file by streaming it through a reader that stops with the context, hashing on the way
 * only when the caller passes `content`. The order is fixed: copy, take the source's state, close
 * both handles, set the time, commit. A failure at any step returns before Commit.
 */
#include "storage/file_io.h"
#include "storage/local.h"

namespace kb::storage {

Error CopyFileContext(const Context& ctx, const std::string& src, const std::string& dst, UploadedContent* content,
                      bool unpublished) {
  auto in = OpenCopySource(src);
  if (!in) return in.error();
  auto out = CreateCopyDestination(dst, unpublished);
  if (!out) return out.error();

  HashingReader hashing(*in->file);
  ContextReader reader(ctx, content ? static_cast<Reader&>(hashing) : *in->file);
  Error copy_err = CopyAll(reader, **out);
  // The source's time as it stood once read, taken while its handle is open.
  auto state = !copy_err.ok() ? Result<fs::FileInfo>(Fail(copy_err)) : in->file->State();
  Error out_close = (*out)->Close();
  Error in_close = in->file->Close();
  // The copy's own error comes first in the list, so a cancelled copy reports the cancellation
  // even when a close fails as well.
  for (const Error& e : {copy_err, out_close, in_close}) {
    if (!e.ok()) return Error::Wrap("failed to copy file", e);  // the temporary goes with `out`
  }
  if (!state) return Error::Wrap("failed to stat source file", state.error());
  if (auto e = (*out)->SetModTime(state->mod_time); !e.ok()) return Error::Wrap("failed to copy file", e);
  if (auto e = (*out)->Commit(); !e.ok()) return Error::Wrap("failed to copy file", e);
  if (content) {
    *content = hashing.Finish();
    if (const fs::FileInfo* end = in->file->AtEnd()) content->source = *end;
  }
  return Error();
}

}  // namespace kb::storage
