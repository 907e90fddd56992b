// Which thread the asio adapter takes for its own however a host runs its io_context: a host's own
// run_one() loop calling between two calls before the adapter ran anything, an io_context handed
// from one thread to another (stopped there, run out of work, or merely left) and back, an
// io_context whose concurrency hint says one thread runs it under the default AsioRunBy, two
// io_contexts run on one thread (one nested in a handler of the other), an io_context run out of
// work and restarted by its own thread, and a thread_pool joined with items queued.
#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// What a synchronous call through a wrapper ended in ("ran", "refused", or another error's text),
// and the thread the wrapped file ran on.
struct Outcome {
  std::string result;
  std::thread::id ranOn;
};
// A wrapped file on `adapter` that records where it runs, and a call through it.
struct RecordingFile {
  explicit RecordingFile(const std::shared_ptr<IActiveObject>& adapter)
      : file(wrapped(adapter, [this](std::int32_t) {
          ranOn.store(std::this_thread::get_id());
          return true;
        })) {}
  Outcome call() {
    Outcome outcome;
    ranOn.store(std::thread::id());
    try {
      file->checkNumberAndValue(1, 1);
      outcome.result = "ran";
      outcome.ranOn = ranOn.load();
    } catch (const std::system_error& e) {
      outcome.result = isRefusedCycle(e) ? "refused" : e.what();
    }
    return outcome;
  }
  std::atomic<std::thread::id> ranOn{};
  std::shared_ptr<IFile> file;
};

// A host's own loop of run_one() on thread L, with an adapter told that one thread runs the
// io_context, which has run only the host's handlers since the adapter was made: neither an item
// of the adapter ran, nor was it asked inside run_one(). L's synchronous call between two run_one()
// calls waits for L itself, a cycle: refused at once, however the adapter was made (on L inside a
// handler, elsewhere while the loop runs, before the loop first ran). Were it to hang, the test's
// thread runs the io_context to let L go.
TEST(AsioRunOneLoopTest, CallBetweenTwoRunOneCallsBeforeAnyItemIsRefused) {
  enum class Made { insideAHandler, whileTheLoopRuns, beforeTheLoopRan };
  const std::pair<Made, const char*> cases[] = {{Made::insideAHandler, "made inside a handler on the loop's thread"},
                                                {Made::whileTheLoopRuns, "made elsewhere while the loop runs"},
                                                {Made::beforeTheLoopRan, "made before the loop first ran"}};
  for (const auto& madeAndName : cases) {
    const Made made = madeAndName.first;  // a plain local: a lambda may not capture a structured binding
    SCOPED_TRACE(madeAndName.second);
    asio::io_context context;
    WorkGuard guard = asio::make_work_guard(context);
    std::shared_ptr<IActiveObject> adapter;
    const auto make = [&] { adapter = makeAsioActiveObject(context.get_executor(), AsioRunBy::oneThread); };
    if (made == Made::beforeTheLoopRan) make();
    Worker loopThread;
    std::atomic<bool> seen{false};
    std::optional<RecordingFile> file;
    Outcome between;
    Gate looping;
    auto done = loopThread.start([&] {
      if (made == Made::insideAHandler) {
        asio::post(context, [&] {
          make();
          seen.store(true);
        });
      }
      looping.open();
      while (!seen.load()) context.run_one();
      file.emplace(adapter);
      between = file->call();  // between two run_one() calls of the host's loop
    });
    ASSERT_TRUE(looping.wait());
    if (made == Made::whileTheLoopRuns) {
      make();
      asio::post(context, [&seen] { seen.store(true); });
    } else if (made == Made::beforeTheLoopRan) {
      asio::post(context, [&seen] { seen.store(true); });
    }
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

// How a thread gives up an io_context that another thread then runs.
enum class Leaving { stopped, ranOutOfWork, leftWithoutAStop };
struct LeavingCase {
  Leaving leaving;
  const char* name;
};
constexpr LeavingCase kLeavingCases[] = {{Leaving::stopped, "stopped there"},
                                         {Leaving::ranOutOfWork, "run out of work there"},
                                         {Leaving::leftWithoutAStop, "left by its run_one_for() loop, not stopped"}};

// One io_context, an adapter told one thread runs it, run by A, then B, then A again, each
// giving it up as the case says (then restart()ed by the next). Each turn an item of the adapter
// runs on the runner, so the wait registry counts it as the adapter's thread. After each change,
// before the adapter ran an item or was asked on the new runner, the thread the io_context left
// calls the adapter through a wrapper: asio cannot tell it from a thread between two run_one()
// calls, so the call is refused as a cycle or runs on the runner, never runs where it is made nor
// hangs. Once the runner has run a host's handler after that call (which asks the adapter
// nothing), the thread left is no longer the adapter's: its next call runs on the runner. A host's
// handler on the runner calls straight through.
TEST(AsioTakingTurnsTest, ThreadTheIoContextLeftCallsOnTheNewRunnerOnceItRanAHandler) {
  for (const LeavingCase& leavingCase : kLeavingCases) {
    SCOPED_TRACE(leavingCase.name);
    asio::io_context context;
    auto adapter = makeAsioActiveObject(context.get_executor(), AsioRunBy::oneThread);
    RecordingFile file(adapter);
    Worker a, b;
    // A failed assertion leaves the io_context stopped, so that the runner's job ends.
    struct StopOnExit {
      asio::io_context& context;
      ~StopOnExit() { context.stop(); }
    } stopOnExit{context};
    Worker* turns[] = {&a, &b, &a};
    Worker* left = nullptr;
    for (Worker* runner : turns) {
      SCOPED_TRACE(runner == &a ? "A runs" : "B runs");
      // The io_context runs on `runner` until the case's way of leaving it.
      std::optional<WorkGuard> guard(asio::make_work_guard(context));
      std::atomic<bool> quit{false};
      Gate inRun;
      std::shared_ptr<Gate> running = runner->start([&] {
        context.restart();
        asio::post(context, [&inRun] { inRun.open(); });
        if (leavingCase.leaving == Leaving::leftWithoutAStop) {
          while (!quit.load()) context.run_one_for(std::chrono::milliseconds(5));
        } else {
          context.run();
        }
      });
      ASSERT_TRUE(inRun.wait());
      const auto onRunner = [&context](std::function<void()> handler) { asio::post(context, std::move(handler)); };
      if (left != nullptr) {
        Outcome before;
        ASSERT_TRUE(left->start([&] { before = file.call(); })->wait());
        if (before.result != "refused") {
          EXPECT_EQ(before.result, "ran") << "the thread the io_context left, before the runner ran anything";
          EXPECT_EQ(before.ranOn, runner->id());
        }
        ASSERT_TRUE(ranThrough(onRunner, [] {}));
        Outcome after;
        ASSERT_TRUE(left->start([&] { after = file.call(); })->wait());
        EXPECT_EQ(after.result, "ran") << "the thread the io_context left, once the runner ran a handler";
        EXPECT_EQ(after.ranOn, runner->id());
      }
      Outcome fromHandler;
      ASSERT_TRUE(ranThrough(onRunner, [&] { fromHandler = file.call(); }));
      EXPECT_EQ(fromHandler.result, "ran") << "the running thread's handler";
      EXPECT_EQ(fromHandler.ranOn, runner->id());
      auto item = adapter->callOnActiveObject([] { return std::this_thread::get_id(); });
      ASSERT_TRUE(waitUntil([&] { return item.is_ready(); }));
      EXPECT_EQ(item.get(), runner->id());
      switch (leavingCase.leaving) {
        case Leaving::stopped:
          context.stop();
          break;
        case Leaving::ranOutOfWork:
          guard.reset();
          break;
        case Leaving::leftWithoutAStop:
          quit.store(true);
          break;
      }
      ASSERT_TRUE(running->wait());
      left = runner;
    }
    WorkGuard guard = asio::make_work_guard(context);
    context.restart();
    BoundedThread last([&] { context.run(); }, "the last run");
    file.file.reset();
    shutDown(*adapter);
    guard.reset();
    ASSERT_TRUE(last.finishWithin());
  }
}

// A default adapter on an io_context's executor, in an any_io_executor, or on a strand over it.
struct AdapterOn {
  const char* name;
  std::shared_ptr<IActiveObject> (*make)(asio::io_context&);
};
constexpr AdapterOn kAdaptersOn[] = {
    {"its executor",
     [](asio::io_context& c) -> std::shared_ptr<IActiveObject> { return makeAsioActiveObject(c.get_executor()); }},
    {"an any_io_executor",
     [](asio::io_context& c) -> std::shared_ptr<IActiveObject> {
       return makeAsioActiveObject(asio::any_io_executor(c.get_executor()));
     }},
    {"a strand",
     [](asio::io_context& c) -> std::shared_ptr<IActiveObject> { return makeAsioActiveObject(asio::make_strand(c)); }},
};

// An io_context made with a concurrency hint that tells asio one thread runs it (1, or
// ASIO_CONCURRENCY_HINT_UNSAFE_IO), run by one thread, and an adapter made with the default
// AsioRunBy, on its executor, in an any_io_executor or on a strand over it: that thread is the
// adapter's, so a host's handler (not on the strand) calls straight through instead of waiting for
// the one thread that could run the call.
// An io_context without such a hint, run by two threads, stays a pool: a host's handler is not
// the adapter's, and its call runs on the other thread.
TEST(AsioConcurrencyHintTest, DefaultAdapterOnAnIoContextForOneThreadCountsItsThread) {
  struct HintCase {
    const char* name;
    int hint;
    int threads;
  };
  const HintCase cases[] = {{"hint 1", 1, 1},
                            {"ASIO_CONCURRENCY_HINT_UNSAFE_IO", static_cast<int>(ASIO_CONCURRENCY_HINT_UNSAFE_IO), 1},
                            {"the default hint, two threads", ASIO_CONCURRENCY_HINT_DEFAULT, 2},
                            {"hint 2, two threads", 2, 2}};
  for (const HintCase& hintCase : cases) {
    for (const AdapterOn& on : kAdaptersOn) {
      SCOPED_TRACE(std::string(hintCase.name) + ", on " + on.name);
      asio::io_context context(hintCase.hint);
      WorkGuard guard = asio::make_work_guard(context);
      std::vector<std::thread> threads;
      for (int i = 0; i < hintCase.threads; ++i) threads.emplace_back([&context] { context.run(); });
      const std::shared_ptr<IActiveObject> adapter = on.make(context);
      const bool oneThread = hintCase.threads == 1;
      bool inHandler = !oneThread;
      std::optional<std::thread::id> ranOn;
      std::thread::id handlerOn;
      EXPECT_TRUE(ranThrough([&context](std::function<void()> handler) { asio::post(context, std::move(handler)); },
                             [&] {
                               handlerOn = std::this_thread::get_id();
                               inHandler = adapter->isCurrentThread();
                               ranOn = callAsAWrapperDoes(*adapter, [] { return std::this_thread::get_id(); });
                             }));
      EXPECT_EQ(inHandler, oneThread) << "a host's handler";
      EXPECT_TRUE(ranOn.has_value()) << "the host handler's synchronous call hung";
      if (ranOn && oneThread) {
        EXPECT_EQ(*ranOn, handlerOn);
      } else if (ranOn) {
        EXPECT_NE(*ranOn, handlerOn) << "a pool's call ran on the handler's thread";
      }
      EXPECT_FALSE(adapter->isCurrentThread()) << "the test's own thread";
      shutDown(*adapter);
      guard.reset();
      for (std::thread& thread : threads) thread.join();
    }
  }
}

// Two io_contexts X and Y on one thread T: X runs on T, and a host's handler of X runs Y there,
// nested, until Y is stopped; an adapter told one thread runs it on each. Inside Y's run both are
// T's: a host's handler of Y and an item of Y's adapter call both adapters straight through. Once
// Y's nested run has ended, only T could run Y again, so a call from X's side into Y's adapter
// (X's host handler, X's adapter's item) waits for T itself: refused, never a hang; calls into X's
// adapter still go straight through. The same with the roles swapped (Y outer, X nested).
TEST(AsioTwoIoContextsTest, NestedRunOnOneThreadServesBothAndRefusesTheCycleOnceItEnded) {
  for (const bool xOuter : {true, false}) {
    SCOPED_TRACE(xOuter ? "X outer, Y nested" : "Y outer, X nested");
    asio::io_context first, second;
    asio::io_context& outer = xOuter ? first : second;
    asio::io_context& nested = xOuter ? second : first;
    WorkGuard outerGuard = asio::make_work_guard(outer);
    auto outerAdapter = makeAsioActiveObject(outer.get_executor(), AsioRunBy::oneThread);
    auto nestedAdapter = makeAsioActiveObject(nested.get_executor(), AsioRunBy::oneThread);
    RecordingFile onOuter(outerAdapter);
    RecordingFile onNested(nestedAdapter);
    Worker t;
    auto running = t.start([&] { outer.run(); });
    const auto onOuterLoop = [&outer](std::function<void()> handler) { asio::post(outer, std::move(handler)); };

    Outcome nestedHandlerToOuter, nestedHandlerToNested, nestedItemToOuter, nestedItemToNested;
    ASSERT_TRUE(ranThrough(onOuterLoop, [&] {
      WorkGuard nestedGuard = asio::make_work_guard(nested);
      asio::post(nested, [&] {
        nestedHandlerToOuter = onOuter.call();
        nestedHandlerToNested = onNested.call();
      });
      EXPECT_TRUE(nestedAdapter->postFunction([&] {
        nestedItemToOuter = onOuter.call();
        nestedItemToNested = onNested.call();
        nested.stop();
      }));
      nested.run();
    }));
    for (const Outcome* outcome :
         {&nestedHandlerToOuter, &nestedHandlerToNested, &nestedItemToOuter, &nestedItemToNested}) {
      EXPECT_EQ(outcome->result, "ran") << "a call inside the nested run";
      EXPECT_EQ(outcome->ranOn, t.id());
    }

    // Were a call into the nested adapter to hang, the test's thread runs the nested io_context
    // to let T go.
    const auto unlessHung = [&nested](bool finished, const std::function<bool()>& finishedNow) {
      EXPECT_TRUE(finished) << "a call into the nested adapter, once its run ended, hung";
      if (finished) return;
      nested.restart();
      BoundedThread rescue([&] { nested.run_one(); }, "the rescue");
      EXPECT_TRUE(rescue.finishWithin());
      EXPECT_TRUE(waitUntil(finishedNow));
    };
    Outcome handlerToNested, handlerToOuter;
    Gate handled;
    asio::post(outer, [&] {
      handlerToNested = onNested.call();
      handlerToOuter = onOuter.call();
      handled.open();
    });
    unlessHung(handled.wait(kWaitBound / 4), [&handled] { return handled.isOpen(); });
    EXPECT_EQ(handlerToNested.result, "refused") << "the outer loop's handler, once the nested run ended";
    EXPECT_EQ(handlerToOuter.result, "ran");
    auto fromItem = outerAdapter->callOnActiveObject([&] { return onNested.call().result; });
    unlessHung(waitUntil([&] { return fromItem.is_ready(); }, kWaitBound / 4), [&] { return fromItem.is_ready(); });
    EXPECT_EQ(fromItem.get(), "refused") << "the outer adapter's item, once the nested run ended";

    onOuter.file.reset();
    onNested.file.reset();
    shutDown(*outerAdapter);
    nested.restart();
    BoundedThread drainNested([&] { nested.run(); }, "the nested io_context's last run");
    shutDown(*nestedAdapter);
    EXPECT_TRUE(drainNested.finishWithin());
    outerGuard.reset();
    ASSERT_TRUE(running->wait());
  }
}

// One thread L runs an io_context without a work guard until it runs out of work, does its own
// work, restart()s it and runs it again, round after round, with an adapter told one thread runs
// it. Between two rounds L's synchronous call waits for L itself: refused, never a hang. Another
// thread's call made meanwhile waits until L runs the io_context again, and runs there.
TEST(AsioRanOutOfWorkTest, IoContextRestartedByItsThreadRefusesItsCallsBetweenRoundsAndServesOthers) {
  asio::io_context context;
  auto adapter = makeAsioActiveObject(context.get_executor(), AsioRunBy::oneThread);
  RecordingFile file(adapter);
  Worker loopThread, other;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto ranHere = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(adapter->postFunction([ranHere] { ranHere->store(true); }));
    Outcome between;
    const bool finished = loopThread
                              .start([&] {
                                context.restart();
                                context.run();  // until it ran out of work
                                between = file.call();
                              })
                              ->wait(kWaitBound / 4);
    EXPECT_TRUE(finished) << "the call between two rounds hung";
    if (!finished) {
      BoundedThread rescue([&] { context.run_one(); }, "the rescue");
      EXPECT_TRUE(rescue.finishWithin());
    }
    EXPECT_TRUE(ranHere->load());
    EXPECT_EQ(between.result, "refused") << "the io_context's own thread, between two rounds";
    Outcome fromOther;
    std::shared_ptr<Gate> called = other.start([&] { fromOther = file.call(); });
    ASSERT_TRUE(waitUntil([&] { return adapter->queuedItems() == 1; })) << "the other thread's call was not posted";
    // The adapter counts the item before its handler reaches the io_context: L runs it with work
    // kept until the call has returned, else run() may find no work yet and return at once.
    auto work = asio::make_work_guard(context);
    std::shared_ptr<Gate> ran = loopThread.start([&] {
      context.restart();
      context.run();
    });
    const bool returned = called->wait();
    work.reset();
    ASSERT_TRUE(ran->wait());
    ASSERT_TRUE(returned) << "the other thread's call did not return";
    EXPECT_EQ(fromOther.result, "ran");
    EXPECT_EQ(fromOther.ranOn, loopThread.id());
  }
  file.file.reset();
  BoundedThread shutdown([&] { adapter->shutdown(); }, "shutdown()");
  ASSERT_TRUE(loopThread
                  .start([&] {
                    context.restart();
                    context.run();
                  })
                  ->wait());
  EXPECT_TRUE(waitUntil([&] { return shutdown.finished(); }));
  if (!shutdown.finished()) context.run();
}

// A thread_pool joined while the adapter has items queued: join() returns only once they ran on
// the pool's threads; a pool handler's synchronous call goes straight through with one thread
// (told so) and runs on another pool thread with two (the default).
TEST(AsioThreadPoolJoinTest, JoinedPoolRunsTheQueuedItemsFirst) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(threads);
    asio::thread_pool pool(threads);
    std::shared_ptr<IActiveObject> adapter =
        threads == 1 ? std::shared_ptr<IActiveObject>(makeAsioActiveObject(pool.get_executor(), AsioRunBy::oneThread))
                     : makeAsioActiveObject(pool.get_executor());
    std::optional<int> fromHandler;
    ASSERT_TRUE(ranThrough([&pool](std::function<void()> handler) { asio::post(pool, std::move(handler)); },
                           [&] { fromHandler = callAsAWrapperDoes(*adapter, [] { return 1; }); }));
    EXPECT_EQ(fromHandler, std::optional<int>(1)) << "a pool handler's synchronous call hung";
    std::atomic<int> ran{0};
    Gate release;
    EXPECT_TRUE(adapter->postFunction([&release] { EXPECT_TRUE(release.wait()); }));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(adapter->postFunction([&ran] { ++ran; }));
    BoundedThread joining([&pool] { pool.join(); }, "join()");
    release.open();
    ASSERT_TRUE(joining.finishWithin());
    EXPECT_EQ(ran.load(), 3) << "join() returned before the queued items ran";
    EXPECT_EQ(adapter->queuedItems(), 0u);
    shutDown(*adapter);
  }
}

}  // namespace
}  // namespace qel::testing::adapters
