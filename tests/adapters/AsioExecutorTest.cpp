// The asio adapter on each executor asio gives for one execution context: an io_context's or a
// thread_pool's own, with its work tracked or not, a strand over either, the io_context's own
// strand, and each of them in an any_io_executor. Told that one thread runs the context, the
// adapter counts that thread as its own throughout its run (a host's handler outside any strand
// too), and it refuses an executor that cannot tell; over a pool, an adapter on a strand counts the strand's own
// handlers (a host's, another adapter's items) as its own, and no other pool thread.
#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/io_context_strand.hpp>
#include <asio/post.hpp>
#include <asio/require.hpp>
#include <asio/strand.hpp>
#include <asio/system_executor.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "adapters/asio/AsioActiveObject.h"
#include "tests/adapters/HostLoops.h"
#include "tests/support/Bounded.h"

namespace qel::testing::adapters {
namespace {

using iface::ao::adapters::AsioRunBy;
using iface::ao::adapters::makeAsioActiveObject;
using Post = std::function<void(std::function<void()>)>;

// An adapter told that one thread runs `executor`'s context, which `onLoop` posts to (outside
// any strand): that thread is its own in a host's handler and in its items, and no other is.
template <class Executor>
void expectOneThreadCountsTheWholeRun(const char* what, const Executor& executor, const Post& onLoop) {
  SCOPED_TRACE(what);
  std::shared_ptr<IActiveObject> adapter;
  try {
    adapter = makeAsioActiveObject(executor, AsioRunBy::oneThread);
  } catch (const std::invalid_argument& e) {
    ADD_FAILURE() << "refused an executor that can tell its thread: " << e.what();
    return;
  }
  EXPECT_FALSE(adapter->isCurrentThread()) << "the test's own thread";
  bool inHandler = false;
  std::optional<int> fromHandler;
  ASSERT_TRUE(ranThrough(onLoop, [&] {
    inHandler = adapter->isCurrentThread();
    fromHandler = callAsAWrapperDoes(*adapter, [] { return 1; });
  }));
  EXPECT_TRUE(inHandler) << "a host's handler on the loop's one thread";
  EXPECT_EQ(fromHandler, std::optional<int>(1)) << "the host's synchronous call on the loop's thread hung";
  auto inItem = adapter->callOnActiveObject([&adapter] { return adapter->isCurrentThread(); });
  ASSERT_TRUE(waitUntil([&] { return inItem.is_ready(); }));
  EXPECT_TRUE(inItem.get());
  shutDown(*adapter);
}

TEST(AsioExecutorTest, OneThreadAdapterOnEveryExecutorOfItsContextCountsTheWholeRun) {
  {
    asio::io_context context;
    auto guard = asio::make_work_guard(context);
    std::thread thread([&context] { context.run(); });
    const Post onLoop = [&context](std::function<void()> handler) { asio::post(context, std::move(handler)); };
    const auto executor = context.get_executor();
    expectOneThreadCountsTheWholeRun("io_context's executor", executor, onLoop);
    expectOneThreadCountsTheWholeRun("io_context's executor in an any_io_executor", asio::any_io_executor(executor),
                                     onLoop);
    expectOneThreadCountsTheWholeRun(
        "io_context's executor tracking work, in an any_io_executor",
        asio::any_io_executor(asio::require(executor, asio::execution::outstanding_work.tracked)), onLoop);
    expectOneThreadCountsTheWholeRun("strand over the io_context", asio::make_strand(context), onLoop);
    expectOneThreadCountsTheWholeRun("strand over the io_context in an any_io_executor",
                                     asio::any_io_executor(asio::make_strand(context)), onLoop);
    expectOneThreadCountsTheWholeRun("strand over an any_io_executor",
                                     asio::make_strand(asio::any_io_executor(executor)), onLoop);
    expectOneThreadCountsTheWholeRun("io_context::strand", asio::io_context::strand(context), onLoop);
    guard.reset();
    thread.join();
  }
  {
    asio::thread_pool pool(1);
    const Post onLoop = [&pool](std::function<void()> handler) { asio::post(pool, std::move(handler)); };
    expectOneThreadCountsTheWholeRun("thread_pool's executor", pool.get_executor(), onLoop);
    expectOneThreadCountsTheWholeRun("thread_pool's executor in an any_io_executor",
                                     asio::any_io_executor(pool.get_executor()), onLoop);
    expectOneThreadCountsTheWholeRun("strand over the thread_pool in an any_io_executor",
                                     asio::any_io_executor(asio::make_strand(pool)), onLoop);
    pool.join();
  }
}

// An any_io_executor holding an executor whose thread nobody can tell (the system executor's
// threads): AsioRunBy::oneThread refuses it rather than ask it as if it were an io_context's.
TEST(AsioExecutorTest, OneThreadRefusesAnExecutorThatCannotTellItsThread) {
  EXPECT_THROW(makeAsioActiveObject(asio::any_io_executor(asio::system_executor()), AsioRunBy::oneThread),
               std::invalid_argument);
  auto pooled = makeAsioActiveObject(asio::any_io_executor(asio::system_executor()));
  EXPECT_FALSE(pooled->isCurrentThread());
  auto ran = pooled->callOnActiveObject([&pooled] { return pooled->isCurrentThread(); });
  ASSERT_TRUE(waitUntil([&] { return ran.is_ready(); }));
  EXPECT_TRUE(ran.get()) << "an item of the adapter over the system executor";
  shutDown(*pooled);
}

// Over an io_context that two threads run, an adapter on a strand (of the default AsioRunBy): a
// host's handler on the strand, and an item of another adapter on it, call straight through (the
// strand runs nothing else meanwhile); a handler outside the strand is not the adapter's, and its
// synchronous call is run by the strand on whichever thread takes it.
template <class Executor>
void expectTheStrandsHandlersCount(const char* what, const Executor& executor,
                                   const asio::strand<asio::io_context::executor_type>& strand,
                                   asio::io_context& context) {
  SCOPED_TRACE(what);
  auto adapter = makeAsioActiveObject(executor, AsioRunBy::threadPool);
  auto other = makeAsioActiveObject(executor, AsioRunBy::threadPool);
  const Post onStrand = [&strand](std::function<void()> handler) { asio::post(strand, std::move(handler)); };
  const Post offStrand = [&context](std::function<void()> handler) { asio::post(context, std::move(handler)); };
  bool onIt = false;
  std::optional<int> fromStrand;
  ASSERT_TRUE(ranThrough(onStrand, [&] {
    onIt = adapter->isCurrentThread();
    fromStrand = callAsAWrapperDoes(*adapter, [] { return 1; });
  }));
  EXPECT_TRUE(onIt) << "a host's handler on the adapter's strand";
  EXPECT_EQ(fromStrand, std::optional<int>(1)) << "the synchronous call from the strand hung";
  auto fromOther = other->callOnActiveObject(
      [&] { return std::make_pair(adapter->isCurrentThread(), callAsAWrapperDoes(*adapter, [] { return 2; })); });
  ASSERT_TRUE(waitUntil([&] { return fromOther.is_ready(); }));
  EXPECT_EQ(fromOther.get(), std::make_pair(true, std::optional<int>(2))) << "another adapter's item on the strand";
  bool offIt = true;
  std::optional<int> fromOff;
  ASSERT_TRUE(ranThrough(offStrand, [&] {
    offIt = adapter->isCurrentThread();
    fromOff = callAsAWrapperDoes(*adapter, [] { return 3; });
  }));
  EXPECT_FALSE(offIt) << "a pool thread outside the strand";
  EXPECT_EQ(fromOff, std::optional<int>(3));
  shutDown(*adapter);
  shutDown(*other);
}

TEST(AsioExecutorTest, PoolAdapterOnAStrandCountsTheStrandsOwnHandlers) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::thread threads[] = {std::thread([&context] { context.run(); }), std::thread([&context] { context.run(); })};
  const auto strand = asio::make_strand(context);
  expectTheStrandsHandlersCount("the strand", strand, strand, context);
  expectTheStrandsHandlersCount("the strand in an any_io_executor", asio::any_io_executor(strand), strand, context);
  guard.reset();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace qel::testing::adapters
