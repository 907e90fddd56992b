// The manual active object that the deterministic tests turn by hand.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dispatch/CallOnActiveObject.h"
#include "tests/support/Bounded.h"
#include "tests/support/ManualActiveObject.h"

namespace {

using qel::testing::ManualActiveObject;

// Nothing runs until the crank is turned; runOne runs the oldest item, runAll runs the rest,
// items posted meanwhile included.
TEST(ManualActiveObject, RunsNothingUntilTheTestTurnsTheCrank) {
  ManualActiveObject activeObject;
  std::vector<int> ran;
  EXPECT_TRUE(activeObject.postFunction([&] { ran.push_back(1); }));
  auto result = activeObject.callOnActiveObject([&] {
    ran.push_back(2);
    activeObject.postFunction([&] { ran.push_back(3); });
    return true;
  });
  EXPECT_TRUE(ran.empty());
  EXPECT_FALSE(result.is_ready());
  EXPECT_EQ(activeObject.queuedItems(), 2u);
  EXPECT_EQ(activeObject.postedActions(), 1u);
  EXPECT_EQ(activeObject.postedFunctions(), 1u);

  EXPECT_TRUE(activeObject.runOne());
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_EQ(activeObject.runAll(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(result.get());
  EXPECT_FALSE(activeObject.runOne());
}

// isCurrentThread is true only on the draining thread and only while it runs an item; an item
// that throws passes its exception to the test and leaves the flag cleared.
TEST(ManualActiveObject, IsCurrentThreadOnlyWhileItRunsAnItem) {
  ManualActiveObject activeObject;
  bool inside = false;
  bool otherThreadInside = true;
  EXPECT_TRUE(activeObject.postFunction([&] {
    inside = activeObject.isCurrentThread();
    qel::testing::BoundedThread other([&] { otherThreadInside = activeObject.isCurrentThread(); });
    EXPECT_TRUE(other.finishWithin());
  }));
  EXPECT_TRUE(activeObject.postFunction([] { throw std::runtime_error("item failed"); }));
  EXPECT_FALSE(activeObject.isCurrentThread());
  EXPECT_TRUE(activeObject.runOne());
  EXPECT_TRUE(inside);
  EXPECT_FALSE(otherThreadInside);
  EXPECT_FALSE(activeObject.isCurrentThread());
  EXPECT_THROW(activeObject.runOne(), std::runtime_error);
  EXPECT_FALSE(activeObject.isCurrentThread());
  EXPECT_EQ(activeObject.threadChecks(), 5u);
}

// shutdown destroys what is queued unrun (a waiter gets broken_promise) and refuses later posts.
TEST(ManualActiveObject, ShutdownDiscardsQueuedItemsAndRefusesNewOnes) {
  ManualActiveObject activeObject;
  bool ran = false;
  auto result = activeObject.callOnActiveObject([&] { ran = true; });
  activeObject.shutdown();
  EXPECT_FALSE(ran);
  EXPECT_EQ(activeObject.queuedItems(), 0u);
  ASSERT_TRUE(result.is_ready());
  EXPECT_THROW(result.get(), std::future_error);
  EXPECT_THROW(activeObject.callOnActiveObject([] {}), std::runtime_error);
  EXPECT_FALSE(activeObject.postFunction([] {}));
}

}  // namespace
