// The GLib adapter under the ways a host runs GLib that take the adapter's own view of its thread
// to its edges: a context stepped by hand without being acquired (polled by nobody GLib knows of),
// another thread taking a bare-iterated context between two iterations, a busier host source, the
// global default context run by the process's main thread without being pushed, a GApplication,
// nested loops inside an item and inside a host source's callback, host work from a timeout source
// and from g_main_context_invoke, and an adapter made before its loop's thread exists. Its own
// main: no QCoreApplication takes the default context.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "adapters/detail/LoopItem.h"
#include "adapters/glib/GlibActiveObject.h"
#include "dispatch/CallOnActiveObject.h"
#include "tests/adapters/HostLoops.h"
#include "tests/adapters/WrappedFile.h"
#include "tests/support/Bounded.h"
#include "tests/support/Refusal.h"

namespace qel::testing::adapters {
namespace {

using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;
using iface::ao::adapters::GlibActiveObject;

// A thread that steps `context` by hand (prepare, query, poll, check, dispatch) without acquiring
// it, on a context made without G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING; queried() counts the polls
// it has begun (each after the query that fixed what it waits for).
class BareStepper {
 public:
  explicit BareStepper(GMainContext* context) : context_(context), thread_([this] { run(); }) {}
  BareStepper(const BareStepper&) = delete;
  BareStepper& operator=(const BareStepper&) = delete;
  ~BareStepper() {
    quit_.store(true);
    g_main_context_wakeup(context_);
    thread_.join();
  }
  int queried() const { return queried_.load(); }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    std::vector<GPollFD> fds(8);
    while (!quit_.load()) {
      gint priority = 0;
      const bool ready = g_main_context_prepare(context_, &priority) != FALSE;
      gint timeout = 0;
      gint needed = 0;
      while ((needed = g_main_context_query(context_, priority, &timeout, fds.data(), static_cast<gint>(fds.size()))) >
             static_cast<gint>(fds.size())) {
        fds.resize(static_cast<std::size_t>(needed));
      }
      ++queried_;
      g_poll(fds.data(), static_cast<guint>(needed), ready ? 0 : timeout);
      if (g_main_context_check(context_, priority, fds.data(), needed) != FALSE) g_main_context_dispatch(context_);
    }
  }

  GMainContext* context_;
  std::atomic<bool> quit_{false};
  std::atomic<int> queried_{0};
  std::thread thread_;
};

// Stepped by hand without being acquired, on a context made without the ownerless-polling flag:
// an item posted from another thread while the stepper polls (with no timeout: nothing else is
// attached) still wakes it and runs there, every time.
TEST(GlibOwnerlessPollingTest, ItemPostedWhileABareStepperPollsWakesIt) {
  GMainContext* context = g_main_context_new();
  auto adapter = std::make_shared<GlibActiveObject>(context);
  {
    BareStepper stepper(context);
    int polling = 0;  // the poll that ran the last item
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(waitUntil([&] { return stepper.queried() > polling; }));  // polls what it queried after
      polling = stepper.queried();
      const std::optional<std::thread::id> ranOn =
          callAsAWrapperDoes(*adapter, [] { return std::this_thread::get_id(); });
      ASSERT_TRUE(ranOn.has_value()) << "round " << round << ": the item did not wake the stepper";
      EXPECT_EQ(*ranOn, stepper.id());
    }
    shutDown(*adapter);
  }
  g_main_context_unref(context);
}

// Iterated by hand without being acquired, a context is nobody's between two iterations. In each
// round its thread iterates it once, then asks the adapter again and again there (each time true:
// no other thread iterates it), while another thread of the host's takes the context and gives it
// back: every one of its g_main_context_acquire succeeds, as it does without the adapter.
TEST(GlibBareContextTakenTest, AskingBetweenIterationsNeverFailsAnotherThreadsAcquire) {
  constexpr int kRounds = 300;
  constexpr int kTries = 200;
  GMainContext* context = g_main_context_new();
  auto adapter = std::make_shared<GlibActiveObject>(context);
  std::atomic<int> answeredFalse{0}, acquireFailed{0};
  std::atomic<int> asking{-1}, taken{-1};  // the round whose asking has begun, whose taking has ended
  {
    BoundedThread loop(
        [&] {
          for (int round = 0; round < kRounds; ++round) {
            g_main_context_iteration(context, FALSE);  // the adapter learns its thread here
            asking.store(round);
            for (int i = 0; i < kTries; ++i) {
              if (!adapter->isCurrentThread()) ++answeredFalse;
            }
            while (taken.load() < round) std::this_thread::yield();
          }
        },
        "the loop's thread");
    BoundedThread taker(
        [&] {
          for (int round = 0; round < kRounds; ++round) {
            while (asking.load() < round) std::this_thread::yield();
            for (int i = 0; i < kTries; ++i) {
              if (g_main_context_acquire(context) == FALSE) {
                ++acquireFailed;
              } else {
                g_main_context_release(context);
              }
            }
            taken.store(round);
          }
        },
        "the thread taking the context");
    EXPECT_TRUE(loop.finishWithin());
    EXPECT_TRUE(taker.finishWithin());
  }
  EXPECT_EQ(acquireFailed.load(), 0) << "the adapter held the context when the host's thread took it";
  EXPECT_EQ(answeredFalse.load(), 0) << "the loop's thread stopped counting as the adapter's";
  shutDown(*adapter);
  g_main_context_unref(context);
}

// Attaches `body` to `context` as a host's one-shot timeout source (1 ms).
void afterTimeout(GMainContext* context, std::function<void()> body) {
  GSource* source = g_timeout_source_new(1);
  g_source_set_callback(
      source,
      [](gpointer held) -> gboolean {
        (*static_cast<std::function<void()>*>(held))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(body)),
      [](gpointer held) { delete static_cast<std::function<void()>*>(held); });
  g_source_attach(source, context);
  g_source_unref(source);
}

// Hands `body` to `context` with g_main_context_invoke_full, in an item of the adapters' kind (of a
// ledger no adapter has), so that ThreadSanitizer sees the hand-over it cannot see through GLib.
void invokeOn(GMainContext* context, std::function<void()> body) {
  using Item = iface::ao::adapters::detail::LoopItem<std::function<void()>>;
  static const auto ledger = std::make_shared<iface::ao::adapters::detail::Ledger>();
  ledger->admit();
  auto* item = new Item(ledger, std::move(body));
  iface::ao::adapters::detail::HandOver handOver(*ledger);
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer held) -> gboolean {
        (*static_cast<Item*>(held))();
        return G_SOURCE_REMOVE;
      },
      item, [](gpointer held) { delete static_cast<Item*>(held); });
}

// Runs a GMainLoop on `context` until `body`, run from a host timeout source inside it, returns.
void runLoopAround(GMainContext* context, const std::function<void()>& body) {
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  afterTimeout(context, [&body, loop] {
    body();
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// How the process's main thread runs the global default context, not pushed: a GMainLoop, or a
// GApplication's g_application_run (which iterates it). And where, inside, the host's code calls
// the adapter: a timeout source's callback, a GMainLoop nested in that callback or in one of the
// adapter's items, or a function another thread handed over with g_main_context_invoke.
enum class MainRuns { mainLoop, application };
enum class CallsFrom { timeout, loopNestedInTimeout, loopNestedInItem, invokedFromAnotherThread };
using MainCase = std::tuple<MainRuns, CallsFrom>;

class GlibMainThreadTest : public ::testing::TestWithParam<MainCase> {
 protected:
  // Runs `body` on the main thread inside the default context's loop, run the way asked for.
  static void runOnMainLoop(MainRuns runs, const std::function<void()>& body) {
    if (runs == MainRuns::mainLoop) {
      runLoopAround(nullptr, body);
      return;
    }
    struct Run {
      const std::function<void()>* body;
      GApplication* application;
    };
    GApplication* application = g_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    Run run{&body, application};
    g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication* activated, gpointer held) {
                       g_application_hold(activated);
                       afterTimeout(nullptr, [run = static_cast<Run*>(held)] {
                         (*run->body)();
                         g_application_release(run->application);
                       });
                     }),
                     &run);
    EXPECT_EQ(g_application_run(application, 0, nullptr), 0);
    g_object_unref(application);
  }
};

// The adapter, made on the main thread before its loop runs, counts the main thread as its own
// wherever the host's code runs there: calls straight through, runs another thread's call and a
// reference active object's call into it (never refused), and refuses a cycle through the
// reference active object.
TEST_P(GlibMainThreadTest, MainThreadRunningTheDefaultContextIsTheAdaptersThread) {
  const MainRuns runs = std::get<0>(GetParam());
  const CallsFrom from = std::get<1>(GetParam());  // not a structured binding: lambdas capture it
  auto adapter = std::make_shared<GlibActiveObject>(nullptr);
  auto r = ReferenceActiveObject::create("r");
  const std::thread::id main = std::this_thread::get_id();
  std::atomic<std::thread::id> ranOn{};
  auto file = wrapped(adapter, [&ranOn](std::int32_t) {
    ranOn.store(std::this_thread::get_id());
    return true;
  });
  bool current = false, straight = false, refusedCycle = false, served = false;
  std::string fromOthers;
  const std::function<void()> checks = [&] {
    current = adapter->isCurrentThread();
    file->checkNumberAndValue(1, 1);
    straight = ranOn.load() == main;
    refusedCycle = refused([&] { r->callOnActiveObject([&] { return file->checkNumberAndValue(2, 2); }).get(); });
    // Another thread's call and the reference active object's item's call, run by this thread's
    // loop while it keeps iterating here.
    AsyncGet<bool> fromThread(adapter->callOnActiveObject([&] { return file->checkNumberAndValue(3, 3); }));
    AsyncGet<bool> fromR(r->callOnActiveObject([&] { return file->checkNumberAndValue(4, 4); }));
    served = waitUntil([&] {
      g_main_context_iteration(nullptr, FALSE);
      return fromThread.finished() && fromR.finished();
    });
    if (fromThread.error() || fromR.error()) fromOthers = "an acyclic call failed";
  };
  const std::function<void()> host = [&] {
    switch (from) {
      case CallsFrom::timeout:
        checks();
        break;
      case CallsFrom::loopNestedInTimeout:
        runLoopAround(nullptr, checks);
        break;
      case CallsFrom::loopNestedInItem: {
        Gate ran;
        EXPECT_TRUE(adapter->postFunction([&] {
          runLoopAround(nullptr, checks);
          ran.open();
        }));
        EXPECT_TRUE(waitUntil([&] {
          g_main_context_iteration(nullptr, FALSE);
          return ran.isOpen();
        }));
        break;
      }
      case CallsFrom::invokedFromAnotherThread: {
        Gate ran;
        std::thread invoker([&] {
          invokeOn(nullptr, [&] {
            checks();
            ran.open();
          });
        });
        EXPECT_TRUE(waitUntil([&] {
          g_main_context_iteration(nullptr, FALSE);
          return ran.isOpen();
        }));
        invoker.join();
        break;
      }
    }
  };
  runOnMainLoop(runs, host);
  EXPECT_TRUE(current) << "the main thread is not the adapter's";
  EXPECT_TRUE(straight) << "the main thread's call did not run there";
  EXPECT_TRUE(refusedCycle) << "the cycle through the reference active object was not refused";
  EXPECT_TRUE(served) << "another thread's call hung";
  EXPECT_EQ(fromOthers, "");
  EXPECT_EQ(ranOn.load(), main);
  file.reset();
  r->shutdown();
  // The wrapper's release was posted: the main thread runs it while the adapter shuts down.
  BoundedThread shutdown([&] { adapter->shutdown(); }, "shutdown()");
  EXPECT_TRUE(waitUntil([&] {
    g_main_context_iteration(nullptr, FALSE);
    return shutdown.finished();
  }));
  EXPECT_TRUE(shutdown.finishWithin());
}

std::string mainCaseName(const ::testing::TestParamInfo<MainCase>& info) {
  static const char* const from[] = {"Timeout", "LoopNestedInTimeout", "LoopNestedInItem", "InvokedFromAnotherThread"};
  return std::string(std::get<0>(info.param) == MainRuns::mainLoop ? "MainLoop" : "Application") +
         from[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Ways, GlibMainThreadTest,
                         ::testing::Combine(::testing::Values(MainRuns::mainLoop, MainRuns::application),
                                            ::testing::Values(CallsFrom::timeout, CallsFrom::loopNestedInTimeout,
                                                              CallsFrom::loopNestedInItem,
                                                              CallsFrom::invokedFromAnotherThread)),
                         mainCaseName);

// How a loop thread made after the adapter holds the context before its first iteration.
enum class HeldFirst { pushed, acquired, invoked };

class GlibMadeBeforeItsThreadTest : public ::testing::TestWithParam<HeldFirst> {};

// Made on the test's thread before the loop's thread exists, with an item already queued: the
// loop's thread, holding the context before it first iterates it, calls straight through; once
// it runs a GMainLoop, the queued item and the test's call run there, and the cycle through a
// reference active object is refused.
TEST_P(GlibMadeBeforeItsThreadTest, LoopThreadCallsStraightThroughBeforeItsFirstIteration) {
  GMainContext* context = g_main_context_new();
  auto adapter = std::make_shared<GlibActiveObject>(context);
  auto r = ReferenceActiveObject::create("r");
  std::atomic<std::thread::id> ranOn{};
  auto file = wrapped(adapter, [&ranOn](std::int32_t) {
    ranOn.store(std::this_thread::get_id());
    return true;
  });
  std::atomic<std::thread::id> queuedRanOn{};
  ASSERT_TRUE(adapter->postFunction([&] { queuedRanOn.store(std::this_thread::get_id()); }));
  bool current = false, straight = false, refusedCycle = false;
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::function<void()> beforeFirst = [&] {
    current = adapter->isCurrentThread();
    file->checkNumberAndValue(1, 1);
    straight = ranOn.load() == std::this_thread::get_id();
    refusedCycle = refused([&] { r->callOnActiveObject([&] { return file->checkNumberAndValue(2, 2); }).get(); });
  };
  std::thread loopThread([&] {
    switch (GetParam()) {
      case HeldFirst::pushed:
        g_main_context_push_thread_default(context);
        beforeFirst();
        break;
      case HeldFirst::acquired:
        EXPECT_TRUE(g_main_context_acquire(context));
        beforeFirst();
        break;
      case HeldFirst::invoked:  // nobody owns the context: the function runs at once, here
        g_main_context_invoke(
            context,
            [](gpointer body) -> gboolean {
              (*static_cast<std::function<void()>*>(body))();
              return G_SOURCE_REMOVE;
            },
            &beforeFirst);
        break;
    }
    g_main_loop_run(loop);
    if (GetParam() == HeldFirst::acquired) g_main_context_release(context);
    if (GetParam() == HeldFirst::pushed) g_main_context_pop_thread_default(context);
  });
  EXPECT_TRUE(waitUntil([&] { return g_main_loop_is_running(loop) != FALSE; }));
  AsyncGet<bool> fromTest(adapter->callOnActiveObject([&] { return file->checkNumberAndValue(3, 3); }));
  EXPECT_TRUE(fromTest.finishWithin()) << "the test's call hung";
  EXPECT_EQ(ranOn.load(), loopThread.get_id());
  EXPECT_EQ(queuedRanOn.load(), loopThread.get_id()) << "the item queued before the thread existed";
  file.reset();
  shutDown(*adapter);
  g_main_loop_quit(loop);
  loopThread.join();
  EXPECT_TRUE(current) << "the thread holding the context is not the adapter's";
  EXPECT_TRUE(straight) << "its call did not go straight through";
  EXPECT_TRUE(refusedCycle) << "the cycle through the reference active object was not refused";
  r->shutdown();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

INSTANTIATE_TEST_SUITE_P(Holds, GlibMadeBeforeItsThreadTest,
                         ::testing::Values(HeldFirst::pushed, HeldFirst::acquired, HeldFirst::invoked),
                         [](const ::testing::TestParamInfo<HeldFirst>& info) {
                           return info.param == HeldFirst::pushed     ? std::string("Pushed")
                                  : info.param == HeldFirst::acquired ? std::string("Acquired")
                                                                      : std::string("Invoked");
                         });

// A host source more urgent than the items (G_PRIORITY_HIGH against G_PRIORITY_DEFAULT), ready in
// every iteration of a GMainLoop, does not starve them: queued items run, in posting order, a
// synchronous call from another thread returns, and a shut-down waiting for the items ends; the
// host's source keeps running meanwhile.
TEST(GlibMoreUrgentHostSourceTest, AlwaysReadyMoreUrgentSourceDoesNotStarveTheItems) {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  auto adapter = std::make_shared<GlibActiveObject>(context);
  std::atomic<int> busyRuns{0};
  GSource* busy = g_idle_source_new();
  g_source_set_priority(busy, G_PRIORITY_HIGH);
  g_source_set_callback(
      busy,
      [](gpointer runs) -> gboolean {
        ++*static_cast<std::atomic<int>*>(runs);
        return G_SOURCE_CONTINUE;
      },
      &busyRuns, nullptr);
  g_source_attach(busy, context);
  std::thread thread([&] { g_main_loop_run(loop); });
  ASSERT_TRUE(waitUntil([&] { return busyRuns.load() > 2; }));
  std::vector<int> order;  // written on the loop's thread only
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(adapter->postFunction([&order, i] { order.push_back(i); }));
  const std::optional<std::thread::id> ranOn = callAsAWrapperDoes(*adapter, [] { return std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::optional<std::thread::id>(thread.get_id())) << "the call starved";
  const int runsThen = busyRuns.load();
  EXPECT_TRUE(waitUntil([&] { return busyRuns.load() > runsThen + 2; })) << "the host's source stopped";
  shutDown(*adapter);
  g_source_destroy(busy);
  g_source_unref(busy);
  g_main_loop_quit(loop);
  thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

}  // namespace
}  // namespace qel::testing::adapters

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
