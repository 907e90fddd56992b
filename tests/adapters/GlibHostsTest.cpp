// The GLib adapter under the ways of running GLib that the shared host loops do not make: a
// context whose thread changes many times, each way of running it (also stepped by hand without
// being acquired) after another, with calls both ways to a reference active object in between;
// two contexts run by one thread, one polled or run from inside the other's callback; two
// GMainLoops on one context; GThreadPool and GTask workers calling in; a cycle through two adapters
// on a context that was never iterated; a busier host source; an adapter shut down or dropped from
// inside its own item; and a QThread's own context under Qt's GLib event dispatcher.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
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

#include "activeobjects/ReferenceActiveObject.h"
#include "adapters/detail/LoopItem.h"
#include "adapters/glib/GlibActiveObject.h"
#include "dispatch/CallOnActiveObject.h"
#include "tests/adapters/HostLoops.h"
#include "tests/adapters/WrappedFile.h"
#include "tests/support/Bounded.h"
#include "tests/support/Refusal.h"

#if QEL_TEST_HAVE_QT
#include <QAbstractEventDispatcher>
#endif

namespace qel::testing::adapters {
namespace {

using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;
using iface::ao::adapters::GlibActiveObject;
using iface::filemanageri::IFile;
using Item = iface::ao::adapters::detail::LoopItem<std::function<void()>>;

// Attaches `handler` to `context` as an idle source of the host's own, at `priority`; handed over in
// an item of the adapters' kind (of a ledger no adapter has), so that ThreadSanitizer sees the
// hand-over, which it cannot see through GLib's futexes.
void attachHostHandler(GMainContext* context, std::function<void()> handler, gint priority = G_PRIORITY_DEFAULT) {
  static const auto ledger = std::make_shared<iface::ao::adapters::detail::Ledger>();
  ledger->admit();
  auto* item = new Item(ledger, std::move(handler));
  iface::ao::adapters::detail::HandOver handOver(*ledger);
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(
      source,
      [](gpointer held) -> gboolean {
        (*static_cast<Item*>(held))();
        return G_SOURCE_REMOVE;
      },
      item, [](gpointer held) { delete static_cast<Item*>(held); });
  g_source_attach(source, context);
  g_source_unref(source);
}

// A context for a Driver: one a thread may also poll without owning it (Way::stepsBare), which GLib
// wakes for a source attached from another thread only when made so.
GMainContext* newDriversContext() { return g_main_context_new_with_flags(G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING); }

// A thread of the test's that runs one GMainContext in the way it is told, one way after another
// (the context may be run by other drivers in between), and runs the test's handlers on its thread:
// inside the loop's dispatch while it runs a GMainLoop, else between two iterations or while idle.
// Threads: the test's thread calls everything. Ownership: holds a reference to the context and
// owns its thread. Blocking: runs() and onThread() wait, bounded, for the driver. Destruction:
// stops the driver's way of running, ends the thread and drops its reference.
class Driver {
 public:
  // stepsBare: prepare, query, poll, check and dispatch by hand, without acquiring the context.
  enum class Way { idle, mainLoop, blockingIteration, pollingIteration, stepsBare };

  explicit Driver(GMainContext* context) : context_(g_main_context_ref(context)), thread_([this] { run(); }) {}
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver() {
    runs(Way::idle);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
    g_main_context_unref(context_);
  }

  std::thread::id id() const { return thread_.get_id(); }
  // Switches to `way`; returns once the driver runs it (for a GMainLoop: once the loop runs).
  void runs(Way way) {
    GMainLoop* stopping = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (way_ == way) return;
      way_ = way;
      stopping = loop_;
    }
    if (stopping != nullptr) g_main_loop_quit(stopping);
    g_main_context_wakeup(context_);
    wake_.notify_all();
    EXPECT_TRUE(waitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return current_ == way && (way != Way::mainLoop || (loop_ != nullptr && g_main_loop_is_running(loop_)));
    })) << "the driver did not switch";
  }
  // Runs `body` on the driver's thread; false when it did not end in time.
  bool onThread(const std::function<void()>& body) {
    auto done = std::make_shared<Gate>();
    std::function<void()> handler = [&body, done] {
      body();
      done->open();
    };
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (current_ != Way::mainLoop) {
        work_.push_back(std::move(handler));
        handler = nullptr;
      }
    }
    if (handler) {
      attachHostHandler(context_, std::move(handler));  // only this driver runs the context now
    } else {
      g_main_context_wakeup(context_);
      wake_.notify_all();
    }
    return done->wait();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
      std::vector<std::function<void()>> work;
      work.swap(work_);
      current_ = way_;
      if (!work.empty()) {
        lock.unlock();
        for (auto& handler : work) handler();
        lock.lock();
        continue;
      }
      switch (current_) {
        case Way::idle:
          wake_.wait(lock, [this] { return quit_ || !work_.empty() || way_ != Way::idle; });
          break;
        case Way::mainLoop: {
          GMainLoop* loop = g_main_loop_new(context_, FALSE);
          loop_ = loop;
          lock.unlock();
          g_main_loop_run(loop);
          lock.lock();
          loop_ = nullptr;
          g_main_loop_unref(loop);
          break;
        }
        case Way::blockingIteration:
          lock.unlock();
          g_main_context_iteration(context_, TRUE);
          lock.lock();
          break;
        case Way::stepsBare:
          lock.unlock();
          iterateInSteps(context_);
          lock.lock();
          break;
        case Way::pollingIteration:
          lock.unlock();
          if (g_main_context_iteration(context_, FALSE) == FALSE) std::this_thread::yield();  // the host's own work
          lock.lock();
          break;
      }
    }
  }

  GMainContext* context_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable wake_;
  Way way_ = Way::idle;      // the way asked for
  Way current_ = Way::idle;  // the way the driver runs
  GMainLoop* loop_ = nullptr;
  std::vector<std::function<void()>> work_;
  bool quit_ = false;
  std::thread thread_;  // last: starts once the fields above exist
};

// A file on `adapter` that records the thread each check ran on.
struct RecordingFile {
  explicit RecordingFile(const std::shared_ptr<IActiveObject>& adapter)
      : file(wrapped(adapter, [this](std::int32_t) {
          ranOn.store(std::this_thread::get_id());
          return true;
        })) {}
  std::atomic<std::thread::id> ranOn{};
  std::shared_ptr<IFile> file;
};

void shutDown(IActiveObject& adapter) {
  BoundedThread shutdown([&adapter] { adapter.shutdown(); }, "shutdown()");
  EXPECT_TRUE(shutdown.finishWithin());
}

// One context run by two threads in turn, in each way after another, both ways of change (each
// thread leaves the context and comes back to it). In each turn: the running thread counts as the
// adapter's and calls it straight through; the other posts and the call runs on the running
// thread; a reference active object's item calls the adapter and the running thread calls it,
// never refused; and a cycle of the two (the running thread waits for the reference active
// object, whose item calls the adapter) is refused, not hung.
TEST(GlibLoopThreadTurnsTest, ContextRunInTurnsByTwoThreadsServesBothWaysInEveryTurn) {
  using Way = Driver::Way;
  GMainContext* context = newDriversContext();
  auto adapter = std::make_shared<GlibActiveObject>(context);
  auto other = ReferenceActiveObject::create("r");
  {
    RecordingFile file(adapter);
    Driver drivers[2] = {Driver(context), Driver(context)};
    const std::pair<int, Way> turns[] = {{0, Way::mainLoop},  {1, Way::pollingIteration}, {0, Way::blockingIteration},
                                         {1, Way::mainLoop},  {0, Way::pollingIteration}, {1, Way::blockingIteration},
                                         {0, Way::stepsBare}, {1, Way::pollingIteration}, {1, Way::stepsBare},
                                         {0, Way::mainLoop}};
    for (const auto& [index, way] : turns) {
      SCOPED_TRACE("turn of driver " + std::to_string(index) + ", way " + std::to_string(static_cast<int>(way)));
      Driver& running = drivers[index];
      Driver& idle = drivers[1 - index];
      running.runs(way);

      // From the test's thread (the first item of the turn, so bare iterations have begun too).
      AsyncGet<bool> fromTest(adapter->callOnActiveObject([&] { return file.file->checkNumberAndValue(1, 1); }));
      ASSERT_TRUE(fromTest.finishWithin()) << "the call from the test's thread hung";
      EXPECT_EQ(file.ranOn.load(), running.id());

      bool current = false, straight = false, refusedCycle = false;
      std::optional<bool> toOther;
      ASSERT_TRUE(running.onThread([&] {
        current = adapter->isCurrentThread();
        file.file->checkNumberAndValue(2, 2);
        straight = file.ranOn.load() == std::this_thread::get_id();
        toOther = other->callOnActiveObject([] { return true; }).get();
        refusedCycle =
            refused([&] { other->callOnActiveObject([&] { return file.file->checkNumberAndValue(3, 3); }).get(); });
      }));
      EXPECT_TRUE(current) << "the running thread is not the adapter's";
      EXPECT_TRUE(straight) << "the running thread's call did not go straight through";
      EXPECT_EQ(toOther, std::optional<bool>(true));
      EXPECT_TRUE(refusedCycle) << "the cycle through the reference active object was not refused";

      bool idleCurrent = true;
      std::thread::id idleRanOn;
      ASSERT_TRUE(idle.onThread([&] {
        idleCurrent = adapter->isCurrentThread();
        file.file->checkNumberAndValue(4, 4);
        idleRanOn = file.ranOn.load();
      })) << "the idle thread's call hung";
      EXPECT_FALSE(idleCurrent) << "the thread the context left still counts as the adapter's";
      EXPECT_EQ(idleRanOn, running.id());

      AsyncGet<bool> fromOther(other->callOnActiveObject([&] { return file.file->checkNumberAndValue(5, 5); }));
      ASSERT_TRUE(fromOther.finishWithin()) << "the reference active object's call hung";
      EXPECT_FALSE(fromOther.error()) << "the reference active object's acyclic call was refused";
      EXPECT_EQ(file.ranOn.load(), running.id());
      running.runs(Way::idle);
    }
    drivers[0].runs(Way::mainLoop);
    file.file.reset();
    shutDown(*adapter);
  }
  other->shutdown();
  g_main_context_unref(context);
}

// A thread that runs `outer` under a GMainLoop, and `inner` from inside outer's callbacks: polled
// (g_main_context_iteration(inner, FALSE)) from a timeout of outer's, or under a GMainLoop nested in
// a callback of outer's. The test's handlers run on `inner`, inside outer's callback.
enum class InnerWay { polledFromOuter, nestedMainLoop };

class GlibTwoContextsTest : public ::testing::TestWithParam<InnerWay> {
 protected:
  void SetUp() override {
    thread = std::thread([this] { g_main_loop_run(outerLoop); });
    if (GetParam() == InnerWay::polledFromOuter) {
      GSource* poll = g_timeout_source_new(1);  // the host's own timer
      g_source_set_callback(
          poll,
          [](gpointer context) -> gboolean {
            while (g_main_context_iteration(static_cast<GMainContext*>(context), FALSE) != FALSE) {
            }
            return G_SOURCE_CONTINUE;
          },
          inner, nullptr);
      g_source_attach(poll, outer);
      g_source_unref(poll);
    } else {
      attachHostHandler(outer, [this] { g_main_loop_run(innerLoop); });
    }
  }
  void TearDown() override {
    shutDown(*b);
    if (GetParam() == InnerWay::nestedMainLoop) {
      EXPECT_TRUE(waitUntil([this] { return g_main_loop_is_running(innerLoop) != FALSE; }));
      g_main_loop_quit(innerLoop);
    }
    shutDown(*a);
    EXPECT_TRUE(waitUntil([this] { return g_main_loop_is_running(outerLoop) != FALSE; }));
    g_main_loop_quit(outerLoop);
    thread.join();
    r->shutdown();
    g_main_loop_unref(innerLoop);
    g_main_loop_unref(outerLoop);
    g_main_context_unref(inner);
    g_main_context_unref(outer);
  }
  // Runs `body` inside a callback of inner's, on the thread; false when it did not end in time.
  bool onInner(const std::function<void()>& body) {
    auto done = std::make_shared<Gate>();
    attachHostHandler(inner, [&body, done] {
      body();
      done->open();
    });
    return done->wait();
  }

  GMainContext* outer = g_main_context_new();
  GMainContext* inner = g_main_context_new();
  GMainLoop* outerLoop = g_main_loop_new(outer, FALSE);
  GMainLoop* innerLoop = g_main_loop_new(inner, FALSE);
  std::shared_ptr<IActiveObject> a = std::make_shared<GlibActiveObject>(outer);
  std::shared_ptr<IActiveObject> b = std::make_shared<GlibActiveObject>(inner);
  std::shared_ptr<ReferenceActiveObject> r = ReferenceActiveObject::create("r");
  std::thread thread;
};

TEST_P(GlibTwoContextsTest, ThreadRunningBothCallsEitherStraightThroughAndRefusesACycleThroughEither) {
  const bool outerRuns = GetParam() == InnerWay::polledFromOuter;  // nested, outer dispatches nothing
  {
    RecordingFile onA(a), onB(b);
    // From elsewhere: the first items, so that both adapters know their thread.
    AsyncGet<bool> fromTest(b->callOnActiveObject([&] { return onB.file->checkNumberAndValue(1, 1); }));
    ASSERT_TRUE(fromTest.finishWithin()) << "the inner context's call hung";
    EXPECT_EQ(onB.ranOn.load(), thread.get_id());
    if (outerRuns) {
      AsyncGet<bool> toA(a->callOnActiveObject([&] { return onA.file->checkNumberAndValue(1, 1); }));
      ASSERT_TRUE(toA.finishWithin()) << "the outer context's call hung";
      EXPECT_EQ(onA.ranOn.load(), thread.get_id());
    }

    bool aCurrent = false, bCurrent = false, refusedThroughB = false;
    std::thread::id aRanOn, bRanOn;
    ASSERT_TRUE(onInner([&] {
      aCurrent = a->isCurrentThread();
      bCurrent = b->isCurrentThread();
      onA.file->checkNumberAndValue(2, 2);
      aRanOn = onA.ranOn.load();
      onB.file->checkNumberAndValue(2, 2);
      bRanOn = onB.ranOn.load();
      refusedThroughB =
          refused([&] { r->callOnActiveObject([&] { return onB.file->checkNumberAndValue(3, 3); }).get(); });
    })) << "a call on the thread hung";
    EXPECT_TRUE(aCurrent && bCurrent) << "outer's adapter " << aCurrent << ", inner's " << bCurrent;
    EXPECT_EQ(aRanOn, thread.get_id());
    EXPECT_EQ(bRanOn, thread.get_id());
    EXPECT_TRUE(refusedThroughB) << "the cycle through the inner context's adapter was not refused";

    // An item of each calls the other straight through (the outer's only where outer dispatches).
    AsyncGet<std::thread::id> bToA(b->callOnActiveObject([&] {
      onA.file->checkNumberAndValue(4, 4);
      return onA.ranOn.load();
    }));
    ASSERT_TRUE(bToA.finishWithin()) << "the inner adapter's item's call into the outer one hung";
    EXPECT_EQ(bToA.result(), std::optional<std::thread::id>(thread.get_id()));
    if (outerRuns) {
      AsyncGet<std::thread::id> aToB(a->callOnActiveObject([&] {
        onB.file->checkNumberAndValue(4, 4);
        return onB.ranOn.load();
      }));
      ASSERT_TRUE(aToB.finishWithin()) << "the outer adapter's item's call into the inner one hung";
      EXPECT_EQ(aToB.result(), std::optional<std::thread::id>(thread.get_id()));
    }
    // The reference active object calls in while the thread waits for nobody: never refused.
    AsyncGet<bool> fromR(r->callOnActiveObject([&] { return onB.file->checkNumberAndValue(5, 5); }));
    ASSERT_TRUE(fromR.finishWithin()) << "the reference active object's call hung";
    EXPECT_FALSE(fromR.error()) << "an acyclic call was refused";

    // Last: refused at the thread's wait instead, the reference active object's call into the
    // outer adapter waits until outer dispatches again; nested, it would wait for the nested loop.
    if (outerRuns) {
      bool refusedThroughA = false;
      ASSERT_TRUE(onInner([&] {
        refusedThroughA =
            refused([&] { r->callOnActiveObject([&] { return onA.file->checkNumberAndValue(3, 3); }).get(); });
      })) << "a call on the thread hung";
      EXPECT_TRUE(refusedThroughA) << "the cycle through the outer context's adapter was not refused";
      AsyncGet<bool> drained(r->callOnActiveObject([] { return true; }));
      EXPECT_TRUE(drained.finishWithin());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, GlibTwoContextsTest,
                         ::testing::Values(InnerWay::polledFromOuter, InnerWay::nestedMainLoop),
                         [](const ::testing::TestParamInfo<InnerWay>& info) {
                           return info.param == InnerWay::polledFromOuter ? "PolledFromOuter" : "NestedMainLoop";
                         });

// Threads of GLib's own pools (GThreadPool, and GTask's, which runs on GLib's shared pool) call an
// adapter synchronously and drop wrappers there, with the context run each way: every call and
// every release runs on the context's thread, none on a worker.
// The jobs of GLib's workers, handed over under a lock of the test's (ThreadSanitizer cannot see
// the hand-over through GLib's queues and reused pool threads).
struct WorkerJobs {
  static void handOut(std::vector<std::shared_ptr<IFile>>* jobs) {
    std::lock_guard<std::mutex> lock(mutex());
    pending() = jobs;
  }
  // Takes one job, calls its file and drops the wrapper, on the calling worker.
  static void runOne() {
    std::shared_ptr<IFile> file;
    {
      std::lock_guard<std::mutex> lock(mutex());
      file = std::move(pending()->back());
      pending()->pop_back();
    }
    file->checkNumberAndValue(1, 1);
  }
  static std::mutex& mutex() {
    static std::mutex guard;
    return guard;
  }
  static std::vector<std::shared_ptr<IFile>>*& pending() {
    static std::vector<std::shared_ptr<IFile>>* jobs = nullptr;
    return jobs;
  }
};

class GlibWorkersTest : public ::testing::TestWithParam<Driver::Way> {};

TEST_P(GlibWorkersTest, PoolAndTaskWorkersCallAndReleaseOnTheContextsThread) {
  GMainContext* context = newDriversContext();
  auto adapter = std::make_shared<GlibActiveObject>(context);
  {
    Driver driver(context);
    driver.runs(GetParam());
    const std::thread::id loop = driver.id();
    std::atomic<int> calls{0}, callsElsewhere{0}, releases{0}, releasesElsewhere{0};
    // A wrapper of its own for each worker's job, dropped by the worker after its call.
    constexpr int kPoolJobs = 24;
    constexpr int kTasks = 4;
    std::vector<std::shared_ptr<IFile>> jobs;
    for (int i = 0; i < kPoolJobs + kTasks; ++i) {
      jobs.push_back(wrapped(
          adapter,
          [&, loop](std::int32_t) {
            ++calls;
            if (std::this_thread::get_id() != loop) ++callsElsewhere;
            return true;
          },
          [&, loop] {
            if (std::this_thread::get_id() != loop) ++releasesElsewhere;
            ++releases;
          }));
    }
    WorkerJobs::handOut(&jobs);

    GThreadPool* pool = g_thread_pool_new([](gpointer, gpointer) { WorkerJobs::runOne(); }, nullptr, 3, FALSE, nullptr);
    for (int i = 0; i < kPoolJobs; ++i) g_thread_pool_push(pool, GINT_TO_POINTER(1), nullptr);
    std::vector<std::unique_ptr<BoundedThread>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(std::make_unique<BoundedThread>(
          [] {
            GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
            g_task_run_in_thread_sync(task, [](GTask* running, gpointer, gpointer, GCancellable*) {
              WorkerJobs::runOne();
              g_task_return_boolean(running, TRUE);
            });
            g_object_unref(task);
          },
          "a GTask"));
    }
    for (auto& task : tasks) EXPECT_TRUE(task->finishWithin());
    EXPECT_TRUE(waitUntil([&] { return releases.load() == kPoolJobs + kTasks; })) << releases.load();
    g_thread_pool_free(pool, FALSE, TRUE);
    WorkerJobs::handOut(nullptr);
    EXPECT_EQ(calls.load(), kPoolJobs + kTasks);
    EXPECT_EQ(callsElsewhere.load(), 0) << "a worker's call ran on the worker";
    EXPECT_EQ(releasesElsewhere.load(), 0) << "a worker's release ran on the worker";
    shutDown(*adapter);
  }
  g_main_context_unref(context);
}

INSTANTIATE_TEST_SUITE_P(Ways, GlibWorkersTest,
                         ::testing::Values(Driver::Way::mainLoop, Driver::Way::blockingIteration,
                                           Driver::Way::pollingIteration, Driver::Way::stepsBare),
                         [](const ::testing::TestParamInfo<Driver::Way>& info) {
                           switch (info.param) {
                             case Driver::Way::mainLoop:
                               return "MainLoop";
                             case Driver::Way::blockingIteration:
                               return "BlockingIteration";
                             case Driver::Way::stepsBare:
                               return "StepsBare";
                             default:
                               return "PollingIteration";
                           }
                         });

// How a thread holds a context it has not iterated yet.
enum class Held { pushed, acquired, named };

class GlibNeverIteratedTest : public ::testing::TestWithParam<Held> {};

// A thread that holds a context it has never iterated calls a wrapper on one adapter there, which
// goes straight through; inside, it waits for a reference active object whose item calls a second
// adapter on the context: a cycle through the two adapters, refused, never hung. Nothing is posted
// to the second adapter.
TEST_P(GlibNeverIteratedTest, CycleThroughTwoAdaptersOnAContextNeverIteratedIsRefused) {
  GMainContext* context = g_main_context_new();
  auto r = ReferenceActiveObject::create("r");
  std::shared_ptr<IActiveObject> x, y;
  bool xCurrent = false, yCurrent = false, refusedAtHolder = false;
  std::string atR;
  std::atomic<int> ranOnY{0};
  BoundedThread holder(
      [&] {
        const Held held = GetParam();
        if (held == Held::pushed) g_main_context_push_thread_default(context);
        if (held == Held::acquired) {
          EXPECT_TRUE(g_main_context_acquire(context));
        }
        const std::thread::id named = held == Held::named ? std::this_thread::get_id() : std::thread::id();
        x = std::make_shared<GlibActiveObject>(context, named);
        y = std::make_shared<GlibActiveObject>(context, named);
        xCurrent = x->isCurrentThread();
        yCurrent = y->isCurrentThread();
        {
          Gate rDone;
          auto onY = wrapped(y, [&](std::int32_t) { return ++ranOnY, true; });
          auto onX = wrapped(x, [&](std::int32_t) {
            return r
                ->callOnActiveObject([&] {
                  try {
                    onY->checkNumberAndValue(1, 1);
                    atR = "y answered";
                  } catch (const std::system_error& e) {
                    atR = isRefusedCycle(e) ? "refused" : e.what();
                  }
                  rDone.open();
                  return true;
                })
                .get();
          });
          // Refused at R's call, where nothing is posted to Y; the holder's wait for R, made at the
          // same moment, may be refused instead (a cycle formed from both ends may be refused on
          // either): R's call into Y then is no cycle, and runs once the holder iterates.
          if (xCurrent) {  // else it would wait for itself
            refusedAtHolder = refused([&] { onX->checkNumberAndValue(1, 1); });
          }
          while (xCurrent && !rDone.isOpen()) g_main_context_iteration(context, FALSE);
        }
        // The wrappers' releases were posted: the holder runs them.
        while (x->queuedItems() + y->queuedItems() > 0) g_main_context_iteration(context, FALSE);
        if (held == Held::acquired) g_main_context_release(context);
        if (held == Held::pushed) g_main_context_pop_thread_default(context);
      },
      "the context's holder");
  ASSERT_TRUE(holder.finishWithin()) << "the cycle hung";
  EXPECT_TRUE(xCurrent && yCurrent) << "the holder is not the adapters' thread: " << xCurrent << yCurrent;
  EXPECT_TRUE(refusedAtHolder || atR == "refused") << atR;
  EXPECT_EQ(ranOnY.load(), atR == "refused" ? 0 : 1) << "the refused call ran";
  r->shutdown();
  shutDown(*x);
  shutDown(*y);
  x.reset();
  y.reset();
  g_main_context_unref(context);
}

INSTANTIATE_TEST_SUITE_P(Holds, GlibNeverIteratedTest, ::testing::Values(Held::pushed, Held::acquired, Held::named),
                         [](const ::testing::TestParamInfo<Held>& info) {
                           switch (info.param) {
                             case Held::pushed:
                               return "Pushed";
                             case Held::acquired:
                               return "Acquired";
                             default:
                               return "Named";
                           }
                         });

// The adapter's last reference goes inside one of its own items, with items of it queued behind:
// they still run on the context's thread, in order, and the context is freed once the host drops
// it.
TEST(GlibAdapterInItsItemTest, AdapterDroppedInsideItsOwnItemStillRunsWhatItQueued) {
  GMainContext* context = g_main_context_new();
  std::atomic<bool> freed{false};
  GSource* witness = g_timeout_source_new_seconds(G_MAXUINT);  // destroyed when the context is freed
  g_source_set_callback(
      witness, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, &freed,
      [](gpointer flag) { static_cast<std::atomic<bool>*>(flag)->store(true); });
  g_source_attach(witness, context);
  g_source_unref(witness);
  std::vector<int> order;
  std::atomic<int> elsewhere{0};
  {
    Driver driver(context);
    driver.runs(Driver::Way::mainLoop);
    const std::thread::id loop = driver.id();
    Gate last, hold;
    {
      auto adapter = std::make_shared<GlibActiveObject>(context);
      auto held = std::make_shared<std::shared_ptr<GlibActiveObject>>(adapter);
      EXPECT_TRUE(adapter->postFunction([&hold] { EXPECT_TRUE(hold.wait()); }));  // keeps the rest queued
      EXPECT_TRUE(adapter->postFunction([held, &order] {
        order.push_back(0);
        held->reset();  // the adapter's last reference
      }));
      for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(adapter->postFunction([i, &order, &elsewhere, loop, &last] {
          if (std::this_thread::get_id() != loop) ++elsewhere;
          order.push_back(i);
          if (i == 3) last.open();
        }));
      }
      adapter.reset();
      hold.open();
    }
    EXPECT_TRUE(last.wait()) << "the items queued behind were lost";
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(elsewhere.load(), 0);
  g_main_context_unref(context);
  EXPECT_TRUE(freed.load()) << "the context outlived its host";
}

// Shut down on its own thread (where it does not wait) with an item queued, by a host that then
// quits its loop and drops its context: the item cannot run. It is destroyed, unrun, once the
// adapter and the context are both gone, on the thread that drops the last of them; until the
// adapter goes, the adapter's reference keeps the context and the item.
TEST(GlibShutDownOnItsThreadTest, ContextDroppedWithAnItemQueuedAfterAShutDownThereDestroysIt) {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  auto adapter = std::make_shared<GlibActiveObject>(context);
  std::atomic<bool> ran{false};
  auto destroyedOn = std::make_shared<std::atomic<std::thread::id>>();
  std::thread thread([&] { g_main_loop_run(loop); });
  EXPECT_TRUE(waitUntil([&] { return g_main_loop_is_running(loop) != FALSE; }));
  Gate handled;
  attachHostHandler(context, [&] {
    std::shared_ptr<int> witness(new int(0), [destroyedOn](int* held) {
      destroyedOn->store(std::this_thread::get_id());
      delete held;
    });
    EXPECT_TRUE(adapter->postFunction([witness, &ran] { ran.store(true); }));
    witness.reset();
    adapter->shutdown();
    g_main_loop_quit(loop);  // the loop ends after this iteration: the item stays queued
    handled.open();
  });
  ASSERT_TRUE(handled.wait());
  thread.join();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
  EXPECT_EQ(adapter->queuedItems(), 1u);
  EXPECT_EQ(destroyedOn->load(), std::thread::id()) << "destroyed while the adapter holds the context";
  adapter.reset();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(destroyedOn->load(), std::this_thread::get_id()) << "the queued item was leaked";
}

// A host source of a higher priority than the items', ready in every iteration, delays the items
// by a few iterations only (GLib dispatches only the most urgent of the ready sources; the adapter
// hurries items passed over again and again), and not the adapter's knowledge of its thread: a
// host that polls the context counts as the adapter's from its first iteration on, and its calls
// go straight through.
TEST(GlibPriorityTest, BusierHostSourceDelaysTheItemsButNotTheLoopsThread) {
  GMainContext* context = g_main_context_new();
  auto adapter = std::make_shared<GlibActiveObject>(context);
  std::atomic<bool> busy{true};
  std::atomic<int> busyRuns{0};
  struct Busy {
    std::atomic<bool>* busy;
    std::atomic<int>* runs;
  } state{&busy, &busyRuns};
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(
      source,
      [](gpointer held) -> gboolean {
        auto* of = static_cast<Busy*>(held);
        ++*of->runs;
        return of->busy->load() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      &state, nullptr);
  g_source_attach(source, context);
  g_source_unref(source);
  {
    Driver driver(context);
    std::atomic<bool> ran{false};
    EXPECT_TRUE(adapter->postFunction([&ran] { ran.store(true); }));
    driver.runs(Driver::Way::pollingIteration);
    ASSERT_TRUE(waitUntil([&] { return busyRuns.load() > 2; }));  // iterated
    bool current = false;
    int direct = 0;
    ASSERT_TRUE(driver.onThread([&] {
      current = adapter->isCurrentThread();
      direct = callAsAWrapperDoes(*adapter, [] { return 1; }).value_or(0);
    }));
    EXPECT_TRUE(current) << "the polling thread is not the adapter's beside the busier source";
    EXPECT_EQ(direct, 1);
    EXPECT_TRUE(waitUntil([&] { return ran.load(); })) << "the item starved";
    busy.store(false);
    shutDown(*adapter);
  }
  g_main_context_unref(context);
}

// Two GMainLoops on one context, run by two threads: the second waits inside g_main_loop_run until
// the first quits, then runs the context. Until then the first thread's calls go straight through
// and the items run there; the waiting thread runs nothing. From the second loop's first item on,
// the items run on the second thread and the first posts and waits like any other thread.
TEST(GlibTwoMainLoopsTest, SecondLoopWaitingForTheContextTakesOverWhenTheFirstQuits) {
  GMainContext* context = g_main_context_new();
  GMainLoop* first = g_main_loop_new(context, FALSE);
  GMainLoop* second = g_main_loop_new(context, FALSE);
  auto adapter = std::make_shared<GlibActiveObject>(context);
  {
    RecordingFile file(adapter);
    std::thread firstThread([&] { g_main_loop_run(first); });
    ASSERT_TRUE(waitUntil([&] { return g_main_loop_is_running(first) != FALSE; }));
    std::thread secondThread([&] { g_main_loop_run(second); });
    ASSERT_TRUE(waitUntil([&] { return g_main_loop_is_running(second) != FALSE; }));  // waiting for the context

    auto onFirst = [&](const std::function<void()>& body) {
      auto done = std::make_shared<Gate>();
      attachHostHandler(context, [&body, done] {
        body();
        done->open();
      });
      return done->wait();
    };
    std::thread::id handledOn, ranOn;
    bool current = false;
    ASSERT_TRUE(onFirst([&] {
      handledOn = std::this_thread::get_id();
      current = adapter->isCurrentThread();
      file.file->checkNumberAndValue(1, 1);
      ranOn = file.ranOn.load();
    }));
    EXPECT_EQ(handledOn, firstThread.get_id()) << "the waiting loop ran a source";
    EXPECT_TRUE(current);
    EXPECT_EQ(ranOn, firstThread.get_id());

    g_main_loop_quit(first);
    firstThread.join();
    AsyncGet<bool> fromTest(adapter->callOnActiveObject([&] { return file.file->checkNumberAndValue(2, 2); }));
    ASSERT_TRUE(fromTest.finishWithin()) << "the second loop did not take the context over";
    EXPECT_EQ(file.ranOn.load(), secondThread.get_id());
    bool secondCurrent = false;
    ASSERT_TRUE(onFirst([&] { secondCurrent = adapter->isCurrentThread(); }));
    EXPECT_TRUE(secondCurrent);

    file.file.reset();
    shutDown(*adapter);
    g_main_loop_quit(second);
    secondThread.join();
  }
  g_main_loop_unref(first);
  g_main_loop_unref(second);
  g_main_context_unref(context);
}

#if QEL_TEST_HAVE_QT
// A QThread on Qt's GLib event dispatcher runs a GMainContext of its own, its thread default there:
// a GLib adapter on it and a Qt adapter on an object living in the thread both count the QThread
// as theirs, call each other straight through from their items and the thread's own queued calls,
// and a cycle through either and a reference active object is refused.
TEST(GlibUnderQtTest, QThreadOnQtsGlibDispatcherRunsAGlibAdapterOnItsThreadDefaultContext) {
  QThread thread;
  auto* host = new QObject;
  auto* context = new QObject;
  host->moveToThread(&thread);
  context->moveToThread(&thread);
  thread.start();
  auto onThread = [&](const std::function<void()>& body) {
    auto done = std::make_shared<Gate>();
    queueOnQtObject(host, [&body, done] {
      body();
      done->open();
    });
    return done->wait();
  };
  std::shared_ptr<IActiveObject> glib;
  bool onGlibDispatcher = false;
  ASSERT_TRUE(onThread([&] {
    onGlibDispatcher = QThread::currentThread()->eventDispatcher()->inherits("QEventDispatcherGlib");
    if (onGlibDispatcher) glib = std::make_shared<GlibActiveObject>(g_main_context_get_thread_default());
  }));
  if (onGlibDispatcher) {
    auto qt = std::make_shared<iface::ao::adapters::QtActiveObject>(context);
    auto r = ReferenceActiveObject::create("r");
    {
      RecordingFile onGlib(glib), onQt(qt);
      const std::thread::id qthread = [&] {
        std::thread::id id;
        EXPECT_TRUE(onThread([&] { id = std::this_thread::get_id(); }));
        return id;
      }();
      AsyncGet<bool> fromTest(glib->callOnActiveObject([&] { return onGlib.file->checkNumberAndValue(1, 1); }));
      ASSERT_TRUE(fromTest.finishWithin()) << "the GLib adapter's call hung";
      EXPECT_EQ(onGlib.ranOn.load(), qthread);

      bool glibCurrent = false, qtCurrent = false, refusedThroughGlib = false;
      ASSERT_TRUE(onThread([&] {
        glibCurrent = glib->isCurrentThread();
        qtCurrent = qt->isCurrentThread();
        onGlib.file->checkNumberAndValue(2, 2);
        onQt.file->checkNumberAndValue(2, 2);
        refusedThroughGlib =
            refused([&] { r->callOnActiveObject([&] { return onGlib.file->checkNumberAndValue(3, 3); }).get(); });
      })) << "a call on the QThread hung";
      EXPECT_TRUE(glibCurrent && qtCurrent) << "GLib " << glibCurrent << ", Qt " << qtCurrent;
      EXPECT_EQ(onGlib.ranOn.load(), qthread);
      EXPECT_EQ(onQt.ranOn.load(), qthread);
      EXPECT_TRUE(refusedThroughGlib) << "the cycle through the GLib adapter was not refused";

      AsyncGet<std::thread::id> glibToQt(glib->callOnActiveObject([&] {
        onQt.file->checkNumberAndValue(4, 4);
        return onQt.ranOn.load();
      }));
      ASSERT_TRUE(glibToQt.finishWithin()) << "the GLib adapter's item's call into the Qt one hung";
      EXPECT_EQ(glibToQt.result(), std::optional<std::thread::id>(qthread));
      AsyncGet<std::thread::id> qtToGlib(qt->callOnActiveObject([&] {
        onGlib.file->checkNumberAndValue(4, 4);
        return onGlib.ranOn.load();
      }));
      ASSERT_TRUE(qtToGlib.finishWithin()) << "the Qt adapter's item's call into the GLib one hung";
      EXPECT_EQ(qtToGlib.result(), std::optional<std::thread::id>(qthread));
      AsyncGet<bool> drained(r->callOnActiveObject([] { return true; }));
      EXPECT_TRUE(drained.finishWithin());
    }
    shutDown(*glib);
    shutDown(*qt);
    r->shutdown();
  }
  thread.quit();
  thread.wait();
  delete context;
  delete host;
  if (!onGlibDispatcher) GTEST_SKIP() << "Qt runs its own event dispatcher here, not GLib's";
}
#endif

}  // namespace
}  // namespace qel::testing::adapters
