// The asio adapter in a C++20 host whose handlers are coroutines (asio::co_spawn): an adapter
// made from the coroutine's own executor (asio::this_coro::executor, an any_io_executor) on the
// io_context or on a strand over it, and a coroutine's synchronous calls into it, also after the
// coroutine was suspended and resumed. Built where the compiler and asio have coroutines.
#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "adapters/asio/AsioActiveObject.h"
#include "tests/adapters/HostLoops.h"
#include "tests/support/Bounded.h"

namespace qel::testing::adapters {
namespace {

using iface::ao::adapters::AsioRunBy;
using iface::ao::adapters::makeAsioActiveObject;

// What a coroutine saw of an adapter it made from its own executor.
struct Seen {
  bool isCurrentBefore = false;
  std::optional<int> callBefore;
  bool isCurrentAfter = false;  // once resumed after a suspension
  std::optional<int> callAfter;
};

// Spawns on `spawnOn` a coroutine that makes an adapter (of `runBy`) from its own executor, asks
// it and calls it synchronously, is suspended (a post to its executor resumes it) and does so
// again; another thread's call into the adapter runs on a thread that runs the io_context.
void expectCoroutineCallsStraightThrough(const asio::any_io_executor& spawnOn, AsioRunBy runBy) {
  std::shared_ptr<IActiveObject> adapter;
  Seen seen;
  Gate done;
  asio::co_spawn(
      spawnOn,
      [&]() -> asio::awaitable<void> {
        const asio::any_io_executor own = co_await asio::this_coro::executor;
        adapter = makeAsioActiveObject(own, runBy);
        seen.isCurrentBefore = adapter->isCurrentThread();
        seen.callBefore = callAsAWrapperDoes(*adapter, [] { return 1; });
        co_await asio::post(own, asio::use_awaitable);
        seen.isCurrentAfter = adapter->isCurrentThread();
        seen.callAfter = callAsAWrapperDoes(*adapter, [] { return 2; });
        done.open();
      },
      asio::detached);
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(seen.isCurrentBefore);
  EXPECT_EQ(seen.callBefore, std::optional<int>(1)) << "the coroutine's synchronous call hung";
  EXPECT_TRUE(seen.isCurrentAfter) << "once resumed";
  EXPECT_EQ(seen.callAfter, std::optional<int>(2)) << "the resumed coroutine's synchronous call hung";
  EXPECT_FALSE(adapter->isCurrentThread());
  auto fromHere = adapter->callOnActiveObject([] { return 3; });
  ASSERT_TRUE(waitUntil([&] { return fromHere.is_ready(); }));
  EXPECT_EQ(fromHere.get(), 3);
  BoundedThread shutdown([&adapter] { adapter->shutdown(); }, "shutdown()");
  EXPECT_TRUE(shutdown.finishWithin());
}

TEST(AsioCoroutineTest, CoroutineOnOneThreadCallsAnAdapterOfItsOwnExecutorStraightThrough) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::thread thread([&context] { context.run(); });
  {
    SCOPED_TRACE("on the io_context");
    expectCoroutineCallsStraightThrough(context.get_executor(), AsioRunBy::oneThread);
  }
  {
    SCOPED_TRACE("on a strand");
    expectCoroutineCallsStraightThrough(asio::make_strand(context), AsioRunBy::oneThread);
  }
  guard.reset();
  thread.join();
}

// Over an io_context two threads run, a coroutine on a strand, with a pool adapter on its own
// executor (the strand): the coroutine runs on the strand, and its calls go straight through.
TEST(AsioCoroutineTest, CoroutineOnAStrandOverAPoolCallsAPoolAdapterOnItsStrandStraightThrough) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&context] { context.run(); });
  expectCoroutineCallsStraightThrough(asio::make_strand(context), AsioRunBy::threadPool);
  guard.reset();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace qel::testing::adapters
