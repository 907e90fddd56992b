// Each adapter once shut down lets go of its loop: the host then destroys the loop, and the
// adapter, still referenced (by the broker and wrappers, in a real host), answers false to
// isCurrentThread() and is destroyed later without touching the loop's objects (AddressSanitizer
// checks that). Another thread keeps asking isCurrentThread() across the shut-down and the loop's
// destruction (ThreadSanitizer checks that the let-go does not race with it).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "tests/adapters/HostLoops.h"
#include "tests/support/Bounded.h"

namespace qel::testing::adapters {
namespace {

class LifetimeTest : public ::testing::TestWithParam<HostLoopCase> {
 protected:
  void SetUp() override {
    host = GetParam().make();
    adapter = host->makeAdapter();
    auto used = adapter->callOnActiveObject([] { return 1; });
    ASSERT_TRUE(waitUntil([&] { return used.is_ready(); }));
  }

  // With the adapter shut down: destroys the loop while `asker` asks, then checks and destroys the
  // adapter.
  void destroyLoopThenAdapter() {
    std::atomic<bool> stop{false};
    IActiveObject* asked = adapter.get();
    BoundedThread asker(
        [&stop, asked] {
          while (!stop.load()) (void)asked->isCurrentThread();
        },
        "the thread asking isCurrentThread()");
    host->destroyLoop();
    EXPECT_TRUE(host->loopIsGone()) << "the adapter kept its loop alive after its shutdown() settled";
    EXPECT_FALSE(adapter->isCurrentThread());
    EXPECT_FALSE(adapter->postFunction([] {}));
    stop.store(true);
    ASSERT_TRUE(asker.finishWithin());
    adapter.reset();
  }

  std::unique_ptr<HostLoop> host;
  std::shared_ptr<IActiveObject> adapter;
};

TEST_P(LifetimeTest, ShutDownFromAnotherThreadThenOutlivesItsLoop) {
  BoundedThread shutdown([this] { adapter->shutdown(); }, "shutdown()");
  ASSERT_TRUE(shutdown.finishWithin());
  destroyLoopThenAdapter();
}

// shutdown() called by an item does not wait; the item's own settling lets go of the loop, which
// the host destroys once its thread has finished that item.
TEST_P(LifetimeTest, ShutDownByItsOwnItemThenOutlivesItsLoop) {
  IActiveObject* shutDown = adapter.get();
  auto result = adapter->callOnActiveObject([shutDown] {
    shutDown->shutdown();
    return shutDown->postFunction([] {});
  });
  ASSERT_TRUE(waitUntil([&] { return result.is_ready(); }));
  EXPECT_FALSE(result.get()) << "took work after its shutdown()";
  destroyLoopThenAdapter();
}

INSTANTIATE_TEST_SUITE_P(Hosts, LifetimeTest, ::testing::ValuesIn(hostLoopCases()), hostLoopName);

}  // namespace
}  // namespace qel::testing::adapters
