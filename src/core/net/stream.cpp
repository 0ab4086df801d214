#include "core/net/stream.h"

namespace kb {

Error ReadFull(Stream& s, void* buf, size_t n, size_t* got) {
  size_t off = 0;
  auto* p = static_cast<char*>(buf);
  while (off < n) {
    auto r = s.Read(p + off, n - off);
    if (!r) {
      if (got) *got = off;
      if (Is(r.error(), ErrEOF()) && off > 0) return ErrUnexpectedEOF();
      return r.error();
    }
    off += *r;
  }
  if (got) *got = off;
  return Error();
}

}  // namespace kb
