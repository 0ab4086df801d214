#include "storage/ranged_download.h"

#include <algorithm>
#include <charconv>

#include "core/ordered_parallel.h"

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
  auto fetch = [&, work_ctx = work_ctx](size_t i) -> Result<std::string> {
    const int64_t off = static_cast<int64_t>(i) * size;
    const auto n = static_cast<size_t>(std::min(size, total - off));
    std::string buf;
    http::Request hooks;
    hooks.on_headers = [&](const http::Response& r) -> Error {
      if (!r.ok()) return Error();
      if (auto e = CheckRangeAnswer(r, off, static_cast<int64_t>(n), total)) return e;
      buf.clear();  // a retried range starts over
      buf.reserve(n);
      return Error();
    };
    hooks.sink = [&](const char* data, size_t k) -> Error {
      if (buf.size() + k > n) return Error::New("range " + RangeSpec(off, static_cast<int64_t>(n)) + " came long");
      buf.append(data, k);
      return Error();
    };
    if (auto e = get(work_ctx, ObjectRange{off, static_cast<int64_t>(n), etag}, hooks)) return Fail(e);
    if (buf.size() != n) {
      return Fail("range " + RangeSpec(off, static_cast<int64_t>(n)) + " came with " + std::to_string(buf.size()) +
                  " bytes");
    }
    return buf;
  };
  OrderedParallel<Result<std::string>> work(static_cast<size_t>(parts), static_cast<size_t>(slots), fetch,
                                            static_cast<size_t>(slots));
  for (size_t i = 0; i < static_cast<size_t>(parts); ++i) {
    Result<std::string> r = work.Take(i);
    Error e = r ? sink(r->data(), r->size()) : r.error();
    if (e) {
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
                   const std::function<Error()>& on_found, const ContentSink& sink) {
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
  if (err && Is(err, ErrGoRanged())) {
    if (on_found) {
      if (auto e = on_found()) return e;
    }
    return StreamRanges(ctx, part, held.n, length, etag, get, sink);
  }
  if (err) return err;
  if (!found) return Error::New("the object's answer came without its headers");
  if (length >= 0 && delivered != length) {
    return Error::New("the object came with " + std::to_string(delivered) + " bytes of " + std::to_string(length));
  }
  return Error();
}

}  // namespace kb::storage
