// Destruction in the orders a host may choose, for every way of running each loop: a wrapper
// released wherever it goes (the test's thread, a host handler on the loop's thread, an item of
// the adapter) still releases its object on the adapter's own thread, also once the broker that
// made it is gone; an adapter destroyed before its loop, without a shut-down, still runs what it
// queued there, in order; a wrapper that outlives its adapter's shut-down and its loop releases its
// object where it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/adapters/HostLoops.h"
#include "tests/adapters/WrappedFile.h"
#include "tests/support/Bounded.h"

namespace qel::testing::adapters {
namespace {

class DestructionTest : public ::testing::TestWithParam<HostLoopCase> {
 protected:
  void SetUp() override { host = GetParam().make(); }
  void TearDown() override { host->destroyLoop(); }

  std::unique_ptr<HostLoop> host;
};

TEST_P(DestructionTest, WrapperReleasesItsObjectOnTheAdaptersThreadWhereverItGoes) {
  enum class Where { testThread, hostHandler, adaptersItem };
  for (const Where where : {Where::testThread, Where::hostHandler, Where::adaptersItem}) {
    SCOPED_TRACE(static_cast<int>(where));
    auto adapter = host->makeAdapter();
    Gate released;
    std::optional<bool> onItsThread;
    auto file = wrapped(
        adapter, [](std::int32_t) { return true; },
        [&] {
          onItsThread = adapter->isCurrentThread();
          released.open();
        });
    ASSERT_EQ(callAsAWrapperDoes(*adapter, [&] { return file->checkNumberAndValue(1, 1); }), std::optional<bool>(true));
    switch (where) {
      case Where::testThread:
        file.reset();
        break;
      case Where::hostHandler:
        host->runHostHandler([&file] { file.reset(); });
        break;
      case Where::adaptersItem:
        ASSERT_TRUE(adapter->postFunction([&file] { file.reset(); }));
        break;
    }
    ASSERT_TRUE(released.wait()) << "the wrapped object was never released";
    EXPECT_EQ(onItsThread, std::optional<bool>(true)) << "released off the adapter's thread";
    BoundedThread shutdown([&adapter] { adapter->shutdown(); }, "shutdown()");
    EXPECT_TRUE(shutdown.finishWithin());
  }
}

TEST_P(DestructionTest, AdapterDestroyedBeforeItsLoopStillRunsWhatItQueued) {
  constexpr std::size_t kItems = 50;
  auto adapter = host->makeAdapter();
  auto witness = host->makeAdapter();  // on the same loop, kept: tells the loop's thread
  std::vector<std::size_t> order;
  std::atomic<std::size_t> offThread{0};
  Gate last;
  const bool oneThread = GetParam().hostHandlerIsAdaptersThread;
  for (std::size_t i = 0; i < kItems; ++i) {
    ASSERT_TRUE(adapter->postFunction([&, i, oneThread, w = witness.get()] {
      if (oneThread && !w->isCurrentThread()) ++offThread;
      order.push_back(i);
      if (i + 1 == kItems) last.open();
    }));
  }
  auto answer = adapter->callOnActiveObject([] { return 7; });
  adapter.reset();
  ASSERT_TRUE(last.wait()) << "the items queued by a destroyed adapter never ran";
  ASSERT_TRUE(waitUntil([&] { return answer.is_ready(); }));
  EXPECT_EQ(answer.get(), 7);
  ASSERT_EQ(order.size(), kItems);
  for (std::size_t i = 0; i < kItems; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(offThread.load(), 0u);
  BoundedThread shutdown([&witness] { witness->shutdown(); }, "shutdown()");
  EXPECT_TRUE(shutdown.finishWithin());
}

// The host shuts the adapter down and destroys its loop while a wrapper lives on (held by a client
// of the broker): the adapter refuses the release, so the wrapper releases its object on the
// destroying thread at once, without touching the loop that is gone.
TEST_P(DestructionTest, WrapperOutlivingItsAdaptersShutDownAndLoopReleasesWhereItGoes) {
  auto adapter = host->makeAdapter();
  bool released = false;
  std::optional<std::thread::id> releasedOn;
  auto file = wrapped(
      adapter, [](std::int32_t) { return true; },
      [&] {
        released = true;
        releasedOn = std::this_thread::get_id();
      });
  ASSERT_EQ(callAsAWrapperDoes(*adapter, [&] { return file->checkNumberAndValue(1, 1); }), std::optional<bool>(true));
  BoundedThread shutdown([&adapter] { adapter->shutdown(); }, "shutdown()");
  ASSERT_TRUE(shutdown.finishWithin());
  host->destroyLoop();
  file.reset();
  EXPECT_TRUE(released) << "the wrapped object was kept after its adapter refused the release";
  EXPECT_EQ(releasedOn, std::optional<std::thread::id>(std::this_thread::get_id()));
}

INSTANTIATE_TEST_SUITE_P(Hosts, DestructionTest, ::testing::ValuesIn(hostLoopCases()), hostLoopName);

#if QEL_TEST_HAVE_QT
// A host deletes the Qt context before shutting its adapter down, on the context's thread (from a
// queued call of its own), while another thread keeps posting and asking: the queued call is destroyed unrun (its
// waiter hears of it), every later post is refused, and nothing touches the deleted object (AddressSanitizer checks
// that).
TEST(QtContextDestroyedTest, ContextDeletedBeforeTheShutDownRefusesLaterPosts) {
  QThread thread;
  thread.start();
  auto* context = new QObject;
  context->moveToThread(&thread);
  auto adapter = std::make_shared<iface::ao::adapters::QtActiveObject>(context);
  Gate held, release;
  ASSERT_TRUE(adapter->postFunction([&] {
    held.open();
    EXPECT_TRUE(release.wait());
  }));
  ASSERT_TRUE(held.wait());
  // Queued behind the held item: the host's deletion of the context, then a call to the adapter.
  QObject host;
  host.moveToThread(&thread);
  queueOnQtObject(&host, [context] { delete context; });
  auto unrun = adapter->callOnActiveObject([] { return 1; });
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> refused{0};
  BoundedThread poster(
      [&] {
        while (!stop.load()) {
          (void)adapter->isCurrentThread();
          if (!adapter->postFunction([] {})) ++refused;
        }
      },
      "the posting thread");
  release.open();
  ASSERT_TRUE(waitUntil([&] { return unrun.is_ready(); })) << "the call queued for the deleted context hangs";
  EXPECT_THROW(unrun.get(), std::future_error);
  ASSERT_TRUE(waitUntil([&] { return refused.load() > 0; })) << "posts after the context's deletion were accepted";
  stop.store(true);
  ASSERT_TRUE(poster.finishWithin());
  EXPECT_FALSE(adapter->postFunction([] {}));
  EXPECT_THROW(adapter->postAction(nullptr), std::runtime_error);
  EXPECT_FALSE(adapter->isCurrentThread());
  thread.quit();
  thread.wait();
  BoundedThread shutdown([&adapter] { adapter->shutdown(); }, "shutdown()");
  EXPECT_TRUE(shutdown.finishWithin());
}
#endif

}  // namespace
}  // namespace qel::testing::adapters
