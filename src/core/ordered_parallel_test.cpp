#include "core/ordered_parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace kb {
namespace {

// Results come in item order, each item runs once, and no worker runs more
// than `ahead` items past the last taken, whatever the shape of the run.
TEST(OrderedParallel, InOrderOnceAndBounded) {
  struct Case {
    size_t n, threads, ahead;
  } cases[] = {{0, 4, 8}, {1, 4, 8}, {3, 8, 1}, {100, 1, 8}, {500, 3, 2}, {500, 2, 64}, {1000, 4, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " threads " << c.threads << " ahead " << c.ahead);
    std::vector<std::atomic<int>> runs(c.n);
    std::atomic<size_t> taken{0}, beyond{0};
    OrderedParallel<size_t> op(
        c.n, c.threads,
        [&](size_t i) {
          runs[i]++;
          // `taken` is set once Take returns, so it may trail the release by one item.
          if (i > taken.load() + c.ahead) beyond++;
          if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // uneven items
          return i * 3;
        },
        c.ahead);
    for (size_t i = 0; i < c.n; ++i) {
      EXPECT_EQ(op.Take(i), i * 3);
      taken = i + 1;
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));  // a slow taker
    }
    op.Stop();
    for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(beyond.load(), 0u);
  }
}

// After Stop, the items that ran hand their results over in order; the rest
// never started.
TEST(OrderedParallel, StopKeepsWhatRan) {
  std::atomic<int> started{0};
  OrderedParallel<int> op(1000, 3, [&](size_t i) {
    started++;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return static_cast<int>(i);
  });
  EXPECT_EQ(op.Take(0), 0);
  op.Stop();
  int got = 1;
  for (size_t i = 1, end = op.Claimed(); i < end; ++i) {
    if (auto v = op.TakeIfDone(i)) {
      EXPECT_EQ(*v, static_cast<int>(i));
      ++got;
    }
  }
  EXPECT_EQ(got, started.load()) << "every item begun ran to its end and was handed over";
}

}  // namespace
}  // namespace kb
