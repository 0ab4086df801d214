#include "storage/ranged_download.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/ordered_parallel.h"
#include "core/os/fs.h"
#include "storage/file_io.h"

namespace kb::storage {
namespace {

// The whole of `s` as a non-negative number.
std::optional<int64_t> Number(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Ends the first GET once its headers show a large object: the ranges follow.
const Error& ErrGoRanged() {
  static const Error e = Error::New("the object comes in ranges");
  return e;
}

// Holds range slots of a budget until the download ends.
struct HeldSlots {
  RangeBudget* budget = nullptr;
  int n = 0;
  ~HeldSlots() {
    if (budget && n > 0) budget->Give(n);
  }
};

// The rest of a large object: [0, total) in ranges of about `part` bytes,
// `slots` in flight, delivered in order.
Error StreamRanges(const Context& ctx, int64_t part, int slots, int64_t total, const std::string& etag,
                   const ObjectGetter& get, const ContentSink& sink) {
  const int64_t parts = (total + part - 1) / part;
  const int64_t size = (total + parts - 1) / parts;  // an even split: no short range at the end
  auto [work_ctx, stop] = WithCancel(ctx);
  // Buffers go round between the workers and the reader: a few allocations
  // per object, rather than one per range freed on another thread (which
  // spreads them over the allocator's per-thread arenas).
  std::mutex pool_mu;
  std::vector<std::string> pool;
  auto fetch = [&, work_ctx = work_ctx](size_t i) -> Result<std::string> {
    const int64_t off = static_cast<int64_t>(i) * size;
    const auto n = static_cast<size_t>(std::min(size, total - off));
    std::string buf;
    {
      std::lock_guard lock(pool_mu);
      if (!pool.empty()) {
        buf = std::move(pool.back());
        pool.pop_back();
      }
    }
    http::Request hooks;
    hooks.on_headers = [&](const http::Response& r) -> Error {
      if (!r.ok()) return Error();
      if (auto e = CheckRangeAnswer(r, off, static_cast<int64_t>(n), total); !e.ok()) return e;
      buf.clear();  // a retried range starts over
      buf.reserve(n);
      return Error();
    };
    hooks.sink = [&](const char* data, size_t k) -> Error {
      if (buf.size() + k > n) return Error::New("range " + RangeSpec(off, static_cast<int64_t>(n)) + " came long");
      buf.append(data, k);
      return Error();
    };
    if (auto e = get(work_ctx, ObjectRange{off, static_cast<int64_t>(n), etag}, hooks); !e.ok()) return Fail(e);
    if (buf.size() != n) {
      return Fail("range " + RangeSpec(off, static_cast<int64_t>(n)) + " came with " + std::to_string(buf.size()) +
                  " bytes");
    }
    return Result<std::string>(std::move(buf));
  };
  OrderedParallel<Result<std::string>> work(static_cast<size_t>(parts), static_cast<size_t>(slots), fetch,
                                            static_cast<size_t>(slots));
  for (size_t i = 0; i < static_cast<size_t>(parts); ++i) {
    Result<std::string> r = work.Take(i);
    Error e = r ? sink(r->data(), r->size()) : r.error();
    if (r) {
      std::lock_guard lock(pool_mu);
      pool.push_back(*std::move(r));
    }
    if (!e.ok()) {
      stop();  // requests under way end with their context
      work.Stop();
      return e;
    }
  }
  return ctx.Err();
}

// Ranges written into a file need no memory: larger ones cost fewer requests.
constexpr int64_t kMaxFileRange = int64_t{64} << 20;

// Writes one range of an existing file through a handle of its own; Restart
// goes back to the range's start (a retried request sends it again).
class RangeWriter {
 public:
  RangeWriter(const std::string& path, int64_t offset) : path_(path), offset_(offset) {
    // in|out: the file is opened as it is, never truncated.
    out_.open(fs::FsPath(path), std::ios::in | std::ios::out | std::ios::binary);
    Restart();
  }
  void Restart() {
    out_.clear();
    out_.seekp(static_cast<std::streamoff>(offset_));
    written_ = 0;
  }
  Error Write(const char* data, size_t n) {
    if (!out_.write(data, static_cast<std::streamsize>(n))) return Error::New("write " + path_ + ": write failed");
    written_ += static_cast<int64_t>(n);
    return Error();
  }
  int64_t Written() const { return written_; }
  Error Close() {
    out_.close();
    if (out_.fail()) return Error::New("write " + path_ + ": close failed");
    return Error();
  }

 private:
  std::string path_;
  int64_t offset_;
  int64_t written_ = 0;
  std::fstream out_;
};

// Hands bytes [off, off + n) of the file `in` to `check`.
Error ReadBack(std::ifstream& in, const std::string& path, int64_t off, int64_t n, const ContentSink& check) {
  auto buf = CopyBuffers().Take();
  in.clear();
  in.seekg(static_cast<std::streamoff>(off));
  while (n > 0) {
    auto want = static_cast<std::streamsize>(std::min<int64_t>(n, static_cast<int64_t>(kCopyBufferSize)));
    if (!in.read(buf->data(), want)) return Error::New("read " + path + ": the range written is not there");
    if (auto e = check(buf->data(), static_cast<size_t>(want)); !e.ok()) return e;
    n -= want;
  }
  return Error();
}

// [0, total) of a large object in ranges written into `file` at their
// offsets, `slots` in flight, read back in order for the file's check.
Error RangesToFile(const Context& ctx, int64_t min_part, int slots, int64_t total, const std::string& etag,
                   const ObjectGetter& get, const std::string& path, const ContentSink& check) {
  const int64_t part = std::clamp(total / (int64_t{slots} * 4), min_part, std::max(min_part, kMaxFileRange));
  const int64_t parts = (total + part - 1) / part;
  const int64_t size = (total + parts - 1) / parts;
  auto [work_ctx, stop] = WithCancel(ctx);
  auto fetch = [&, work_ctx = work_ctx](size_t i) -> Error {
    const int64_t off = static_cast<int64_t>(i) * size;
    const int64_t n = std::min(size, total - off);
    RangeWriter w(path, off);
    http::Request hooks;
    hooks.on_headers = [&](const http::Response& r) -> Error {
      if (!r.ok()) return Error();
      if (auto e = CheckRangeAnswer(r, off, n, total); !e.ok()) return e;
      w.Restart();
      return Error();
    };
    hooks.sink = [&](const char* data, size_t k) -> Error {
      if (w.Written() + static_cast<int64_t>(k) > n) return Error::New("range " + RangeSpec(off, n) + " came long");
      return w.Write(data, k);
    };
    if (auto e = get(work_ctx, ObjectRange{off, n, etag}, hooks); !e.ok()) return e;
    if (auto e = w.Close(); !e.ok()) return e;
    if (w.Written() != n)
      return Error::New("range " + RangeSpec(off, n) + " came with " + std::to_string(w.Written()) + " bytes");
    return Error();
  };
  // Results are errors only: every range may run ahead of the reader.
  OrderedParallel<Error> work(static_cast<size_t>(parts), static_cast<size_t>(slots), fetch,
                              static_cast<size_t>(parts));
  std::ifstream in;
  if (check) in.open(fs::FsPath(path), std::ios::binary);
  for (size_t i = 0; i < static_cast<size_t>(parts); ++i) {
    Error e = work.Take(i);
    if (e.ok() && check) {
      const int64_t off = static_cast<int64_t>(i) * size;
      e = ReadBack(in, path, off, std::min(size, total - off), check);
    }
    if (!e.ok()) {
      stop();  // requests under way end with their context
      work.Stop();
      return e;
    }
  }
  return ctx.Err();
}

}  // namespace

int RangeBudget::Take(int want) {
  std::lock_guard lock(mu_);
  int n = std::clamp(want, 0, free_);
  free_ -= n;
  return n;
}

void RangeBudget::Give(int n) {
  std::lock_guard lock(mu_);
  free_ += n;
}

std::optional<ContentRange> ParseContentRange(std::string_view v) {
  constexpr std::string_view kUnit = "bytes ";
  if (!v.starts_with(kUnit)) return std::nullopt;
  v.remove_prefix(kUnit.size());
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = Number(v.substr(0, dash));
  auto last = Number(v.substr(dash + 1, slash - dash - 1));
  auto total = Number(v.substr(slash + 1));
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::string RangeSpec(int64_t offset, int64_t n) {
  return "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + n - 1);
}

Error CheckRangeAnswer(const http::Response& resp, int64_t offset, int64_t n, int64_t total) {
  if (resp.status != 206) return Error::New("range request answered with status " + std::to_string(resp.status));
  std::string header = resp.Header("Content-Range");
  auto range = ParseContentRange(header);
  if (!range || range->first != offset || range->last != offset + n - 1 || range->total != total)
    return Error::New("range request answered with the range \"" + header + "\", not " + RangeSpec(offset, n) + "/" +
                      std::to_string(total));
  return Error();
}

Error StreamObject(const Context& ctx, const StreamOptions& opts, const ObjectGetter& get,
                   const std::function<Error()>& on_found, const ContentSink& sink, const FileRanges* file) {
  const int64_t part = std::max<int64_t>(opts.part, 1);
  bool found = false;
  std::string etag;
  int64_t length = -1;    // the first answer's Content-Length (-1: none)
  int64_t delivered = 0;  // bytes handed to the sink
  int64_t skip = 0;       // bytes of this attempt's body delivered by an earlier one
  HeldSlots held{opts.budget, 0};
  http::Request hooks;
  hooks.on_headers = [&](const http::Response& r) -> Error {
    if (!r.ok()) return Error();
    const int64_t n = Number(r.Header("Content-Length")).value_or(-1);
    if (found) {
      // A retry goes on after what the sink has, and only from the same object.
      if (r.Header("ETag") != etag || n != length) return Error::New("the object changed while it was downloaded");
      skip = delivered;
      return Error();
    }
    found = true;
    etag = r.Header("ETag");
    length = n;
    if (length > part) {
      int want = std::max(opts.concurrency, 1);
      held.n = opts.budget ? opts.budget->Take(want) : want;
      if (held.n >= 2) return ErrGoRanged();
      if (opts.budget) opts.budget->Give(held.n);
      held.n = 0;
    }
    return on_found ? on_found() : Error();
  };
  hooks.sink = [&](const char* data, size_t n) -> Error {
    auto k = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(n)));
    skip -= static_cast<int64_t>(k);
    if (k == n) return Error();
    delivered += static_cast<int64_t>(n - k);
    return sink(data + k, n - k);
  };
  Error err = get(ctx, ObjectRange{}, hooks);
  if (!err.ok() && Is(err, ErrGoRanged())) {
    if (on_found) {
      if (auto e = on_found(); !e.ok()) return e;
    }
    if (file) return RangesToFile(ctx, part, held.n, length, etag, get, file->path(), file->check);
    return StreamRanges(ctx, part, held.n, length, etag, get, sink);
  }
  if (!err.ok()) return err;
  if (!found) return Error::New("the object's answer came without its headers");
  if (length >= 0 && delivered != length) {
    return Error::New("the object came with " + std::to_string(delivered) + " bytes of " + std::to_string(length));
  }
  return Error();
}

}  // namespace kb::storage
