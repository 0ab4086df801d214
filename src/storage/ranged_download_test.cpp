// Ranged downloads without a service: the Content-Range reader and how
// FetchRanges splits, places and fails ranges.
#include "storage/ranged_download.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "core/strings.h"
#include "storage/test_util.h"

namespace kb::storage {
namespace {

class RangedDownloadTest : public testing::ScratchTest {};

TEST(ContentRange, Parse) {
  const struct {
    const char* header;
    bool ok;
    int64_t first, last, total;
  } cases[] = {
      {"bytes 0-99/1000", true, 0, 99, 1000},
      {"bytes 5-5/6", true, 5, 5, 6},
      {"bytes 0-1073741823/1073741824", true, 0, 1073741823, 1073741824},
      {"bytes 0-99/*", false, 0, 0, 0},       // size unknown
      {"bytes */1000", false, 0, 0, 0},       // unsatisfied range
      {"bytes 10-9/1000", false, 0, 0, 0},    // backwards
      {"bytes 0-1000/1000", false, 0, 0, 0},  // past the end
      {"bytes -1-5/10", false, 0, 0, 0},      // negative
      {"items 0-9/10", false, 0, 0, 0},       // another unit
      {"bytes 0-9/10 junk", false, 0, 0, 0},  // trailing text
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = ParseContentRange(c.header);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->first, c.first);
    EXPECT_EQ(r->last, c.last);
    EXPECT_EQ(r->total, c.total);
  }
  EXPECT_EQ(RangeSpec(8, 4), "bytes=8-11");
}

// Every byte from `from` on lands at its offset, the bytes before stay, the
// rest is split evenly within the bounds, and a retried range starts over.
TEST_F(RangedDownloadTest, RangesLandInPlace) {
  auto byte_at = [](int64_t i) { return static_cast<char>('a' + (i * 7) % 26); };
  const struct {
    int64_t from, total;
    RangedOptions opts;
    std::set<int64_t> want_sizes;
  } cases[] = {
      {10, 110, {.min_range = 10, .max_range = 1000, .concurrency = 4}, {25}},  // even split
      {10, 113, {.min_range = 10, .max_range = 1000, .concurrency = 4}, {26, 25}},
      {10, 40, {.min_range = 20, .max_range = 1000, .concurrency = 4}, {20, 10}},  // none below the minimum
      {0, 1000, {.min_range = 10, .max_range = 64, .concurrency = 2}, {64, 40}},   // none above the maximum
      {50, 50, {.min_range = 10, .max_range = 64, .concurrency = 2}, {}},          // nothing left
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.total));
    std::string head(static_cast<size_t>(c.from), '=');
    Write(At("f"), head);
    std::mutex mu;
    std::set<int64_t> sizes;
    bool retried = false;
    auto fetch = [&](const Context&, int64_t off, int64_t n, RangeWriter& w) -> Error {
      {
        std::lock_guard lock(mu);
        sizes.insert(n);
        if (!retried) {  // the first range's first attempt breaks off half-way
          retried = true;
          std::string junk(static_cast<size_t>(n / 2), '!');
          if (auto e = w.Write(junk.data(), junk.size())) return e;
          w.Restart();
        }
      }
      std::string body;
      for (int64_t i = off; i < off + n; ++i) body += byte_at(i);
      return w.Write(body.data(), body.size());
    };
    ASSERT_FALSE(FetchRanges(Context::Background(), At("f"), c.from, c.total, c.opts, fetch));
    std::string want = head;
    for (int64_t i = c.from; i < c.total; ++i) want += byte_at(i);
    EXPECT_EQ(Read(At("f")), want);
    EXPECT_EQ(sizes, c.want_sizes);
  }
}

// A range that comes short, or a failing one, fails the whole; the other
// requests see their context end.
TEST_F(RangedDownloadTest, FirstFailureStopsTheRest) {
  Write(At("f"), "");
  RangedOptions opts{.min_range = 10, .max_range = 10, .concurrency = 2};
  auto short_range = [](const Context&, int64_t, int64_t n, RangeWriter& w) -> Error {
    std::string body(static_cast<size_t>(n - 1), 'x');
    return w.Write(body.data(), body.size());
  };
  Error e = FetchRanges(Context::Background(), At("f"), 0, 100, opts, short_range);
  EXPECT_TRUE(str::Contains(e.Message(), "range bytes=")) << e.Message();
  EXPECT_TRUE(str::Contains(e.Message(), "came with 9 bytes")) << e.Message();

  std::mutex mu;
  int calls = 0;
  auto failing = [&](const Context& ctx, int64_t off, int64_t, RangeWriter&) -> Error {
    {
      std::lock_guard lock(mu);
      ++calls;
    }
    if (off == 0) return Error::New("boom");
    ctx.WaitFor(std::chrono::seconds(30));  // a request under way ends with its context
    return ctx.Err();
  };
  e = FetchRanges(Context::Background(), At("f"), 0, 100, opts, failing);
  EXPECT_EQ(e.Message(), "boom");
  EXPECT_LE(calls, 2) << "no new range starts after a failure";

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(FetchRanges(ctx, At("f"), 0, 100, opts, short_range), ErrCanceled()));
}

}  // namespace
}  // namespace kb::storage
