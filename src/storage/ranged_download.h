// Large objects come down as byte ranges fetched by a few workers at once,
// each range written straight to its place in the destination's temporary
// file: a single stream is limited by one connection and one server thread,
// and memory stays at a few small buffers however large the object is.
//
//   The first range's answer names the object's size ("Content-Range");
//   FetchRanges then fetches the rest, every request pinned to the first
//   answer's ETag so that an object replaced meanwhile fails the download.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace kb::storage {

struct RangedOptions {
  // The rest of the object is split into `concurrency` ranges of equal size,
  // but none smaller than `min_range` (a request costs a round trip) nor
  // larger than `max_range` (a failed range is fetched again whole).
  int64_t min_range = int64_t{8} << 20;
  int64_t max_range = int64_t{256} << 20;
  // Requests in flight at once.
  int concurrency = 4;
};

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

// Writes one range of an existing file, from its first byte on, through a
// handle of its own; Restart goes back to the range's start (a retried request
// sends the range again).
class RangeWriter {
 public:
  // Failure: "open <path>: cannot write the destination file".
  static Result<std::unique_ptr<RangeWriter>> Open(const std::string& path, int64_t offset);
  Error Write(const char* data, size_t n);
  void Restart();
  int64_t written() const { return written_; }
  Error Close();

 private:
  RangeWriter(std::string path, int64_t offset) : path_(std::move(path)), offset_(offset) {}
  std::string path_;
  int64_t offset_;
  int64_t written_ = 0;
  std::fstream out_;
};

// Fetches [offset, offset + n) of the object into `out`. It calls
// out.Restart() whenever a new attempt's body begins.
using RangeFetcher = std::function<Error(const Context& ctx, int64_t offset, int64_t n, RangeWriter& out)>;

// Fetches bytes [from, total) of the object into the file at `path` (which
// exists and holds the bytes before `from`), in ranges sized as RangedOptions
// says, opts.concurrency at a time. The first failure stops the other requests and
// is returned; a range that arrives short or long fails as well.
Error FetchRanges(const Context& ctx, const std::string& path, int64_t from, int64_t total, const RangedOptions& opts,
                  const RangeFetcher& fetch);

// The answer to a range request as FetchRanges needs it: "206" with exactly
// the range asked for; otherwise an error naming what came.
Error CheckRangeAnswer(const http::Response& resp, int64_t offset, int64_t n, int64_t total);

}  // namespace kb::storage
