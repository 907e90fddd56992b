// A loop whose thread changes under its adapters, as each toolkit allows: an io_context restarted
// on another thread (also with items queued when it stopped), or run by a pool whose threads take
// turns; a GMainContext run by one thread, then handed to another, or pushed as one thread's
// default and run by another; a Qt context object moved to another thread after its adapter was
// made; the main thread's QCoreApplication::exec; and loops that start after their adapters were
// made. Each adapter's own thread must follow the loop: a thread the loop has left neither calls
// straight through nor is refused as the loop's, and the loop's new thread calls straight through
// and shuts down without waiting for itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tests/adapters/HostLoops.h"
#include "tests/adapters/WrappedFile.h"
#include "tests/support/Bounded.h"

#if QEL_TEST_HAVE_QT
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>
#endif

namespace qel::testing::adapters {
namespace {

using iface::filemanageri::IFile;

// What a synchronous call answered: the thread it ran on, or why it did not run.
struct Outcome {
  std::optional<std::thread::id> ranOn;
  std::string error;  // "refused", "timed out", or another error's text
};

// A wrapped file on `adapter` whose check tells where it ran, and ways of calling it. Any thread
// may call at the same time: each call passes a number of its own and reads where that one ran.
class WhereItRuns {
 public:
  explicit WhereItRuns(const std::shared_ptr<IActiveObject>& adapter)
      : adapter_(adapter), file_(wrapped(adapter, [this](std::int32_t call) {
          std::lock_guard<std::mutex> lock(mutex_);
          ranOn_[call] = std::this_thread::get_id();
          return true;
        })) {}
  ~WhereItRuns() { file_.reset(); }
  WhereItRuns(const WhereItRuns&) = delete;
  WhereItRuns& operator=(const WhereItRuns&) = delete;

  // A synchronous call through the wrapper, as the broker's clients make it.
  Outcome throughWrapper() {
    return outcomeOf([this](std::int32_t call) { file_->checkNumberAndValue(call, call); });
  }
  // callOnActiveObject, then get(): a host's own synchronous call.
  Outcome throughFuture() {
    return outcomeOf([this](std::int32_t call) {
      auto result = adapter_->callOnActiveObject([this, call] { return file_->checkNumberAndValue(call, call); });
      if (!waitUntil([&] { return result.is_ready(); }, kWaitBound / 4)) throw std::runtime_error("timed out");
      result.get();
    });
  }
  // Posts an item and waits until it has run; where it ran.
  Outcome posted() {
    Outcome outcome;
    auto ran = std::make_shared<Gate>();
    auto where = std::make_shared<std::atomic<std::thread::id>>();
    if (!adapter_->postFunction([ran, where] {
          where->store(std::this_thread::get_id());
          ran->open();
        })) {
      outcome.error = "refused the post";
    } else if (!ran->wait(kWaitBound / 4)) {
      outcome.error = "timed out";
    } else {
      outcome.ranOn = where->load();
    }
    return outcome;
  }

 private:
  template <class Call>
  Outcome outcomeOf(Call call) {
    Outcome outcome;
    const std::int32_t number = ++calls_;
    try {
      call(number);
      std::lock_guard<std::mutex> lock(mutex_);
      const auto ran = ranOn_.find(number);
      if (ran != ranOn_.end()) outcome.ranOn = ran->second;
    } catch (const std::system_error& e) {
      outcome.error = isRefusedCycle(e) ? "refused" : e.what();
    } catch (const std::exception& e) {
      outcome.error = e.what();
    }
    return outcome;
  }

  std::shared_ptr<IActiveObject> adapter_;
  std::atomic<std::int32_t> calls_{0};
  std::mutex mutex_;
  std::map<std::int32_t, std::thread::id> ranOn_;  // by call; guarded by mutex_
  std::shared_ptr<IFile> file_;
};

void expectRanOn(const Outcome& outcome, std::thread::id thread, const char* what) {
  EXPECT_EQ(outcome.error, "") << what;
  EXPECT_EQ(outcome.ranOn, std::optional<std::thread::id>(thread)) << what << ": ran on the wrong thread";
}

// An active object that runs a posted action at once on the posting thread and then, once, the
// test's `between`: another caller's turn after the first call ran and before it returns. Refuses
// posts (throws) while `refusing`. Threads: the test's thread alone; isCurrentThread() is always
// false, so every call posts. Destruction: nothing queued, nothing to do.
class InlineActiveObject final : public IActiveObject {
 public:
  std::function<void()> between;
  bool refusing = false;

  void start() override {}
  void shutdown() override {}
  void postAction(std::shared_ptr<iface::ao::IAction> action) override {
    if (refusing) throw std::runtime_error("refused the post");
    action->execute();
    if (auto turn = std::exchange(between, nullptr)) turn();
  }
  std::size_t queuedItems() const override { return 0; }
  bool postFunction(const std::function<void()>& function) noexcept override {
    function();
    return true;
  }
  bool isCurrentThread() const override { return false; }
};

// The tests below read where each call ran from WhereItRuns: a call made by another caller while
// the first one returns (the main thread's own call and a worker's, at once) must not change what
// the first one tells.
TEST(WhereItRunsTest, EachCallTellsWhereItRanWhileAnotherOneFails) {
  auto activeObject = std::make_shared<InlineActiveObject>();
  auto calling = std::make_unique<WhereItRuns>(activeObject);
  Outcome other;
  activeObject->between = [&] {
    activeObject->refusing = true;
    other = calling->throughWrapper();
    activeObject->refusing = false;
  };
  const Outcome first = calling->throughWrapper();
  EXPECT_NE(other.error, "") << "the other call's post was refused";
  expectRanOn(first, std::this_thread::get_id(), "the first call");
  calling.reset();
}

#if QEL_TEST_HAVE_ASIO
using iface::ao::adapters::AsioRunBy;

// A pool of two threads; one is held by a host handler, so the other runs an item of the adapter,
// then a host handler that lets the first go and calls the adapter through a wrapper: the first
// thread can run that call, so it must not be refused.
TEST(AsioPoolTest, PoolThreadThatRanTheLastItemCallsTheAdapterWithoutRefusal) {
  AsioHost host(2, AsioRunBy::threadPool);
  auto adapter = host.makeAdapter();
  auto calling = std::make_unique<WhereItRuns>(adapter);
  Gate held, release;
  host.runHostHandler([&] {
    held.open();
    EXPECT_TRUE(release.wait());
  });
  ASSERT_TRUE(held.wait());
  const Outcome first = calling->posted();
  ASSERT_TRUE(first.ranOn.has_value()) << first.error;

  Gate done;
  std::thread::id handlerThread;
  Outcome outcome;
  host.runHostHandler([&] {
    handlerThread = std::this_thread::get_id();
    release.open();
    outcome = calling->throughWrapper();
    done.open();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(handlerThread, *first.ranOn) << "the scenario's own premise: the free thread ran both";
  EXPECT_EQ(outcome.error, "") << "a pool thread's call that another pool thread can run";
  calling.reset();
  shutDown(*adapter);
}

// An io_context run on thread A until stopped, then restarted and run on thread B. From A's side
// the adapter's thread is no longer A, and from the first item on B the registry knows it is B.
TEST(AsioMovedLoopTest, IoContextRestartedOnAnotherThreadTakesTheAdaptersThreadAlong) {
  asio::io_context context;
  auto adapter = iface::ao::adapters::makeAsioActiveObject(context.get_executor(), AsioRunBy::oneThread);
  auto calling = std::make_unique<WhereItRuns>(adapter);
  std::optional<std::thread> b;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  Gate bRuns;
  std::thread::id aId;
  BoundedThread a(
      [&] {
        aId = std::this_thread::get_id();
        EXPECT_TRUE(adapter->postFunction([&] {
          EXPECT_TRUE(adapter->isCurrentThread());
          context.stop();
        }));
        context.run();  // until the item stopped it
        context.restart();
        guard.emplace(asio::make_work_guard(context));
        b.emplace([&] { context.run(); });
        asio::post(context, [&] { bRuns.open(); });
        ASSERT_TRUE(bRuns.wait());
        EXPECT_FALSE(adapter->isCurrentThread()) << "the thread the io_context left";
        const std::thread::id bId = b->get_id();
        expectRanOn(calling->posted(), bId, "an item posted from A");
        expectRanOn(calling->throughWrapper(), bId, "A's call through the wrapper");
        expectRanOn(calling->throughFuture(), bId, "A's call through a future");
      },
      "thread A");
  ASSERT_TRUE(a.finishWithin());
  // B's own handler calls straight through.
  Gate done;
  Outcome fromB;
  asio::post(context, [&] {
    EXPECT_TRUE(adapter->isCurrentThread());
    fromB = calling->throughWrapper();
    done.open();
  });
  ASSERT_TRUE(done.wait());
  expectRanOn(fromB, b->get_id(), "B's own call");
  calling.reset();
  shutDown(*adapter);
  guard.reset();
  b->join();
}

// An io_context whose one thread stops it from a handler with items of the adapter still queued,
// then restarts it and runs it again: on the same thread, or on another (the io_context run by one
// thread, then by the next). The queued items run in order on the run's thread, the host's
// handlers there call straight through, and the thread the io_context left is neither the
// adapter's nor refused once the queued items ran on the next.
TEST(AsioMovedLoopTest, IoContextStoppedWithItemsQueuedRunsThemWhereItRunsAgain) {
  for (const bool sameThread : {true, false}) {
    SCOPED_TRACE(sameThread ? "run again on the same thread" : "run again on another thread");
    asio::io_context context;
    auto adapter = iface::ao::adapters::makeAsioActiveObject(context.get_executor(), AsioRunBy::oneThread);
    auto calling = std::make_unique<WhereItRuns>(adapter);
    auto guard = asio::make_work_guard(context);
    std::vector<int> order;
    std::vector<std::thread::id> ranOn;
    Gate allRan;
    std::size_t queuedWhenStopped = 0;
    asio::post(context, [&] {
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(adapter->postFunction([&, i] {
          order.push_back(i);
          ranOn.push_back(std::this_thread::get_id());
          if (i == 2) allRan.open();
        }));
      }
      context.stop();
    });
    std::thread::id firstId;
    std::optional<std::thread> next;
    BoundedThread first(
        [&] {
          firstId = std::this_thread::get_id();
          context.run();  // until the handler stopped it
          queuedWhenStopped = adapter->queuedItems();
          context.restart();
          if (sameThread) {
            asio::post(context, [&] {
              ASSERT_TRUE(allRan.wait());
              EXPECT_TRUE(adapter->isCurrentThread());
              expectRanOn(calling->throughWrapper(), firstId, "the host's handler in the second run");
              guard.reset();
            });
            context.run();
          } else {
            next.emplace([&] { context.run(); });
            ASSERT_TRUE(allRan.wait());
            EXPECT_FALSE(adapter->isCurrentThread()) << "the thread the io_context left";
            expectRanOn(calling->throughWrapper(), next->get_id(), "the left thread's call");
          }
        },
        "the io_context's first thread");
    ASSERT_TRUE(first.finishWithin());
    EXPECT_EQ(queuedWhenStopped, 3u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    const std::thread::id runsNow = sameThread ? firstId : next->get_id();
    EXPECT_EQ(ranOn, (std::vector<std::thread::id>(3, runsNow)));
    calling.reset();
    if (!sameThread) {
      shutDown(*adapter);
      guard.reset();
      next->join();
    }
  }
}

// Adapters made before anyone runs their loop, first used by the host's own work on the loop's
// thread once it runs, before any item ran: they count the loop's thread from the start.
TEST(LoopStartedAfterItsAdaptersTest, HostsWorkOnTheLoopsThreadCallsStraightThroughBeforeAnyItem) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::vector<std::shared_ptr<IActiveObject>> made = {
      iface::ao::adapters::makeAsioActiveObject(context.get_executor(), AsioRunBy::oneThread),
      iface::ao::adapters::makeAsioActiveObject(asio::make_strand(context), AsioRunBy::oneThread)};
  std::thread thread([&context] { context.run(); });
  for (auto& adapter : made) {
    std::optional<bool> isCurrent;
    Outcome outcome;
    std::thread::id loopId;
    WhereItRuns calling(adapter);
    Gate done;
    asio::post(context, [&] {
      loopId = std::this_thread::get_id();
      isCurrent = adapter->isCurrentThread();
      outcome = calling.throughWrapper();
      done.open();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(isCurrent, std::optional<bool>(true));
    expectRanOn(outcome, loopId, "the host's handler on the io_context's thread");
  }
  for (auto& adapter : made) shutDown(*adapter);
  guard.reset();
  thread.join();
}
#endif

#if QEL_TEST_HAVE_GLIB
// A GMainContext with an adapter on it, then run by a thread in each way GLib allows: the host's
// own work there calls straight through before any item ran.
TEST(LoopStartedAfterItsAdaptersTest, GlibHostsWorkOnTheLoopsThreadCallsStraightThroughBeforeAnyItem) {
  using Style = GlibHost::Style;
  for (const Style style : {Style::mainLoop, Style::pushedIteration, Style::acquiredIteration,
                            Style::bareIterationNamed, Style::pollingIteration, Style::manualIteration}) {
    SCOPED_TRACE(static_cast<int>(style));
    GMainContext* context = g_main_context_new();
    auto adapter = std::make_shared<iface::ao::adapters::GlibActiveObject>(context);
    auto calling = std::make_unique<WhereItRuns>(adapter);
    GlibHost host(style, context);
    std::optional<bool> isCurrent;
    Outcome outcome;
    std::thread::id loopId;
    Gate done;
    host.runHostHandler([&] {
      loopId = std::this_thread::get_id();
      isCurrent = adapter->isCurrentThread();
      outcome = calling->throughWrapper();
      done.open();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(isCurrent, std::optional<bool>(true));
    expectRanOn(outcome, loopId, "the host's work on the context's thread");
    calling.reset();
    shutDown(*adapter);
    host.destroyLoop();
    g_main_context_unref(context);
  }
}
#endif

#if QEL_TEST_HAVE_GLIB
// A context run by thread A's g_main_loop_run until an item quits it, then by thread B in each
// way GLib allows (iterated by hand, B owns it only during each iteration). The loop has left A:
// asked while B runs its own work (an idle source's, or its work between two iterations), A
// answers false and B true; A's calls run on B. Each of A's doings in a fresh context.
TEST(GlibHandOverTest, ContextRunByOneThreadThenAnotherLeavesTheFirst) {
  using Style = GlibHost::Style;
  enum class OnA { asks, callsThroughWrapper, callsThroughFuture };
  const std::pair<const char*, Style> byB[] = {
      {"g_main_loop_run", Style::mainLoop},
      {"pushed and iterated", Style::pushedIteration},
      {"acquired and iterated", Style::acquiredIteration},
      {"iterated bare", Style::bareIterationNamed},  // its adapters would be named; this one is not
      {"polled bare", Style::pollingIteration},
      {"iterated step by step", Style::manualIteration},
  };
  for (const auto& [name, style] : byB) {
    for (const OnA onA : {OnA::asks, OnA::callsThroughWrapper, OnA::callsThroughFuture}) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(static_cast<int>(onA)));
      GMainContext* context = g_main_context_new();
      auto adapter = std::make_shared<iface::ao::adapters::GlibActiveObject>(context);
      auto calling = std::make_unique<WhereItRuns>(adapter);
      GMainLoop* loopA = g_main_loop_new(context, FALSE);
      std::optional<GlibHost> b;
      BoundedThread a(
          [&, style = style] {
            EXPECT_TRUE(adapter->postFunction([&] { g_main_loop_quit(loopA); }));
            g_main_loop_run(loopA);
            b.emplace(style, context);
            // B's own work, after B iterated at least once.
            std::thread::id bId;
            for (int round = 0; round < 2; ++round) {
              Gate ran;
              b->runHostHandler([&] {
                bId = std::this_thread::get_id();
                ran.open();
              });
              ASSERT_TRUE(ran.wait());
            }
            switch (onA) {
              case OnA::asks: {
                Gate inB, asked, done;
                Outcome fromB;
                b->runHostHandler([&] {
                  inB.open();
                  EXPECT_TRUE(asked.wait());
                  EXPECT_TRUE(adapter->isCurrentThread()) << "the context's new thread";
                  fromB = calling->throughWrapper();
                  done.open();
                });
                ASSERT_TRUE(inB.wait());
                EXPECT_FALSE(adapter->isCurrentThread()) << "the thread the context left, while B runs its own work";
                asked.open();
                ASSERT_TRUE(done.wait());
                expectRanOn(fromB, bId, "B's own call");
                break;
              }
              case OnA::callsThroughWrapper:
                expectRanOn(calling->throughWrapper(), bId, "A's call through the wrapper");
                break;
              case OnA::callsThroughFuture:
                expectRanOn(calling->throughFuture(), bId, "A's call through a future");
                break;
            }
          },
          "thread A");
      ASSERT_TRUE(a.finishWithin());
      calling.reset();
      shutDown(*adapter);
      b->destroyLoop();
      g_main_loop_unref(loopA);
      g_main_context_unref(context);
    }
  }
}

// Thread A pushes a context as its thread default (so that what it starts attaches there), then
// releases it, as pushing acquired it, for thread B to run in g_main_loop_run. The context stays
// A's thread default, but B runs it: A's calls wait for B, B's own handler calls straight through.
TEST(GlibPushedContextTest, ContextPushedOnOneThreadAndRunByAnotherIsTheRunnersOnly) {
  GMainContext* context = g_main_context_new();
  auto adapter = std::make_shared<iface::ao::adapters::GlibActiveObject>(context);
  auto calling = std::make_unique<WhereItRuns>(adapter);
  std::optional<GlibHost> b;
  BoundedThread a(
      [&] {
        g_main_context_push_thread_default(context);
        EXPECT_TRUE(adapter->isCurrentThread()) << "the thread that pushed the context and so owns it";
        g_main_context_release(context);
        b.emplace(GlibHost::Style::mainLoop, context);
        std::thread::id bId;
        Gate done;
        Outcome fromB;
        b->runHostHandler([&] {  // B's own handler, on A's thread default
          bId = std::this_thread::get_id();
          EXPECT_TRUE(adapter->isCurrentThread());
          fromB = calling->throughWrapper();
          done.open();
        });
        ASSERT_TRUE(done.wait());
        expectRanOn(fromB, bId, "B's own call");
        EXPECT_EQ(g_main_context_get_thread_default(), context);
        EXPECT_FALSE(adapter->isCurrentThread()) << "the pushing thread, while another runs the context";
        expectRanOn(calling->throughWrapper(), bId, "A's call through the wrapper");
        expectRanOn(calling->posted(), bId, "an item posted from A");
        expectRanOn(calling->throughFuture(), bId, "A's call through a future");
        calling.reset();
        shutDown(*adapter);
        b->destroyLoop();
        EXPECT_TRUE(g_main_context_acquire(context));
        g_main_context_pop_thread_default(context);
      },
      "thread A");
  ASSERT_TRUE(a.finishWithin());
  g_main_context_unref(context);
}
#endif

#if QEL_TEST_HAVE_QT
// Runs `body` on `thread` as a queued call to an object living there; false when it did not end.
bool onQtThread(QThread& thread, const std::function<void()>& body) {
  QObject there;
  there.moveToThread(&thread);
  Gate done;
  queueOnQtObject(&there, [&] {
    body();
    done.open();
  });
  return done.wait();
}

// A context object living in thread T1 runs an item there, then is moved (on T1, as Qt asks) to
// T2: from then on the adapter's thread is T2. What each thread then does, each in a fresh pair.
TEST(QtMovedContextTest, ContextMovedAfterTheAdapterWasMadeTakesTheAdaptersThreadAlong) {
  enum class After { newThreadCalls, oldThreadCalls, newThreadShutsDown };
  for (const After after : {After::newThreadCalls, After::oldThreadCalls, After::newThreadShutsDown}) {
    SCOPED_TRACE(static_cast<int>(after));
    QThread t1, t2;
    t1.start();
    t2.start();
    auto* context = new QObject;
    context->moveToThread(&t1);
    auto adapter = std::make_shared<iface::ao::adapters::QtActiveObject>(context);
    auto calling = std::make_unique<WhereItRuns>(adapter);
    ASSERT_TRUE(calling->posted().ranOn.has_value());
    ASSERT_TRUE(onQtThread(t1, [&] { context->moveToThread(&t2); }));
    std::thread::id t2Id;
    ASSERT_TRUE(onQtThread(t2, [&] { t2Id = std::this_thread::get_id(); }));
    bool shutDownOnT2 = false;
    switch (after) {
      case After::newThreadCalls:
        ASSERT_TRUE(onQtThread(t2, [&] {
          EXPECT_TRUE(adapter->isCurrentThread()) << "the context's new thread";
          expectRanOn(calling->throughWrapper(), t2Id, "T2's call");
        }));
        break;
      case After::oldThreadCalls:
        ASSERT_TRUE(onQtThread(t1, [&] {
          EXPECT_FALSE(adapter->isCurrentThread()) << "the thread the context left";
          expectRanOn(calling->throughWrapper(), t2Id, "T1's call through the wrapper");
          expectRanOn(calling->throughFuture(), t2Id, "T1's call through a future");
        }));
        break;
      case After::newThreadShutsDown: {
        // Called on its own thread, shutdown() does not wait for the item queued behind it.
        Gate ran;
        std::optional<bool> ranAtShutdown;
        shutDownOnT2 = onQtThread(t2, [&] {
          EXPECT_TRUE(adapter->postFunction([&] { ran.open(); }));
          adapter->shutdown();
          ranAtShutdown = ran.isOpen();
        });
        EXPECT_TRUE(shutDownOnT2) << "shutdown() on the context's new thread waited for itself";
        EXPECT_EQ(ranAtShutdown, std::optional<bool>(false));
        EXPECT_TRUE(ran.wait());
        break;
      }
    }
    calling.reset();
    if (!shutDownOnT2) shutDown(*adapter);
    t1.quit();
    t2.quit();
    t1.wait();
    t2.wait();
    delete context;
  }
}

// The main thread's QCoreApplication::exec runs the items of an adapter whose context lives there
// (and, on Qt's GLib event dispatcher, those of a GLib adapter on the default context): another
// thread's call runs on the main thread, and the main thread's own handler calls straight through.
TEST(QtMainThreadTest, MainThreadExecRunsTheItems) {
  ASSERT_NE(QCoreApplication::instance(), nullptr);
  QObject context;
  auto adapter = std::make_shared<iface::ao::adapters::QtActiveObject>(&context);
  auto calling = std::make_unique<WhereItRuns>(adapter);
  const std::thread::id mainId = std::this_thread::get_id();
  Outcome fromWorker, fromMain;
  bool mainIsCurrent = false;
#if QEL_TEST_HAVE_GLIB
  // On Qt's GLib event dispatcher the main thread's loop iterates the global default context too:
  // an adapter on it (made on NULL) runs there, and is nobody else's.
  const bool onGlib = QCoreApplication::eventDispatcher()->inherits("QEventDispatcherGlib");
  std::shared_ptr<IActiveObject> glibAdapter;
  std::unique_ptr<WhereItRuns> glibCalling;
  if (onGlib) {
    glibAdapter = std::make_shared<iface::ao::adapters::GlibActiveObject>(nullptr);
    glibCalling = std::make_unique<WhereItRuns>(glibAdapter);
  }
  Outcome fromWorkerOnGlib, fromMainOnGlib;
#endif
  QTimer::singleShot(0, &context, [&] {
    mainIsCurrent = adapter->isCurrentThread();
    fromMain = calling->throughWrapper();
#if QEL_TEST_HAVE_GLIB
    if (glibCalling) fromMainOnGlib = glibCalling->throughWrapper();
#endif
  });
  BoundedThread worker(
      [&] {
        EXPECT_FALSE(adapter->isCurrentThread());
        fromWorker = calling->throughWrapper();
#if QEL_TEST_HAVE_GLIB
        if (glibCalling) {
          EXPECT_FALSE(glibAdapter->isCurrentThread()) << "a thread that runs no GLib context";
          fromWorkerOnGlib = glibCalling->throughWrapper();
        }
#endif
        queueOnQtObject(QCoreApplication::instance(), [] { QCoreApplication::quit(); });
      },
      "the worker");
  QTimer bound;  // a hung worker must not keep exec() running
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, QCoreApplication::instance(), [] { QCoreApplication::quit(); });
  bound.start(static_cast<int>(std::chrono::milliseconds(kWaitBound).count()));
  QCoreApplication::exec();
  ASSERT_TRUE(worker.finishWithin());
  EXPECT_TRUE(mainIsCurrent);
  expectRanOn(fromMain, mainId, "the main thread's own call");
  expectRanOn(fromWorker, mainId, "the worker's call");
#if QEL_TEST_HAVE_GLIB
  if (onGlib) {
    expectRanOn(fromMainOnGlib, mainId, "the main thread's own call on the default GLib context");
    expectRanOn(fromWorkerOnGlib, mainId, "the worker's call on the default GLib context");
    glibCalling.reset();
    glibAdapter->shutdown();
  }
#endif
  calling.reset();
  // Shut down on its own thread: does not wait; the main thread runs what is left.
  adapter->shutdown();
  QCoreApplication::processEvents();
}
#endif

}  // namespace
}  // namespace qel::testing::adapters
