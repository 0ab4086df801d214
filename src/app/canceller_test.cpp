#include "app/canceller.h"

#include <gtest/gtest.h>

#include <memory>

namespace kb::app {
namespace {

// Work that outlives its command (an instant boot's background sync) holds a
// finish function that must stay usable after the loop and its canceller end.
TEST(Canceller, TrackedWorkIsBusyStoppableAndOutlivesTheCanceller) {
  auto canceller = std::make_unique<ActiveCommandCanceller>();
  EXPECT_FALSE(canceller->Busy());
  auto [ctx, finish] = canceller->Track("cmd-1/background-sync");
  EXPECT_TRUE(canceller->Busy());  // the idle stop waits for it
  EXPECT_TRUE(canceller->CancelAll());
  EXPECT_TRUE(ctx.Done());
  auto [later, later_finish] = canceller->Track("cmd-2/background-sync");
  canceller.reset();
  later_finish();  // no canceller left: nothing to touch but its own state
  finish();
  EXPECT_TRUE(later.Done());
}

}  // namespace
}  // namespace kb::app
