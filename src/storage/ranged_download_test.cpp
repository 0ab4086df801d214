// Object downloads without a service: the Content-Range reader, and how
// StreamObject splits, orders, retries and fails ranges.
#include "storage/ranged_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/text/strings.h"
#include "storage/test_util.h"

namespace kb::storage {
namespace {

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

// An object served from memory the way a provider's getter serves it: one
// GET (the whole object, or a range answered 206), with the attempts a
// retrying client would make. `fault` may break an attempt off after some
// bytes (returning true) or answer it differently.
struct MemoryObject {
  std::string data;
  std::string etag = "\"v1\"";
  std::mutex mu;
  std::vector<std::string> requests;  // "whole" or "a-b"
  std::function<bool(const ObjectRange&, int attempt, http::Response& head, size_t& cut)> fault;

  ObjectGetter Getter() {
    return [this](const Context& ctx, const ObjectRange& r, const http::Request& hooks) -> Error {
      {
        std::lock_guard lock(mu);
        requests.push_back(r.n < 0 ? "whole" : std::to_string(r.offset) + "-" + std::to_string(r.offset + r.n - 1));
      }
      if (auto e = ctx.Err(); !e.ok()) return e;
      for (int attempt = 1; attempt <= 3; ++attempt) {
        if (!r.if_match.empty() && r.if_match != etag) return Error::New("status 412");
        int64_t off = r.n < 0 ? 0 : r.offset;
        int64_t n = r.n < 0 ? static_cast<int64_t>(data.size()) : r.n;
        http::Response head{.status = r.n < 0 ? 200 : 206};
        head.headers = {{"Content-Length", std::to_string(n)}, {"ETag", etag}};
        if (r.n >= 0) {
          head.headers.emplace_back(
              "Content-Range",
              "bytes " + std::to_string(off) + "-" + std::to_string(off + n - 1) + "/" + std::to_string(data.size()));
        }
        size_t cut = static_cast<size_t>(n);
        bool broken = false;
        {
          std::lock_guard lock(mu);
          if (fault) broken = fault(r, attempt, head, cut);
        }
        if (auto e = hooks.on_headers(head); !e.ok()) return e;
        std::string body = data.substr(static_cast<size_t>(off), std::min(cut, static_cast<size_t>(n)));
        for (size_t i = 0; i < body.size(); i += 3) {  // in small pieces
          if (auto e = hooks.sink(body.data() + i, std::min<size_t>(3, body.size() - i)); !e.ok()) return e;
        }
        if (!broken) return Error();
      }
      return Error::New("connection reset (after 3 attempts)");
    };
  }
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Every size around the part edges arrives whole and in order, in as many
// requests as the split says, with the object found once before its first byte.
TEST(StreamObject, ReassemblesRangesInOrder) {
  const struct {
    size_t size;
    std::vector<std::string> requests;  // sorted
  } cases[] = {
      {0, {"whole"}},
      {1, {"whole"}},
      {10, {"whole"}},                                            // exactly one part
      {11, {"0-5", "6-10", "whole"}},                             // one byte more: two even ranges
      {40, {"0-9", "10-19", "20-29", "30-39", "whole"}},          //
      {43, {"0-8", "18-26", "27-35", "36-42", "9-17", "whole"}},  // five ranges, the last one shorter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    MemoryObject obj;
    obj.data = Pattern(c.size);
    std::string got;
    int found = 0;
    Error e = StreamObject(
        Context::Background(), {.part = 10, .concurrency = 3}, obj.Getter(),
        [&] {
          EXPECT_TRUE(got.empty());
          ++found;
          return Error();
        },
        [&](const char* d, size_t n) {
          got.append(d, n);
          return Error();
        });
    ASSERT_TRUE(e.ok()) << e.Message();
    EXPECT_TRUE(got == obj.data);
    EXPECT_EQ(found, 1);
    std::sort(obj.requests.begin(), obj.requests.end());
    EXPECT_EQ(obj.requests, c.requests);
  }
}

class StreamObjectFile : public testing::ScratchTest {};

// Ranges written into a file land at their offsets (a retried range starts
// over) and are read back in order for the check; a small object still
// streams through the sink; a range failing for good fails the whole.
TEST_F(StreamObjectFile, RangesLandAtTheirOffsets) {
  for (size_t size : {size_t{7}, size_t{43}, size_t{1000}}) {
    SCOPED_TRACE(size);
    MemoryObject obj;
    obj.data = Pattern(size);
    obj.fault = [](const ObjectRange& r, int attempt, http::Response&, size_t& cut) {
      if (r.offset == 0 || attempt > 1) return false;  // every range but the first breaks off once
      cut = 3;
      return true;
    };
    Write(At("f"), "");
    std::string streamed, checked;
    FileRanges file{.path = [&] { return At("f"); },
                    .check =
                        [&](const char* d, size_t n) {
                          checked.append(d, n);
                          return Error();
                        }};
    Error e = StreamObject(
        Context::Background(), {.part = 10, .concurrency = 3}, obj.Getter(), nullptr,
        [&](const char* d, size_t n) {
          streamed.append(d, n);
          return Error();
        },
        &file);
    ASSERT_TRUE(e.ok()) << e.Message();
    if (size <= 10) {
      EXPECT_EQ(streamed, obj.data);
      EXPECT_EQ(Read(At("f")), "");
    } else {
      EXPECT_EQ(streamed, "");
      EXPECT_TRUE(Read(At("f")) == obj.data);
      EXPECT_TRUE(checked == obj.data);
    }
  }
  MemoryObject obj;
  obj.data = Pattern(100);
  obj.fault = [](const ObjectRange& r, int, http::Response&, size_t& cut) {
    if (r.offset == 0 || r.n < 0) return false;
    cut = 1;
    return true;
  };
  Write(At("f"), "");
  FileRanges file{.path = [&] { return At("f"); }, .check = nullptr};
  Error e = StreamObject(Context::Background(), {.part = 10, .concurrency = 2}, obj.Getter(), nullptr, nullptr, &file);
  EXPECT_TRUE(str::Contains(e.Message(), "(after 3 attempts)")) << e.Message();
}

// Retries never hand a byte twice: a stream broken off goes on after what the
// sink has, a broken range starts over; an object replaced between attempts,
// a range answered with other bytes, or one failing for good fails the whole.
TEST(StreamObject, RetriesAndFailures) {
  using FaultFn = std::function<bool(const ObjectRange&, int, http::Response&, size_t&)>;
  const struct {
    const char* name;
    size_t size;
    FaultFn fault;
    std::string want_error;  // empty: the object arrives whole
  } cases[] = {
      {"stream broken off twice", 9,
       [](const ObjectRange&, int attempt, http::Response&, size_t& cut) {
         if (attempt < 3) cut = attempt == 1 ? 4 : 7;
         return attempt < 3;
       },
       ""},
      {"a range broken off once", 35,
       [](const ObjectRange& r, int attempt, http::Response&, size_t& cut) {
         if (r.offset != 9 || attempt > 1) return false;
         cut = 2;
         return true;
       },
       ""},
      {"replaced between attempts", 9,
       [](const ObjectRange&, int attempt, http::Response& head, size_t& cut) {
         if (attempt == 2) head.headers[1].second = "\"v2\"";
         if (attempt > 1) return false;
         cut = 4;
         return true;
       },
       "the object changed while it was downloaded"},
      {"a range answered whole", 35,
       [](const ObjectRange& r, int, http::Response& head, size_t&) {
         if (r.offset == 18) head.status = 200;
         return false;
       },
       "range request answered with status 200"},
      {"a range failing for good", 35,
       [](const ObjectRange& r, int, http::Response&, size_t& cut) {
         if (r.offset != 18) return false;
         cut = 1;
         return true;
       },
       "connection reset (after 3 attempts)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryObject obj;
    obj.data = Pattern(c.size);
    obj.fault = c.fault;
    std::string got;
    Error e = StreamObject(Context::Background(), {.part = 10, .concurrency = 2}, obj.Getter(), nullptr,
                           [&](const char* d, size_t n) {
                             got.append(d, n);
                             return Error();
                           });
    if (c.want_error.empty()) {
      ASSERT_TRUE(e.ok()) << e.Message();
      EXPECT_TRUE(got == obj.data) << got;
    } else {
      ASSERT_FALSE(e.ok());
      EXPECT_TRUE(str::Contains(e.Message(), c.want_error)) << e.Message();
      EXPECT_TRUE(obj.data.starts_with(got)) << "what came before the failure is in order";
    }
  }
}

// The budget is shared: a large object comes as one stream when no ranges are
// free, ranges are given back at the end, and a sink error or a cancelled
// context ends the download.
TEST(StreamObject, BudgetSinkErrorsAndCancellation) {
  RangeBudget budget(3);
  MemoryObject obj;
  obj.data = Pattern(50);
  auto keep = [](std::string& to) {
    return [&to](const char* d, size_t n) {
      to.append(d, n);
      return Error();
    };
  };
  ASSERT_EQ(budget.Take(3), 3);
  std::string got;
  ASSERT_TRUE(StreamObject(Context::Background(), {.part = 10, .concurrency = 3, .budget = &budget}, obj.Getter(),
                           nullptr, keep(got))
                  .ok());
  EXPECT_TRUE(got == obj.data);
  EXPECT_EQ(obj.requests, std::vector<std::string>{"whole"});
  budget.Give(3);

  obj.requests.clear();
  got.clear();
  ASSERT_TRUE(StreamObject(Context::Background(), {.part = 10, .concurrency = 3, .budget = &budget}, obj.Getter(),
                           nullptr, keep(got))
                  .ok());
  EXPECT_TRUE(got == obj.data);
  EXPECT_EQ(obj.requests.size(), 6u);
  EXPECT_EQ(budget.Take(5), 3) << "every range slot came back";
  budget.Give(3);

  int calls = 0;
  Error e =
      StreamObject(Context::Background(), {.part = 10, .concurrency = 3, .budget = &budget}, obj.Getter(), nullptr,
                   [&](const char*, size_t) { return ++calls == 2 ? Error::New("disk full") : Error(); });
  EXPECT_EQ(e.Message(), "disk full");
  EXPECT_EQ(budget.Take(5), 3);
  budget.Give(3);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  got.clear();
  e = StreamObject(ctx, {.part = 10, .concurrency = 3}, obj.Getter(), nullptr, keep(got));
  EXPECT_TRUE(Is(e, ErrCanceled())) << e.Message();
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace kb::storage
