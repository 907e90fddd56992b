// The asio adapter in the ways of running asio that a host may choose beyond a plain run(): the
// io_context's executor with other properties required or preferred (inside an any_io_executor,
// as a host's sockets and coroutines hand it out), a handler or an item that drives the loop
// itself while it waits (run_one(), poll(), poll_one(), run_one_for() nested in it), a
// thread_pool run by a thread that attached itself, a host's run_one() loop calling between two
// calls, an io_context run by two threads in turn, one
// destroyed with items queued after a shut-down on its thread, and calls both ways between an
// adapter and a ReferenceActiveObject.
#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/require.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "adapters/asio/AsioActiveObject.h"
#include "tests/adapters/HostLoops.h"
#include "tests/adapters/WrappedFile.h"
#include "tests/support/Bounded.h"
#include "tests/support/Refusal.h"
#include "tests/support/Worker.h"

namespace qel::testing::adapters {
namespace {

using iface::ao::adapters::AsioRunBy;
using iface::ao::adapters::makeAsioActiveObject;
using iface::filemanageri::IFile;
using Post = std::function<void(std::function<void()>)>;

// An io_context that one thread of its own runs in run(), until destroyed.
class RunningContext {
 public:
  RunningContext() : thread_([this] { context.run(); }) {}
  ~RunningContext() {
    guard_.reset();
    thread_.join();
  }
  RunningContext(const RunningContext&) = delete;
  RunningContext& operator=(const RunningContext&) = delete;

  Post onLoop() {
    return [this](std::function<void()> handler) { asio::post(context, std::move(handler)); };
  }
  std::thread::id id() const { return thread_.get_id(); }

  asio::io_context context;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_{asio::make_work_guard(context)};
  std::thread thread_;
};

// An any_io_executor holding one of the io_context's executors with other properties than the
// plain one (as a host's I/O objects and coroutines hand them out), or a strand over one.
struct ErasedExecutorCase {
  const char* name;
  std::function<asio::any_io_executor(asio::io_context&)> make;
  bool isStrand;
};
std::vector<ErasedExecutorCase> erasedExecutorCases() {
  using asio::execution::blocking;
  using asio::execution::outstanding_work;
  using asio::execution::relationship;
  return {
      {"never blocking",
       [](asio::io_context& c) { return asio::any_io_executor(asio::require(c.get_executor(), blocking.never)); },
       false},
      {"a continuation",
       [](asio::io_context& c) {
         return asio::any_io_executor(asio::prefer(c.get_executor(), relationship.continuation));
       },
       false},
      {"tracking work, never blocking",
       [](asio::io_context& c) {
         return asio::any_io_executor(asio::require(c.get_executor(), outstanding_work.tracked, blocking.never));
       },
       false},
      {"a strand over the executor tracking work",
       [](asio::io_context& c) {
         return asio::any_io_executor(asio::make_strand(asio::require(c.get_executor(), outstanding_work.tracked)));
       },
       true},
      {"a strand over the executor never blocking",
       [](asio::io_context& c) {
         return asio::any_io_executor(asio::make_strand(asio::require(c.get_executor(), blocking.never)));
       },
       true},
  };
}

// Told that one thread runs the io_context, an adapter on any executor of it counts that thread
// throughout its run: asked in a host's handler it is true, and its synchronous call returns.
TEST(AsioErasedExecutorTest, OneThreadAdapterOnAnExecutorWithOtherPropertiesCountsTheWholeRun) {
  RunningContext loop;
  for (const ErasedExecutorCase& executorCase : erasedExecutorCases()) {
    SCOPED_TRACE(executorCase.name);
    std::shared_ptr<IActiveObject> adapter;
    try {
      adapter = makeAsioActiveObject(executorCase.make(loop.context), AsioRunBy::oneThread);
    } catch (const std::invalid_argument& e) {
      ADD_FAILURE() << "refused an executor of an io_context: " << e.what();
      continue;
    }
    EXPECT_FALSE(adapter->isCurrentThread()) << "the test's own thread";
    bool inHandler = false;
    std::optional<int> fromHandler;
    ASSERT_TRUE(ranThrough(loop.onLoop(), [&] {
      inHandler = adapter->isCurrentThread();
      fromHandler = callAsAWrapperDoes(*adapter, [] { return 1; });
    }));
    EXPECT_TRUE(inHandler) << "a host's handler on the io_context's one thread";
    EXPECT_EQ(fromHandler, std::optional<int>(1)) << "the host's synchronous call on the loop's thread hung";
    shutDown(*adapter);
  }
}

// Over an io_context two threads run, a pool adapter on a strand of any kind, held in an
// any_io_executor: a host's handler on that strand calls straight through, since posting would
// wait behind the very handler that waits.
TEST(AsioErasedExecutorTest, PoolAdapterOnAStrandOfAnyKindCountsTheStrandsHandlers) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::thread threads[] = {std::thread([&context] { context.run(); }), std::thread([&context] { context.run(); })};
  for (const ErasedExecutorCase& executorCase : erasedExecutorCases()) {
    if (!executorCase.isStrand) continue;
    SCOPED_TRACE(executorCase.name);
    const asio::any_io_executor strand = executorCase.make(context);
    auto adapter = makeAsioActiveObject(strand, AsioRunBy::threadPool);
    bool onIt = false;
    std::optional<int> fromStrand;
    ASSERT_TRUE(ranThrough([&strand](std::function<void()> handler) { asio::post(strand, std::move(handler)); },
                           [&] {
                             onIt = adapter->isCurrentThread();
                             fromStrand = callAsAWrapperDoes(*adapter, [] { return 1; });
                           }));
    EXPECT_TRUE(onIt) << "a host's handler on the adapter's strand";
    EXPECT_EQ(fromStrand, std::optional<int>(1)) << "the synchronous call from the strand hung";
    shutDown(*adapter);
  }
  guard.reset();
  for (std::thread& thread : threads) thread.join();
}

// The ways a handler on the loop's thread drives the io_context itself while it waits, as a host
// waiting for a future does: one step of its own loop.
struct NestedRunCase {
  const char* name;
  std::function<void(asio::io_context&)> step;
};
std::vector<NestedRunCase> nestedRunCases() {
  return {
      {"run_one", [](asio::io_context& c) { c.run_one(); }},
      {"poll", [](asio::io_context& c) { c.poll(); }},
      {"poll_one", [](asio::io_context& c) { c.poll_one(); }},
      {"run_one_for", [](asio::io_context& c) { c.run_one_for(std::chrono::milliseconds(5)); }},
  };
}

// Drives `context` with `step` until `done` or the bound ran out; false then.
bool driveUntil(asio::io_context& context, const std::function<void(asio::io_context&)>& step,
                const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound / 4;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A step that waits for a handler must not wait past the bound: keep one coming.
    asio::post(context, [] {});
    step(context);
  }
  return true;
}

// A host's handler posts an item to the adapter and drives the io_context until it ran (the item
// runs inside, on the loop's thread); an item of the adapter does the same for a later item of its
// own, as a host's modal wait inside a call would: the later item runs inside it too.
TEST(AsioNestedRunTest, HandlerOrItemDrivingTheLoopRunsTheAdaptersLaterItemsInside) {
  for (const NestedRunCase& nested : nestedRunCases()) {
    SCOPED_TRACE(nested.name);
    RunningContext loop;
    auto adapter = makeAsioActiveObject(loop.context.get_executor(), AsioRunBy::oneThread);
    bool fromHandler = false;
    std::atomic<std::thread::id> ranOn{};
    ASSERT_TRUE(ranThrough(loop.onLoop(), [&] {
      auto ran = std::make_shared<std::atomic<bool>>(false);
      EXPECT_TRUE(adapter->postFunction([ran, &ranOn] {
        ranOn.store(std::this_thread::get_id());
        ran->store(true);
      }));
      fromHandler = driveUntil(loop.context, nested.step, [ran] { return ran->load(); });
    }));
    EXPECT_TRUE(fromHandler) << "the item never ran inside the host's handler";
    EXPECT_EQ(ranOn.load(), loop.id());

    auto inItem = adapter->callOnActiveObject([&] {
      auto ran = std::make_shared<std::atomic<bool>>(false);
      EXPECT_TRUE(adapter->postFunction([ran] { ran->store(true); }));
      return driveUntil(loop.context, nested.step, [ran] { return ran->load(); });
    });
    ASSERT_TRUE(waitUntil([&] { return inItem.is_ready(); }));
    EXPECT_TRUE(inItem.get()) << "the adapter's later item never ran inside its item";
    shutDown(*adapter);
  }
}

// A thread_pool of no threads of its own, run by a host thread that attached itself: that thread
// is the adapter's, and another thread's synchronous call runs there.
TEST(AsioThreadPoolAttachTest, PoolRunByTheThreadThatAttachedIsTheAdaptersOneThread) {
  asio::thread_pool pool(0);
  auto adapter = makeAsioActiveObject(pool.get_executor(), AsioRunBy::oneThread);
  std::thread::id attached;
  Gate attaching;
  BoundedThread host(
      [&] {
        attached = std::this_thread::get_id();
        attaching.open();
        pool.attach();
      },
      "the attached thread");
  ASSERT_TRUE(attaching.wait());
  bool inHandler = false;
  std::optional<int> fromHandler;
  ASSERT_TRUE(ranThrough([&pool](std::function<void()> handler) { asio::post(pool, std::move(handler)); },
                         [&] {
                           inHandler = adapter->isCurrentThread();
                           fromHandler = callAsAWrapperDoes(*adapter, [] { return 1; });
                         }));
  EXPECT_TRUE(inHandler);
  EXPECT_EQ(fromHandler, std::optional<int>(1));
  EXPECT_FALSE(adapter->isCurrentThread());
  auto where = adapter->callOnActiveObject([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(waitUntil([&] { return where.is_ready(); }));
  EXPECT_EQ(where.get(), attached);
  shutDown(*adapter);
  pool.stop();
  ASSERT_TRUE(host.finishWithin());
  pool.join();
}

// What a synchronous call through a wrapper on the adapter ended in, and where it ran.
struct Outcome {
  std::string result;  // "ran", "refused", or another error's text
  std::thread::id ranOn;
};
Outcome callThrough(IFile& file, std::atomic<std::thread::id>& ranOn) {
  Outcome outcome;
  ranOn.store(std::thread::id());
  try {
    file.checkNumberAndValue(1, 1);
    outcome.result = "ran";
    outcome.ranOn = ranOn.load();
  } catch (const std::system_error& e) {
    outcome.result = isRefusedCycle(e) ? "refused" : e.what();
  }
  return outcome;
}

// One io_context run by two threads in turn: T1 runs it, stops; T2 runs it, stops; T1 runs it
// again, and T2 once more. After each change, before any item of the adapter ran on the new
// runner: the thread the io_context left calls the adapter through a wrapper, and that call is
// refused (asio tells nothing of a thread that begins to run an io_context; see the adapter's
// class comment) or runs on the runner; a handler on the runner calls it (straight through); and
// from then on the thread left calls it, and the call runs on the runner. Never a hang, nor a call
// run on the thread left.
TEST(AsioTakingTurnsTest, IoContextRunByTwoThreadsInTurnServesBothWays) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  auto adapter = makeAsioActiveObject(context.get_executor(), AsioRunBy::oneThread);
  std::atomic<std::thread::id> ranOn{};
  auto file = wrapped(adapter, [&ranOn](std::int32_t) {
    ranOn.store(std::this_thread::get_id());
    return true;
  });
  Worker t1, t2;
  Worker* turns[] = {&t1, &t2, &t1, &t2};
  Worker* left = nullptr;
  for (Worker* runner : turns) {
    SCOPED_TRACE(runner == &t1 ? "T1 runs" : "T2 runs");
    Gate inRun;
    std::shared_ptr<Gate> running = runner->start([&] {
      context.restart();
      asio::post(context, [&inRun] { inRun.open(); });
      context.run();
    });
    ASSERT_TRUE(inRun.wait());
    Outcome before;
    if (left != nullptr) {
      ASSERT_TRUE(left->start([&] { before = callThrough(*file, ranOn); })->wait());
      if (before.result != "refused") {
        EXPECT_EQ(before.result, "ran") << "the thread the io_context left, before the runner asked";
        EXPECT_EQ(before.ranOn, runner->id());
      }
    }
    Outcome fromHandler;
    ASSERT_TRUE(ranThrough([&context](std::function<void()> handler) { asio::post(context, std::move(handler)); },
                           [&] { fromHandler = callThrough(*file, ranOn); }));
    EXPECT_EQ(fromHandler.result, "ran") << "the running thread's handler";
    EXPECT_EQ(fromHandler.ranOn, runner->id());
    if (left != nullptr) {
      Outcome after;
      ASSERT_TRUE(left->start([&] { after = callThrough(*file, ranOn); })->wait());
      EXPECT_EQ(after.result, "ran") << "the thread the io_context left, once the runner asked";
      EXPECT_EQ(after.ranOn, runner->id());
    }
    context.stop();
    ASSERT_TRUE(running->wait());
    left = runner;
  }
  context.restart();
  BoundedThread last([&] { context.run(); }, "the last run");
  file.reset();
  shutDown(*adapter);
  guard.reset();
  ASSERT_TRUE(last.finishWithin());
}

// A host's own loop of run_one() on thread L, with an adapter told that one thread runs the
// io_context: between two run_one() calls L is not inside the io_context, and its synchronous call
// into the adapter would wait for L itself. Once the adapter has seen that L runs the io_context
// (an item of it ran there, or it was asked there inside run_one()), that call is refused as a
// cycle at once, never left to hang. (Were it to hang, the test's thread runs the io_context to
// let L go.)
TEST(AsioRunOneLoopTest, CallBetweenTwoRunOneCallsIsRefusedOnceTheAdapterSawTheLoopsThread) {
  for (const bool byAnItem : {true, false}) {
    SCOPED_TRACE(byAnItem ? "after an item ran there" : "after it was asked there");
    asio::io_context context;
    auto guard = asio::make_work_guard(context);
    auto adapter = makeAsioActiveObject(context.get_executor(), AsioRunBy::oneThread);
    std::atomic<std::thread::id> ranOn{};
    auto file = wrapped(adapter, [&ranOn](std::int32_t) {
      ranOn.store(std::this_thread::get_id());
      return true;
    });
    Worker loopThread;
    Outcome between;
    auto done = loopThread.start([&] {
      auto seen = std::make_shared<std::atomic<bool>>(false);
      if (byAnItem) {
        EXPECT_TRUE(adapter->postFunction([seen] { seen->store(true); }));
      } else {
        asio::post(context, [&adapter, seen] { seen->store(adapter->isCurrentThread()); });
      }
      while (!seen->load()) context.run_one();
      between = callThrough(*file, ranOn);  // between two run_one() calls of the host's loop
    });
    const bool finished = done->wait(kWaitBound / 4);
    EXPECT_TRUE(finished) << "the call between two run_one() calls hung";
    if (!finished) {
      BoundedThread rescue([&] { context.run_one(); }, "the rescue");
      EXPECT_TRUE(rescue.finishWithin());
      EXPECT_TRUE(done->wait());
    }
    EXPECT_EQ(between.result, "refused");
    file.reset();
    guard.reset();
    BoundedThread drain([&] { context.run(); }, "the last run");
    shutDown(*adapter);
    EXPECT_TRUE(drain.finishWithin());
  }
}

// Where something was destroyed: records the destroying thread.
struct Witness {
  explicit Witness(std::atomic<std::thread::id>& where) : where_(where) {}
  Witness(const Witness&) = delete;
  Witness& operator=(const Witness&) = delete;
  ~Witness() { where_.store(std::this_thread::get_id()); }
  std::atomic<std::thread::id>& where_;
};

// An item shuts its adapter down (on the loop's thread it does not wait) after posting an action
// and a function, then stops the io_context, which the host destroys with both still queued: the
// action's waiter hears of it (broken_promise), the function goes on the destroying thread (where
// the class comment says queued items go then), the adapter has let go of the io_context
// (isCurrentThread() false, no post accepted) and is destroyed later without touching it.
TEST(AsioDestructionTest, IoContextDestroyedWithItemsQueuedAfterAShutDownOnItsThread) {
  for (const AsioRunBy runBy : {AsioRunBy::oneThread, AsioRunBy::threadPool}) {
    SCOPED_TRACE(runBy == AsioRunBy::oneThread ? "oneThread" : "threadPool");
    auto context = std::make_unique<asio::io_context>();
    auto adapter = makeAsioActiveObject(context->get_executor(), runBy);
    std::atomic<std::thread::id> functionWentOn{};
    std::optional<proglibs::threading::future<int>> queuedCall;
    auto shutDownHere = adapter->callOnActiveObject([&] {
      queuedCall.emplace(adapter->callOnActiveObject([] { return 1; }));
      auto witness = std::make_shared<Witness>(functionWentOn);
      EXPECT_TRUE(adapter->postFunction([witness] { ADD_FAILURE() << "ran after the io_context stopped"; }));
      adapter->shutdown();
      context->stop();
      return true;
    });
    BoundedThread loop([&] { context->run(); }, "the io_context's thread");
    ASSERT_TRUE(loop.finishWithin());
    ASSERT_TRUE(shutDownHere.is_ready());
    EXPECT_TRUE(shutDownHere.get());
    ASSERT_TRUE(queuedCall.has_value());
    EXPECT_EQ(adapter->queuedItems(), 2u);
    context.reset();
    EXPECT_EQ(functionWentOn.load(), std::this_thread::get_id()) << "the queued function went elsewhere";
    ASSERT_TRUE(queuedCall->is_ready()) << "the queued call's waiter was not told";
    std::exception_ptr error;
    try {
      queuedCall->get();
    } catch (...) {
      error = std::current_exception();
    }
    EXPECT_EQ(futureErrorCode(error), std::optional<std::future_errc>(std::future_errc::broken_promise));
    EXPECT_FALSE(adapter->isCurrentThread());
    EXPECT_FALSE(adapter->postFunction([] {}));
    adapter.reset();
  }
}

// The asio host loops of every style.
std::vector<HostLoopCase> asioLoops() {
  std::vector<HostLoopCase> cases;
  for (HostLoopCase& loopCase : hostLoopCases()) {
    if (loopCase.name.rfind("Asio", 0) == 0) cases.push_back(std::move(loopCase));
  }
  return cases;
}

class AsioAndReferenceTest : public ::testing::TestWithParam<HostLoopCase> {};

// An adapter and a ReferenceActiveObject call each other synchronously at different times (from
// an item of the other, and the reference from a host's handler on the loop's thread): every call
// returns. Then a cycle: the reference's item waits for the adapter, whose item calls the
// reference; that call is refused, and both serve on.
TEST_P(AsioAndReferenceTest, CallsBothWaysAreServedAndTheirCycleRefused) {
  auto host = GetParam().make();
  auto adapter = host->makeAdapter();
  auto reference = iface::ao::ReferenceActiveObject::create("reference");
  std::shared_ptr<IFile> onReference;
  std::shared_ptr<IFile> onAdapter;
  std::atomic<bool> cycleRefused{false};
  // A call into either with a number > 0 calls the other with one less.
  const auto body = [&](std::shared_ptr<IFile>* other) {
    return [&, other](std::int32_t number) {
      if (number <= 0) return true;
      try {
        return (*other)->checkNumberAndValue(number - 1, 0);
      } catch (const std::system_error& e) {
        if (isRefusedCycle(e)) cycleRefused.store(true);
        return false;
      }
    };
  };
  onReference = wrapped(reference, body(&onAdapter));
  onAdapter = wrapped(adapter, body(&onReference));
  {
    SCOPED_TRACE("at different times");
    BoundedThread calls(
        [&] {
          EXPECT_TRUE(onReference->checkNumberAndValue(1, 0)) << "the reference's item calls the adapter";
          EXPECT_TRUE(onAdapter->checkNumberAndValue(1, 0)) << "the adapter's item calls the reference";
        },
        "the test's calls");
    ASSERT_TRUE(calls.finishWithin());
    Gate done;
    host->runHostHandler([&] {
      EXPECT_TRUE(onReference->checkNumberAndValue(0, 0)) << "a host's handler calls the reference";
      done.open();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(cycleRefused.load());
  }
  {
    SCOPED_TRACE("in a cycle");
    BoundedThread cycle([&] { EXPECT_FALSE(onReference->checkNumberAndValue(2, 0)); }, "the cycle");
    ASSERT_TRUE(cycle.finishWithin());
    EXPECT_TRUE(cycleRefused.load()) << "the cycle's closing call was not refused";
    BoundedThread after([&] { EXPECT_TRUE(onAdapter->checkNumberAndValue(1, 0)); }, "a call after the cycle");
    ASSERT_TRUE(after.finishWithin());
  }
  onAdapter.reset();
  onReference.reset();
  shutDown(*adapter);
  host->destroyLoop();
  reference->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Hosts, AsioAndReferenceTest, ::testing::ValuesIn(asioLoops()), hostLoopName);

}  // namespace
}  // namespace qel::testing::adapters
