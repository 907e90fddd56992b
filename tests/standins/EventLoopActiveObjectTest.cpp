// The adapter a host writes for its own event loop (the one the consumer project uses): whatever
// leaves an action stays inside the loop's task.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "dispatch/CallOnActiveObject.h"
#include "tests/packaging/consumer/EventLoopActiveObject.h"
#include "tests/support/Bounded.h"

namespace {

using qel::testing::BoundedThread;

// Notifications nobody waits for, throwing a standard exception and something that is none; the
// loop goes on and runs what was queued after them.
TEST(EventLoopActiveObject, AnExceptionOfAnyTypeLeavingAnActionStaysInTheLoop) {
  host::EventLoop loop;
  auto activeObject = std::make_shared<host::EventLoopActiveObject>(loop);
  qel::iface::ao::postOnActiveObject(*activeObject, [] { throw std::runtime_error("a standard exception"); });
  qel::iface::ao::postOnActiveObject(*activeObject, [] { throw 42; });
  std::atomic<bool> ranAfter{false};
  EXPECT_TRUE(activeObject->postFunction([&ranAfter] { ranAfter = true; }));
  activeObject->shutdown();  // queued tasks still run, then run() returns

  BoundedThread running([&loop] { loop.run(); }, "the event loop");
  ASSERT_TRUE(running.finishWithin());
  EXPECT_TRUE(ranAfter);
}

}  // namespace
