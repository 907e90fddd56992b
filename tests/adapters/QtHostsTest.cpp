// The Qt adapter in the ways a host runs Qt beyond one QThread's exec(): a context moved to another
// thread while the thread it left waits elsewhere or while a caller waits for it, a thread that
// finished and was started again, a context whose QThread was deleted and that another thread pulls,
// two adapters on one context object, QThreadPool workers calling in, calls that take turns with a
// reference active object, and an adapter or a context destroyed from one of the adapter's own
// items (also by deleteLater). Each runs on Qt's GLib event dispatcher and on its Unix one
// (QT_NO_GLIB=1), as CMakeLists.txt registers it.
#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QObject>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "adapters/qt/QtActiveObject.h"
#include "dispatch/CallOnActiveObject.h"
#include "tests/adapters/HostLoops.h"
#include "tests/adapters/WrappedFile.h"
#include "tests/support/Bounded.h"

#if QEL_TEST_HAVE_GLIB
#include <glib.h>
#endif

namespace qel::testing::adapters {
namespace {

using iface::ao::ReferenceActiveObject;
using iface::ao::adapters::QtActiveObject;
using iface::filemanageri::IFile;

// A started QThread running exec(), quit and waited for when it goes; runs bodies on itself.
class QtThread {
 public:
  QtThread() { thread_.start(); }
  ~QtThread() { stop(); }
  QtThread(const QtThread&) = delete;
  QtThread& operator=(const QtThread&) = delete;

  QThread& get() { return thread_; }
  // Runs `body` there as a queued call; false when it did not end in time.
  bool run(const std::function<void()>& body) {
    QObject there;
    there.moveToThread(&thread_);
    Gate done;
    queueOnQtObject(&there, [&] {
      body();
      done.open();
    });
    return done.wait();
  }
  std::thread::id id() {
    std::thread::id result;
    EXPECT_TRUE(run([&] { result = std::this_thread::get_id(); }));
    return result;
  }
  void stop() {
    thread_.quit();
    thread_.wait();
  }

 private:
  QThread thread_;
};

// A new context object living in `thread`.
QObject* contextIn(QThread* thread) {
  auto* context = new QObject;
  context->moveToThread(thread);
  return context;
}

// What a synchronous call through a wrapper answered: where it ran, or why it did not.
struct Answer {
  std::optional<std::thread::id> ranOn;
  std::string error;  // "refused", or another error's text
};

// A wrapped file on an adapter whose check tells where it ran.
class Where {
 public:
  explicit Where(const std::shared_ptr<IActiveObject>& adapter)
      : file_(wrapped(adapter, [this](std::int32_t) {
          ranOn_.store(std::this_thread::get_id());
          ++runs;
          return true;
        })) {}
  // Calls the wrapper synchronously from the calling thread.
  Answer call() {
    Answer answer;
    ranOn_.store(std::thread::id());
    try {
      file_->checkNumberAndValue(1, 1);
      answer.ranOn = ranOn_.load();
    } catch (const std::system_error& e) {
      answer.error = isRefusedCycle(e) ? "refused" : e.what();
    } catch (const std::exception& e) {
      answer.error = e.what();
    }
    return answer;
  }
  void release() { file_.reset(); }

  std::atomic<std::size_t> runs{0};

 private:
  std::atomic<std::thread::id> ranOn_{};
  std::shared_ptr<IFile> file_;
};

void expectRanOn(const Answer& answer, std::thread::id thread, const char* what) {
  EXPECT_EQ(answer.error, "") << what;
  EXPECT_EQ(answer.ranOn, std::optional<std::thread::id>(thread)) << what << ": ran on the wrong thread";
}

// Calls `where` from a thread of its own; the answer, or nothing when it did not come in time.
std::optional<Answer> callFromAnotherThread(Where& where) {
  std::optional<Answer> answer;
  BoundedThread caller([&] { answer = where.call(); }, "the caller");
  if (!caller.finishWithin()) return std::nullopt;
  return answer;
}
// The context ran an item on T1 (so the registry counts T1 as the adapter's thread), then T1
// moves it to T2. T1 then waits for a reference active object whose item calls the adapter: no
// cycle (T2 runs the call), so it must not be refused, also before T2 ran any of the adapter's
// items; and it runs on T2.
TEST(QtMovedContextTest, ThreadTheContextLeftWaitingElsewhereIsNotTakenForTheLoop) {
  QtThread t1, t2;
  QObject* context = contextIn(&t1.get());
  auto adapter = std::make_shared<QtActiveObject>(context);
  Where where(adapter);
  expectRanOn(where.call(), t1.id(), "the call before the move");
  ASSERT_TRUE(t1.run([&] { context->moveToThread(&t2.get()); }));
  const std::thread::id t2Id = t2.id();
  auto r = ReferenceActiveObject::create("r");
  Answer atR;
  ASSERT_TRUE(t1.run([&] { atR = r->callOnActiveObject([&] { return where.call(); }).get(); }));
  expectRanOn(atR, t2Id, "the reference active object's call, T1 waiting for it");
  where.release();
  r->shutdown();
  shutDown(*adapter);
  t1.stop();
  t2.stop();
  delete context;
}

// Two adapters whose contexts ran items on T1 both move to T2: a true cycle there (X's item waits
// for a reference active object whose item calls Y) is refused, never hangs, before and after Y
// ran an item on T2.
TEST(QtMovedContextTest, CycleOnTheNewThreadIsRefused) {
  QtThread t1, t2;
  QObject* contexts[2] = {contextIn(&t1.get()), contextIn(&t1.get())};
  auto x = std::make_shared<QtActiveObject>(contexts[0]);
  auto y = std::make_shared<QtActiveObject>(contexts[1]);
  Where onY(y);
  expectRanOn(onY.call(), t1.id(), "y before the move");
  EXPECT_EQ(callAsAWrapperDoes(*x, [] { return 1; }), std::optional<int>(1));
  ASSERT_TRUE(t1.run([&] {
    for (QObject* context : contexts) context->moveToThread(&t2.get());
  }));
  const std::thread::id t2Id = t2.id();
  auto r = ReferenceActiveObject::create("r");
  for (const char* when : {"before y ran an item on T2", "after"}) {
    SCOPED_TRACE(when);
    std::string atR;
    auto outcome =
        x->callOnActiveObject([&] { return r->callOnActiveObject([&] { return atR = onY.call().error; }).get(); });
    ASSERT_TRUE(waitUntil([&] { return outcome.is_ready(); })) << "the cycle on the context's new thread hung";
    bool refusedAtX = false;
    try {
      outcome.get();
    } catch (const std::system_error& e) {
      refusedAtX = isRefusedCycle(e);
    }
    EXPECT_TRUE(refusedAtX || atR == "refused") << atR;
    expectRanOn(onY.call(), t2Id, "y after the move");
  }
  onY.release();
  r->shutdown();
  shutDown(*x);
  shutDown(*y);
  t1.stop();
  t2.stop();
  for (QObject* context : contexts) delete context;
}

// A caller waits for an item queued on T1 while T1, busy, moves the context to T2: the item runs
// once, on T2, and the wait ends with its result; T1 is then no longer the adapter's.
TEST(QtMovedContextTest, ContextMovedWhileACallerWaits) {
  QtThread t1, t2;
  QObject* context = contextIn(&t1.get());
  auto adapter = std::make_shared<QtActiveObject>(context);
  Where where(adapter);
  const std::thread::id t2Id = t2.id();
  Gate busy, move;
  QObject host;
  host.moveToThread(&t1.get());
  queueOnQtObject(&host, [&] {
    busy.open();
    EXPECT_TRUE(move.wait());
    context->moveToThread(&t2.get());
  });
  ASSERT_TRUE(busy.wait());
  std::optional<Answer> answer;
  BoundedThread caller([&] { answer = where.call(); }, "the caller");
  ASSERT_TRUE(waitUntil([&] { return adapter->queuedItems() == 1; }));
  move.open();
  ASSERT_TRUE(caller.finishWithin());
  expectRanOn(*answer, t2Id, "the call queued before the move");
  EXPECT_EQ(where.runs.load(), 1u);
  ASSERT_TRUE(t1.run([&] { EXPECT_FALSE(adapter->isCurrentThread()); }));
  ASSERT_TRUE(t2.run([&] { EXPECT_TRUE(adapter->isCurrentThread()); }));
  where.release();
  shutDown(*adapter);
  t1.stop();
  t2.stop();
  delete context;
}

// The context's QThread is quit and waited for, with the adapter still in use, then started again:
// while it is finished no thread is the adapter's and what is posted waits; once it runs again,
// every item queued meanwhile runs once, there, a caller that waited across the restart gets its
// answer, and the restarted thread calls straight through.
TEST(QtThreadRestartTest, ItemsPostedWhileTheThreadIsFinishedRunOnceAfterItRestarts) {
  QtThread thread;
  QObject* context = contextIn(&thread.get());
  auto adapter = std::make_shared<QtActiveObject>(context);
  Where where(adapter);
  expectRanOn(where.call(), thread.id(), "before the thread finished");
  thread.stop();
  EXPECT_FALSE(adapter->isCurrentThread());
  std::atomic<int> ranWhileStopped{0};
  std::atomic<std::thread::id> ranOn{};
  ASSERT_TRUE(adapter->postFunction([&] {
    ++ranWhileStopped;
    ranOn.store(std::this_thread::get_id());
  }));
  std::optional<Answer> answer;
  BoundedThread caller([&] { answer = where.call(); }, "the caller");
  ASSERT_TRUE(waitUntil([&] { return adapter->queuedItems() == 2; }));
  EXPECT_EQ(ranWhileStopped.load(), 0);
  thread.get().start();
  ASSERT_TRUE(caller.finishWithin()) << "the call queued while the thread was finished never ran";
  const std::thread::id restarted = thread.id();
  expectRanOn(*answer, restarted, "the call waiting across the restart");
  EXPECT_EQ(ranWhileStopped.load(), 1);
  EXPECT_EQ(ranOn.load(), restarted);
  ASSERT_TRUE(thread.run([&] {
    EXPECT_TRUE(adapter->isCurrentThread());
    expectRanOn(where.call(), restarted, "the restarted thread's own call");
  }));
  where.release();
  shutDown(*adapter);
  thread.stop();
  delete context;
}

// The context's QThread is deleted while the context lives on: no thread is the adapter's, what is
// posted waits, and once another thread pulls the context (moveToThread to itself, as Qt allows
// for an object of no thread) the waiting items run once, there.
TEST(QtThreadDeletedTest, ItemsWaitForAThreadThatPullsTheContext) {
  auto first = std::make_unique<QtThread>();
  QObject* context = contextIn(&first->get());
  auto adapter = std::make_shared<QtActiveObject>(context);
  Where where(adapter);
  expectRanOn(where.call(), first->id(), "before the thread went");
  first.reset();
  ASSERT_EQ(context->thread(), nullptr);
  EXPECT_FALSE(adapter->isCurrentThread());
  std::optional<Answer> answer;
  BoundedThread caller([&] { answer = where.call(); }, "the caller");
  ASSERT_TRUE(waitUntil([&] { return adapter->queuedItems() == 1; }));
  QtThread second;
  const std::thread::id secondId = second.id();
  ASSERT_TRUE(second.run([&] { context->moveToThread(QThread::currentThread()); }));
  ASSERT_TRUE(caller.finishWithin()) << "the call queued for the context of no thread never ran";
  expectRanOn(*answer, secondId, "the call queued while the context had no thread");
  EXPECT_EQ(where.runs.load(), 2u);
  where.release();
  shutDown(*adapter);
  second.stop();
  delete context;
}

// Two adapters on one context object: each runs its items there, in order, and calls between them
// go straight through; one shut down or destroyed leaves the other serving; a cycle through both
// and a reference active object is refused, before and after they ran items.
TEST(QtSharedContextTest, TwoAdaptersOnOneContextObject) {
  for (const bool warmUp : {false, true}) {
    SCOPED_TRACE(warmUp ? "after items ran" : "before any item ran");
    QtThread thread;
    QObject* context = contextIn(&thread.get());
    auto x = std::make_shared<QtActiveObject>(context);
    auto y = std::make_shared<QtActiveObject>(context);
    Where onY(y);
    const std::thread::id threadId = thread.id();
    if (warmUp) {
      expectRanOn(onY.call(), threadId, "y's warm-up");
      EXPECT_EQ(callAsAWrapperDoes(*x, [] { return 1; }), std::optional<int>(1));
    }
    auto r = ReferenceActiveObject::create("r");
    std::string atR;
    auto outcome =
        x->callOnActiveObject([&] { return r->callOnActiveObject([&] { return atR = onY.call().error; }).get(); });
    ASSERT_TRUE(waitUntil([&] { return outcome.is_ready(); })) << "the cycle through one context hung";
    bool refusedAtX = false;
    try {
      outcome.get();
    } catch (const std::system_error& e) {
      refusedAtX = isRefusedCycle(e);
    }
    EXPECT_TRUE(refusedAtX || atR == "refused") << atR;
    // x's item calls y straight through; y still serves after x is shut down and gone.
    std::optional<Answer> fromX = callAsAWrapperDoes(*x, [&] { return onY.call(); });
    ASSERT_TRUE(fromX.has_value());
    expectRanOn(*fromX, threadId, "x's item calling y");
    shutDown(*x);
    x.reset();
    const std::optional<Answer> afterX = callFromAnotherThread(onY);
    ASSERT_TRUE(afterX.has_value());
    expectRanOn(*afterX, threadId, "y after x went");
    onY.release();
    r->shutdown();
    shutDown(*y);
    thread.stop();
    delete context;
  }
}

// Adapters made, used and shut down one after another on one long-lived context leave nothing of
// theirs among its children once its loop has run their deleteLater().
TEST(QtSharedContextTest, AdaptersComeAndGoWithoutLeavingChildren) {
  QtThread thread;
  QObject* context = contextIn(&thread.get());
  for (int round = 0; round < 50; ++round) {
    auto adapter = std::make_shared<QtActiveObject>(context);
    EXPECT_EQ(callAsAWrapperDoes(*adapter, [] { return 1; }), std::optional<int>(1));
    if (round % 2 == 0) shutDown(*adapter);  // the others go unshut
  }
  ASSERT_TRUE(waitUntil([&] {
    int children = -1;
    EXPECT_TRUE(thread.run([&] { children = static_cast<int>(context->children().size()); }));
    return children == 0;
  })) << "the adapters' objects stayed among the context's children";
  thread.stop();
  delete context;
}

// A QThread whose run() is the host's own code, without exec(): there the adapter's thread is the
// context's, so a call made in run() goes straight through and a shut-down there does not wait;
// what other threads post runs only when run() processes events.
class OwnRunThread final : public QThread {
 public:
  explicit OwnRunThread(std::function<void()> body) : body_(std::move(body)) {}

 protected:
  void run() override { body_(); }

 private:
  std::function<void()> body_;
};

TEST(QtThreadWithoutExecTest, ItemsRunOnlyWhenRunProcessesEvents) {
  std::shared_ptr<QtActiveObject> adapter;
  std::unique_ptr<QObject> context;
  Gate made, posted, processed;
  std::atomic<int> ran{0};
  bool current = false;
  std::optional<Answer> inRun;
  OwnRunThread thread([&] {
    context = std::make_unique<QObject>();
    adapter = std::make_shared<QtActiveObject>(context.get());
    current = adapter->isCurrentThread();
    Where where(adapter);
    inRun = where.call();
    where.release();
    made.open();
    EXPECT_TRUE(posted.wait());
    EXPECT_EQ(ran.load(), 0);
    QCoreApplication::processEvents();
    adapter->shutdown();
    processed.open();  // last: a wait ThreadSanitizer sees, unlike QThread::wait()
  });
  thread.start();
  ASSERT_TRUE(made.wait());
  EXPECT_TRUE(current);
  ASSERT_TRUE(inRun.has_value());
  EXPECT_EQ(inRun->error, "");
  EXPECT_TRUE(adapter->postFunction([&] { ++ran; }));
  posted.open();
  ASSERT_TRUE(processed.wait());
  EXPECT_TRUE(thread.wait(static_cast<unsigned long>(std::chrono::milliseconds(kWaitBound).count())));
  EXPECT_EQ(ran.load(), 1);
  context.reset();
}

#if QEL_TEST_HAVE_GLIB
// On Qt's GLib event dispatcher a QThread iterates a GMainContext of its own, its thread default:
// a GLib adapter on it and a Qt adapter on a context in that thread share the thread. Each one's
// items run there and call the other straight through, and a cycle through both and a reference
// active object is refused.
TEST(QtGlibDispatcherTest, QtAndGlibAdaptersShareTheThread) {
  QtThread thread;
  bool onGlib = false;
  GMainContext* glibContext = nullptr;
  ASSERT_TRUE(thread.run([&] {
    onGlib = QThread::currentThread()->eventDispatcher()->inherits("QEventDispatcherGlib");
    if (onGlib) glibContext = g_main_context_ref_thread_default();
  }));
  if (!onGlib) GTEST_SKIP() << "Qt runs its Unix event dispatcher here";
  QObject* context = contextIn(&thread.get());
  std::shared_ptr<IActiveObject> adapters[2] = {std::make_shared<QtActiveObject>(context),
                                                std::make_shared<iface::ao::adapters::GlibActiveObject>(glibContext)};
  g_main_context_unref(glibContext);
  const std::thread::id threadId = thread.id();
  Where where[2] = {Where(adapters[0]), Where(adapters[1])};
  for (int side = 0; side < 2; ++side) {
    std::optional<Answer> fromOther = callAsAWrapperDoes(*adapters[1 - side], [&] { return where[side].call(); });
    ASSERT_TRUE(fromOther.has_value());
    expectRanOn(*fromOther, threadId, side == 0 ? "the GLib item's call into Qt" : "the Qt item's call into GLib");
  }
  auto r = ReferenceActiveObject::create("r");
  std::string atR;
  auto outcome = adapters[0]->callOnActiveObject(
      [&] { return r->callOnActiveObject([&] { return atR = where[1].call().error; }).get(); });
  ASSERT_TRUE(waitUntil([&] { return outcome.is_ready(); })) << "the cycle through Qt and GLib on one thread hung";
  bool refusedAtQt = false;
  try {
    outcome.get();
  } catch (const std::system_error& e) {
    refusedAtQt = isRefusedCycle(e);
  }
  // Refused at Qt, the wait left r's item queued: it has run once r is shut down.
  r->shutdown();
  EXPECT_TRUE(refusedAtQt || atR == "refused") << atR;
  for (Where& each : where) each.release();
  for (auto& adapter : adapters) shutDown(*adapter);
  thread.stop();
  delete context;
}
#endif

// Calls that take turns between a Qt adapter and a reference active object, each way at a different
// time, hundreds of times, also after the context moved to another thread: none is refused, and
// each runs where its active object runs.
TEST(QtTakingTurnsTest, CallsBothWaysWithAReferenceActiveObjectAreNeverRefused) {
  QtThread t1, t2;
  QObject* context = contextIn(&t1.get());
  auto adapter = std::make_shared<QtActiveObject>(context);
  auto r = ReferenceActiveObject::create("r");
  Where onQt(adapter), onR(r);
  const std::thread::id rId = *callAsAWrapperDoes(*r, [] { return std::this_thread::get_id(); });
  for (QtThread* loop : {&t1, &t2}) {
    const std::thread::id loopId = loop->id();
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
      std::optional<Answer> qtToR = callAsAWrapperDoes(*adapter, [&] { return onR.call(); });
      std::optional<Answer> rToQt = callAsAWrapperDoes(*r, [&] { return onQt.call(); });
      ASSERT_TRUE(qtToR.has_value() && rToQt.has_value()) << "round " << round << " hung";
      expectRanOn(*qtToR, rId, "the Qt item's call into r");
      expectRanOn(*rToQt, loopId, "r's item's call into Qt");
    }
    if (loop == &t1) {
      ASSERT_TRUE(t1.run([&] { context->moveToThread(&t2.get()); }));
    }
  }
  onQt.release();
  onR.release();
  r->shutdown();
  shutDown(*adapter);
  t1.stop();
  t2.stop();
  delete context;
}

// A QRunnable running a body of the test's (not QRunnable::create, whose std::function crosses into
// Qt's library, which a build with another standard library than Qt's cannot link). The body is
// handed over under a lock of the tasks', which ThreadSanitizer sees (it cannot see QThreadPool's).
class Task final : public QRunnable {
 public:
  explicit Task(std::function<void()> body) {
    std::lock_guard<std::mutex> lock(mutex());
    body_ = std::move(body);
  }
  void run() override {
    std::function<void()> body;
    {
      std::lock_guard<std::mutex> lock(mutex());
      body.swap(body_);
    }
    body();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex tasks;  // made before any pool thread runs a task
    return tasks;
  }
  std::function<void()> body_;
};

// QThreadPool workers call into the adapter at the same time, directly and from inside a call to a
// reference active object: every call runs on the context's thread, none is refused.
TEST(QtThreadPoolTest, PoolWorkersCallIntoTheAdapter) {
  QtThread thread;
  QObject* context = contextIn(&thread.get());
  auto adapter = std::make_shared<QtActiveObject>(context);
  auto r = ReferenceActiveObject::create("r");
  const std::thread::id threadId = thread.id();
  std::atomic<int> ranElsewhere{0};
  auto file = wrapped(adapter, [&](std::int32_t) {
    if (std::this_thread::get_id() != threadId) ++ranElsewhere;
    return true;
  });
  QThreadPool pool;
  pool.setMaxThreadCount(4);
  constexpr int kTasks = 8, kCalls = 50;
  std::atomic<int> answered{0}, failed{0};
  for (int task = 0; task < kTasks; ++task) {
    pool.start(new Task([&, task] {
      for (int call = 0; call < kCalls; ++call) {
        EXPECT_FALSE(adapter->isCurrentThread());
        try {
          const bool answer = (task % 2 == 0)
                                  ? file->checkNumberAndValue(call, 0)
                                  : r->callOnActiveObject([&] { return file->checkNumberAndValue(call, 0); }).get();
          ++(answer ? answered : failed);
        } catch (const std::exception& e) {
          ++failed;
          ADD_FAILURE() << "task " << task << ": " << e.what();
        }
      }
    }));
  }
  ASSERT_TRUE(waitUntil([&] { return answered.load() + failed.load() == kTasks * kCalls; }));
  EXPECT_TRUE(pool.waitForDone(static_cast<int>(std::chrono::milliseconds(kWaitBound).count())));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ranElsewhere.load(), 0);
  file.reset();
  r->shutdown();
  shutDown(*adapter);
  thread.stop();
  delete context;
}

// The last reference to the adapter goes inside one of its own items: the items queued behind it
// still run, there, and the wrapped object's release (posted by the wrapper) too.
TEST(QtAdapterDestroyedTest, LastReferenceDroppedInsideItsOwnItem) {
  QtThread thread;
  QObject* context = contextIn(&thread.get());
  const std::thread::id threadId = thread.id();
  std::atomic<std::thread::id> releasedOn{}, laterRanOn{};
  Gate released, laterRan, hold;
  {
    auto adapter = std::make_shared<QtActiveObject>(context);
    auto file = wrapped(
        adapter, [](std::int32_t) { return true; },
        [&] {
          releasedOn.store(std::this_thread::get_id());
          released.open();
        });
    ASSERT_TRUE(adapter->postFunction([&] { EXPECT_TRUE(hold.wait()); }));
    auto holder = std::make_shared<std::shared_ptr<IActiveObject>>(adapter);
    ASSERT_TRUE(adapter->postFunction([holder] { holder->reset(); }));
    ASSERT_TRUE(adapter->postFunction([&] {
      laterRanOn.store(std::this_thread::get_id());
      laterRan.open();
    }));
    file.reset();  // its release is queued behind
  }
  hold.open();
  ASSERT_TRUE(laterRan.wait());
  ASSERT_TRUE(released.wait());
  EXPECT_EQ(laterRanOn.load(), threadId);
  EXPECT_EQ(releasedOn.load(), threadId);
  thread.stop();
  delete context;
}

// The context goes from one of the adapter's own items, deleted there or by deleteLater: what was
// queued before runs, what is queued behind the deletion is destroyed unrun (a waiting caller hears
// of it, never hangs), later posts are refused, and a shut-down ends.
TEST(QtContextDeletedTest, ContextDeletedFromItsOwnItem) {
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "deleteLater" : "delete");
    QtThread thread;
    QObject* context = contextIn(&thread.get());
    auto adapter = std::make_shared<QtActiveObject>(context);
    Gate hold;
    std::atomic<int> before{0};
    ASSERT_TRUE(adapter->postFunction([&] { EXPECT_TRUE(hold.wait()); }));
    ASSERT_TRUE(adapter->postFunction([&] { ++before; }));
    ASSERT_TRUE(adapter->postFunction([context, later] {
      if (later) {
        context->deleteLater();
      } else {
        delete context;
      }
    }));
    auto behind = adapter->callOnActiveObject([] { return 1; });
    hold.open();
    ASSERT_TRUE(waitUntil([&] { return behind.is_ready(); })) << "the call queued behind the deletion hangs";
    if (later) {
      // Queued before the deferred deletion's event: it may run first.
      try {
        EXPECT_EQ(behind.get(), 1);
      } catch (const std::future_error&) {
      }
    } else {
      EXPECT_THROW(behind.get(), std::future_error);
    }
    EXPECT_EQ(before.load(), 1);
    ASSERT_TRUE(waitUntil([&] { return !adapter->postFunction([] {}); })) << "posts after the deletion accepted";
    EXPECT_THROW(adapter->postAction(nullptr), std::runtime_error);
    EXPECT_FALSE(adapter->isCurrentThread());
    shutDown(*adapter);
    thread.stop();
  }
}

}  // namespace
}  // namespace qel::testing::adapters
