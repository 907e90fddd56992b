// The reference active object when memory runs out: a start that cannot make its thread, and an
// exception reported while allocations fail on the active object's thread. This binary replaces
// operator new (tests/support/CountingAllocator) to fail a chosen allocation.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "activeobjects/ReferenceActiveObject.h"
#include "dispatch/CallOnActiveObject.h"
#include "tests/support/Bounded.h"
#include "tests/support/CountingAllocator.h"

namespace {

using qel::iface::ao::ReferenceActiveObject;
using qel::testing::AsyncGet;
using qel::testing::FailAllocation;

// A start that cannot make its thread (here: the allocation of std::thread fails) leaves an active
// object that refuses work instead of queueing it for nobody, and that a later start brings up
// with the work queued before.
TEST(ReferenceActiveObject, AFailedStartRefusesWorkAndCanBeRetried) {
  auto activeObject = std::make_shared<ReferenceActiveObject>("late starter");
  AsyncGet<int> queuedBefore(activeObject->callOnActiveObject([] { return 7; }));
  std::size_t failedStarts = 0;
  for (std::size_t nth = 1; nth < 50; ++nth) {
    bool started = false;
    {
      FailAllocation fail(nth);
      try {
        activeObject->start();
        started = true;
      } catch (const std::bad_alloc&) {
      }
      if (!fail.triggered()) {
        ASSERT_TRUE(started);
      }
    }
    if (started) break;
    ++failedStarts;
    try {
      activeObject->callOnActiveObject([] { return 0; });
      ADD_FAILURE() << "an active object without a thread accepted an action";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("start failed"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(activeObject->postFunction([] {})) << "an active object without a thread accepted a function";
    EXPECT_EQ(activeObject->queuedItems(), 1u);
  }
  EXPECT_GT(failedStarts, 0u);
  ASSERT_TRUE(queuedBefore.finishWithin()) << "the work queued before the failed start never ran";
  EXPECT_EQ(queuedBefore.result(), std::optional<int>(7));
  AsyncGet<bool> after(activeObject->callOnActiveObject([] { return true; }));
  ASSERT_TRUE(after.finishWithin());
  EXPECT_EQ(after.result(), std::optional<bool>(true));
}

// Memory runs out on the active object's thread right after an item threw (the exception itself
// is not allocated with operator new, so the fault falls on what the thread does next, on its way
// to the error handler): the process lives on, the handler still hears of the exception, and the
// next item runs.
TEST(ReferenceActiveObject, RunsOnWhenMemoryRunsOutWhileReportingAnItemsException) {
  auto activeObject = ReferenceActiveObject::create("out of memory");
  std::atomic<int> reported{0};
  const std::array<const void*, 4> tooBigToStoreInline{};
  activeObject->setErrorHandler([&reported, tooBigToStoreInline](std::exception_ptr) {
    reported.fetch_add(tooBigToStoreInline[0] == nullptr ? 1 : 0);
  });
  std::optional<FailAllocation> fail;  // made and ended on the active object's thread
  constexpr int kFaults = 3;
  for (std::size_t nth = 1; nth <= kFaults; ++nth) {
    EXPECT_TRUE(activeObject->postFunction([&fail, nth] {
      fail.emplace(nth);
      throw 42;
    }));
    AsyncGet<bool> next(activeObject->callOnActiveObject([&fail] {
      fail.reset();
      return true;
    }));
    ASSERT_TRUE(next.finishWithin()) << "fault " << nth;
    EXPECT_EQ(next.result(), std::optional<bool>(true)) << "fault " << nth;
  }
  EXPECT_EQ(reported.load(), kFaults);
}

}  // namespace
