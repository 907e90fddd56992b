// The Qt adapter and the QCoreApplication's lifetime: adapters made before the application exists,
// used while it runs, and living on after it was destroyed. Its own main: each case makes (and
// destroys) the application itself, one at a time, as a host's main does.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "adapters/qt/QtActiveObject.h"
#include "dispatch/CallOnActiveObject.h"
#include "tests/adapters/HostLoops.h"
#include "tests/support/Bounded.h"

namespace qel::testing::adapters {
namespace {

using iface::ao::adapters::QtActiveObject;

// A QCoreApplication of the test's, made and destroyed as a host's main makes it.
class Application {
 public:
  Application() : application_(argc_, argv_) {}
  // Runs exec() until `done` holds (checked on every item the main thread runs) or the bound ends;
  // whether `done` held.
  template <class Done>
  bool execUntil(Done done) {
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
      if (done()) QCoreApplication::quit();
    });
    poll.start(1);
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &bound, [] { QCoreApplication::quit(); });
    bound.start(static_cast<int>(std::chrono::milliseconds(kWaitBound).count()));
    QCoreApplication::exec();
    return done();
  }

 private:
  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication application_;
};

// A QThread quit and waited for when it goes, also when a test fails early.
class Thread final : public QThread {
 public:
  ~Thread() override {
    quit();
    wait();
  }
};

// Adapters made before the application exists, on a context in the main thread and on one in a
// QThread started then: the main thread is the main context's adapter's from the start, what was
// posted before runs once the application's exec() runs, and the QThread runs its items at once.
TEST(QtApplicationLifetimeTest, AdaptersMadeBeforeTheApplicationExists) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  QObject mainContext;
  auto onMain = std::make_shared<QtActiveObject>(&mainContext);
  EXPECT_TRUE(onMain->isCurrentThread());
  std::atomic<std::thread::id> ranOn{};
  ASSERT_TRUE(onMain->postFunction([&] { ranOn.store(std::this_thread::get_id()); }));
  auto threadContext = std::make_unique<QObject>();  // deleted once the thread has stopped
  Thread thread;
  thread.start();
  threadContext->moveToThread(&thread);
  auto onThread = std::make_shared<QtActiveObject>(threadContext.get());
  // Qt delivers no event while no application exists: the adapter runs what it dropped, there.
  auto fromThread = onThread->callOnActiveObject([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(waitUntil([&] { return fromThread.is_ready(); })) << "a QThread ran no item before the application";
  std::thread::id threadId;
  EXPECT_NO_THROW(threadId = fromThread.get()) << "the call before the application was dropped unrun";
  EXPECT_NE(threadId, std::this_thread::get_id());
  std::atomic<std::thread::id> functionRanOn{};
  ASSERT_TRUE(onThread->postFunction([&] { functionRanOn.store(std::this_thread::get_id()); }));
  EXPECT_TRUE(waitUntil([&] { return functionRanOn.load() != std::thread::id(); })) << "a posted function was lost";
  EXPECT_EQ(functionRanOn.load(), threadId);
  {
    Application application;
    EXPECT_TRUE(application.execUntil([&] { return ranOn.load() != std::thread::id(); }))
        << "the item posted before the application never ran";
    EXPECT_EQ(ranOn.load(), std::this_thread::get_id());
    onMain->shutdown();
    BoundedThread shutdown([&] { onThread->shutdown(); }, "shutdown()");
    EXPECT_TRUE(shutdown.finishWithin());
  }
}

// The application is destroyed while adapters live: one on a context in a QThread goes on serving;
// one on a context in the main thread keeps what is posted to it until a later application's exec()
// runs it there; both shut down.
TEST(QtApplicationLifetimeTest, AdaptersOutliveTheApplication) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  QObject mainContext;
  auto onMain = std::make_shared<QtActiveObject>(&mainContext);
  auto threadContext = std::make_unique<QObject>();  // deleted once the thread has stopped
  Thread thread;
  std::shared_ptr<QtActiveObject> onThread;
  {
    Application application;
    thread.start();
    threadContext->moveToThread(&thread);
    onThread = std::make_shared<QtActiveObject>(threadContext.get());
    std::atomic<bool> ran{false};
    ASSERT_TRUE(onMain->postFunction([&] { ran.store(true); }));
    EXPECT_TRUE(application.execUntil([&] { return ran.load(); }));
  }
  auto fromThread = onThread->callOnActiveObject([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(waitUntil([&] { return fromThread.is_ready(); })) << "the QThread stopped serving with the application";
  std::thread::id threadId;
  EXPECT_NO_THROW(threadId = fromThread.get()) << "the call after the application was dropped unrun";
  EXPECT_NE(threadId, std::this_thread::get_id());
  // An adapter made now serves too.
  auto late = std::make_shared<QtActiveObject>(threadContext.get());
  auto fromLate = late->callOnActiveObject([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(waitUntil([&] { return fromLate.is_ready(); }));
  EXPECT_NO_THROW(EXPECT_EQ(fromLate.get(), threadId)) << "the call to an adapter made after the application";
  BoundedThread lateShutdown([&] { late->shutdown(); }, "shutdown()");
  EXPECT_TRUE(lateShutdown.finishWithin());
  EXPECT_TRUE(onMain->isCurrentThread());
  std::atomic<std::thread::id> ranOn{};
  ASSERT_TRUE(onMain->postFunction([&] { ranOn.store(std::this_thread::get_id()); }));
  {
    Application later;
    EXPECT_TRUE(later.execUntil([&] { return ranOn.load() != std::thread::id(); }))
        << "the item posted between two applications never ran";
    EXPECT_EQ(ranOn.load(), std::this_thread::get_id());
  }
  onMain->shutdown();
  BoundedThread shutdown([&] { onThread->shutdown(); }, "shutdown()");
  EXPECT_TRUE(shutdown.finishWithin());
}

}  // namespace
}  // namespace qel::testing::adapters

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
