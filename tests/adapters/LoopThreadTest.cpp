// Which thread each adapter counts as its own, for every way a host runs each loop: the host's
// own handler on the loop's thread, and an item of one adapter calling another adapter on the
// same loop, make synchronous calls that return instead of waiting for the thread they block.
// Over an asio thread pool those calls post and block only the calling thread, and still return.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "tests/adapters/HostLoops.h"
#include "tests/support/Bounded.h"

namespace qel::testing::adapters {
namespace {

class LoopThreadTest : public ::testing::TestWithParam<HostLoopCase> {
 protected:
  void SetUp() override {
    host = GetParam().make();
    first = host->makeAdapter();
    second = host->makeAdapter();
  }
  void TearDown() override {
    for (IActiveObject* adapter : {first.get(), second.get()}) {
      BoundedThread shutdown([adapter] { adapter->shutdown(); }, "shutdown()");
      EXPECT_TRUE(shutdown.finishWithin());
    }
    host->destroyLoop();
  }

  // Runs `body` as the host's own handler on the loop's thread; false when it did not end in time.
  bool onLoopThread(const std::function<void()>& body) {
    Gate done;
    host->runHostHandler([&] {
      body();
      done.open();
    });
    return done.wait();
  }

  std::unique_ptr<HostLoop> host;
  std::shared_ptr<IActiveObject> first;
  std::shared_ptr<IActiveObject> second;
};

TEST_P(LoopThreadTest, HostHandlerOnTheLoopThreadCallsEveryAdapterWithoutHanging) {
  const bool expected = GetParam().hostHandlerIsAdaptersThread;
  bool firstIsCurrent = !expected;
  bool secondIsCurrent = !expected;
  std::optional<int> fromFirst;
  std::optional<int> fromSecond;
  ASSERT_TRUE(onLoopThread([&] {
    firstIsCurrent = first->isCurrentThread();
    secondIsCurrent = second->isCurrentThread();
    fromFirst = callAsAWrapperDoes(*first, [] { return 1; });
    fromSecond = callAsAWrapperDoes(*second, [] { return 2; });
  }));
  EXPECT_EQ(firstIsCurrent, expected);
  EXPECT_EQ(secondIsCurrent, expected);
  EXPECT_EQ(fromFirst, std::optional<int>(1)) << "the host's synchronous call on the loop thread hung";
  EXPECT_EQ(fromSecond, std::optional<int>(2)) << "the host's synchronous call on the loop thread hung";
  EXPECT_FALSE(first->isCurrentThread()) << "the test's own thread counts as the loop's";
}

TEST_P(LoopThreadTest, ItemOfOneAdapterCallsAnotherOnTheSameLoopWithoutHanging) {
  auto result = first->callOnActiveObject([this] {
    const bool itsOwn = first->isCurrentThread();
    const bool others = second->isCurrentThread();
    return std::make_pair(itsOwn && others == GetParam().hostHandlerIsAdaptersThread,
                          callAsAWrapperDoes(*second, [] { return 3; }));
  });
  ASSERT_TRUE(waitUntil([&] { return result.is_ready(); })) << "the item never ended";
  auto [threadsAsExpected, fromSecond] = result.get();
  EXPECT_TRUE(threadsAsExpected);
  EXPECT_EQ(fromSecond, std::optional<int>(3)) << "the item's synchronous call to the other adapter hung";
}

INSTANTIATE_TEST_SUITE_P(Hosts, LoopThreadTest, ::testing::ValuesIn(hostLoopCases()), hostLoopName);

}  // namespace
}  // namespace qel::testing::adapters
