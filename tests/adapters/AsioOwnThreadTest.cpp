// Which thread the asio adapter takes for its own however a host runs its io_context: a host's own
// run_one() loop calling between two calls before the adapter ran anything, an io_context handed
// from one thread to another (stopped there, run out of work, or merely left) and back, an
// io_context whose concurrency hint says one thread runs it under the default AsioRunBy, and two
// io_contexts run on one thread, one nested in a handler of the other.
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

namespace qel::testing::adapters {
namespace {

using iface::ao::adapters::AsioRunBy;
using iface::ao::adapters::makeAsioActiveObject;
using iface::filemanageri::IFile;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// A thread of the test's that runs the jobs handed to it, one at a time, in order.
// Threads: the test's thread hands jobs over and destroys it. Blocking: the gate start() returns
// is waited for with a bound. Destruction: ends the thread once its jobs are done.
class Worker {
 public:
  Worker() : thread_([this] { serve(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts `job` on the thread; the returned gate opens when it has ended.
  std::shared_ptr<Gate> start(std::function<void()> job) {
    auto done = std::make_shared<Gate>();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back([job = std::move(job), done] {
        job();
        done->open();
      });
    }
    wake_.notify_all();
    return done;
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.erase(jobs_.begin());
      }
      job();
    }
  }

  std::mutex mutex_;  // guards jobs_ and quit_
  std::condition_variable wake_;
  std::vector<std::function<void()>> jobs_;
  bool quit_ = false;
  std::thread thread_;
};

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
  for (const auto& [made, name] : cases) {
    SCOPED_TRACE(name);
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

// An io_context made with a concurrency hint that tells asio one thread runs it (1, or
// ASIO_CONCURRENCY_HINT_UNSAFE_IO), run by one thread, and an adapter made with the default
// AsioRunBy, on its executor or in an any_io_executor: that thread is the adapter's, so a host's
// handler calls straight through instead of waiting for the one thread that could run the call.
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
    for (const bool erased : {false, true}) {
      SCOPED_TRACE(std::string(hintCase.name) + (erased ? ", in an any_io_executor" : ", its executor"));
      asio::io_context context(hintCase.hint);
      WorkGuard guard = asio::make_work_guard(context);
      std::vector<std::thread> threads;
      for (int i = 0; i < hintCase.threads; ++i) threads.emplace_back([&context] { context.run(); });
      std::shared_ptr<IActiveObject> adapter =
          erased ? std::shared_ptr<IActiveObject>(makeAsioActiveObject(asio::any_io_executor(context.get_executor())))
                 : makeAsioActiveObject(context.get_executor());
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

}  // namespace
}  // namespace qel::testing::adapters
