// Object downloads streamed in order to a sink, the way the object-store
// providers share them. A small object comes with one plain GET. A large one,
// whose first answer names a size above the part size, comes as byte ranges
// fetched by a few workers at once (a single stream is limited by one
// connection and one server thread), every range pinned to the first answer's
// ETag so that an object replaced meanwhile fails the download; each range is
// held in memory until its turn, and a budget shared by a provider's
// downloads bounds how many ranges are held at once however many large
// objects come down together.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/net/http.h"
#include "storage/provider.h"

namespace kb::storage {

// A "Content-Range: bytes FIRST-LAST/TOTAL" header.
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = 0;
};
// Nullopt unless `v` is such a header with first <= last < total.
std::optional<ContentRange> ParseContentRange(std::string_view v);
// "bytes=FIRST-LAST" for `n` bytes from `offset`.
std::string RangeSpec(int64_t offset, int64_t n);

// The answer to a range request: "206" with exactly the range asked for;
// otherwise an error naming what came.
Error CheckRangeAnswer(const http::Response& resp, int64_t offset, int64_t n, int64_t total);

// Range requests in flight, counted across every download of a provider.
// Safe for concurrent use.
class RangeBudget {
 public:
  explicit RangeBudget(int slots) : free_(slots) {}
  // Up to `want` slots, as many as are free (maybe none).
  int Take(int want);
  void Give(int n);

 private:
  std::mutex mu_;
  int free_;
};

// One GET of an object as StreamObject asks a provider for it.
struct ObjectRange {
  int64_t offset = 0;
  int64_t n = -1;        // below 0: the whole object, with no range header
  std::string if_match;  // when not empty: only while the object's ETag is this
};
// Sends the GET of `range`, signed, with its retries; `hooks` carries the
// on_headers and sink to put on the request (nothing else of it is set). A
// final answer other than 2xx is an error with the service's text.
using ObjectGetter = std::function<Error(const Context& ctx, const ObjectRange& range, const http::Request& hooks)>;

// Range requests in flight across a provider's downloads: one large object
// at a time gets them all, so memory stays near 5 x 2 MiB while several
// downloads run.
inline constexpr int kRangeBudget = 4;

struct StreamOptions {
  // Objects larger than this come in ranges of about this size.
  int64_t part = int64_t{2} << 20;
  // Ranges in flight at once for one object, at most.
  int concurrency = 4;
  // Shared by the provider's downloads: a large object takes what is free,
  // and comes as one stream when fewer than two are. Null: no limit.
  RangeBudget* budget = nullptr;
};

// Where the ranges of a large object go instead of memory: written at their
// offsets into the file at `path()` (asked once the object is found; the
// file exists and is empty), through handles of their own, as they arrive,
// then read back in order for `check` (may be empty); the sink gets none of
// them. Ranges are then larger (up to 64 MiB: they cost no memory) and never
// wait for the reader.
struct FileRanges {
  std::function<std::string()> path;
  ContentSink check;
};

// Streams the object to `sink`, every byte once and in order, whatever the
// retries of the requests. `on_found` (may be empty) runs once the object is
// known to exist, before its first byte. Memory: about (concurrency + 1) x
// part for an object that comes in ranges, nothing for one that streams.
// A retry after part of a stream was delivered goes on after those bytes,
// and only while the object is the one it began with. Fails with the
// first failing request (the others are stopped), a range that arrives short
// or long, or a sink error; the sink may then have received part of it.
// With `file`, a large object's ranges go there instead (see FileRanges).
Error StreamObject(const Context& ctx, const StreamOptions& opts, const ObjectGetter& get,
                   const std::function<Error()>& on_found, const ContentSink& sink, const FileRanges* file = nullptr);

}  // namespace kb::storage
