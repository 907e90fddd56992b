// The reference active object, through the policy its header documents: order, threads,
// exceptions, shut-down and destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "dispatch/CallOnActiveObject.h"
#include "external/ConnectionHandler.h"
#include "external/IFile.h"
#include "tests/support/Bounded.h"

namespace {

using qel::iface::ao::ReferenceActiveObject;
using qel::testing::AsyncGet;
using qel::testing::BoundedThread;
using qel::testing::futureErrorCode;
using qel::testing::Gate;
using qel::testing::waitUntil;

// Items posted before start() and after it, functions and actions mixed, run in posting order.
TEST(ReferenceActiveObject, RunsFunctionsAndActionsInPostingOrder) {
  auto activeObject = std::make_shared<ReferenceActiveObject>("fifo");
  std::vector<int> order;  // touched only on the active object's thread until `last` is done
  constexpr int kItems = 40;
  auto post = [&](int i) {
    if (i % 2 == 0) {
      EXPECT_TRUE(activeObject->postFunction([&order, i] { order.push_back(i); }));
    } else {
      activeObject->callOnActiveObject([&order, i] { order.push_back(i); });
    }
  };
  for (int i = 0; i < kItems / 2; ++i) post(i);
  activeObject->start();
  for (int i = kItems / 2; i < kItems; ++i) post(i);
  AsyncGet<void> last(activeObject->callOnActiveObject([] {}));
  ASSERT_TRUE(last.finishWithin());

  std::vector<int> expected;
  for (int i = 0; i < kItems; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

// Many threads post at once; every item runs once, on the active object's thread, and each
// thread's items keep their order.
TEST(ReferenceActiveObject, AcceptsPostsFromManyThreadsAtOnce) {
  auto activeObject = ReferenceActiveObject::create("many posters");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  std::vector<std::vector<int>> seen(kThreads);  // written on the active object's thread only
  std::atomic<int> offThread{0};
  std::atomic<int> remaining{kThreads * kPerThread};
  Gate allRan;
  Gate go;

  auto record = [&](int thread, int seq) {
    if (!activeObject->isCurrentThread()) ++offThread;
    seen[thread].push_back(seq);
    if (--remaining == 0) allRan.open();
  };
  std::vector<std::unique_ptr<BoundedThread>> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.push_back(std::make_unique<BoundedThread>([&, t] {
      EXPECT_TRUE(go.wait());
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 2 == 0) {
          EXPECT_TRUE(activeObject->postFunction([&record, t, i] { record(t, i); }));
        } else {
          activeObject->callOnActiveObject([&record, t, i] { record(t, i); });
        }
      }
    }));
  }
  go.open();
  for (auto& poster : posters) ASSERT_TRUE(poster->finishWithin());
  ASSERT_TRUE(allRan.wait());

  EXPECT_EQ(offThread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread)) << "thread " << t;
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(ReferenceActiveObject, IsCurrentThreadOnlyOnItsOwnThread) {
  auto first = ReferenceActiveObject::create("first");
  auto second = ReferenceActiveObject::create("second");
  EXPECT_FALSE(first->isCurrentThread());
  EXPECT_FALSE(second->isCurrentThread());
  auto onFirst =
      first->callOnActiveObject([&] { return std::make_pair(first->isCurrentThread(), second->isCurrentThread()); });
  auto onSecond =
      second->callOnActiveObject([&] { return std::make_pair(first->isCurrentThread(), second->isCurrentThread()); });
  AsyncGet<std::pair<bool, bool>> a(std::move(onFirst));
  AsyncGet<std::pair<bool, bool>> b(std::move(onSecond));
  ASSERT_TRUE(a.finishWithin());
  ASSERT_TRUE(b.finishWithin());
  EXPECT_EQ(a.result(), std::make_optional(std::make_pair(true, false)));
  EXPECT_EQ(b.result(), std::make_optional(std::make_pair(false, true)));
}

// An exception that leaves an item goes to the error handler and the thread goes on; the exception
// of a call somebody waits for goes to that caller alone. A handler that throws is ignored.
TEST(ReferenceActiveObject, AnEscapingExceptionGoesToTheHandlerAndTheThreadGoesOn) {
  auto activeObject = ReferenceActiveObject::create("handler");
  std::mutex mutex;
  std::vector<std::string> reported;  // guarded by mutex
  activeObject->setErrorHandler([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mutex);
      reported.emplace_back(e.what());
    }
  });

  EXPECT_TRUE(activeObject->postFunction([] { throw std::runtime_error("from a function"); }));
  qel::iface::ao::postOnActiveObject(*activeObject, [] { throw std::runtime_error("from an action"); });
  AsyncGet<bool> failed(
      activeObject->callOnActiveObject([]() -> bool { throw std::runtime_error("from a waited call"); }));
  AsyncGet<bool> after(activeObject->callOnActiveObject([] { return true; }));
  ASSERT_TRUE(failed.finishWithin());
  ASSERT_TRUE(after.finishWithin());
  ASSERT_TRUE(failed.error());
  EXPECT_THROW(std::rethrow_exception(failed.error()), std::runtime_error);
  EXPECT_EQ(after.result(), std::optional<bool>(true));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(reported, (std::vector<std::string>{"from a function", "from an action"}));
  }

  activeObject->setErrorHandler([](std::exception_ptr) { throw std::logic_error("the handler fails too"); });
  EXPECT_TRUE(activeObject->postFunction([] { throw std::runtime_error("again"); }));
  AsyncGet<bool> stillRunning(activeObject->callOnActiveObject([] { return true; }));
  ASSERT_TRUE(stillRunning.finishWithin());
  EXPECT_EQ(stillRunning.result(), std::optional<bool>(true));
}

// Where the object that holds it was destroyed.
struct ReleaseProbe {
  ReleaseProbe(const ReferenceActiveObject* activeObject, std::atomic<bool>* onActiveObject,
               std::atomic<bool>* released)
      : activeObject(activeObject), onActiveObject(onActiveObject), released(released) {}
  ReleaseProbe(const ReleaseProbe&) = delete;
  ReleaseProbe& operator=(const ReleaseProbe&) = delete;
  const ReferenceActiveObject* activeObject;
  std::atomic<bool>* onActiveObject;
  std::atomic<bool>* released;
  ~ReleaseProbe() {
    *onActiveObject = activeObject->isCurrentThread();
    *released = true;
  }
};

struct ShutdownCase {
  const char* name;
  bool started;
};
void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

class ReferenceActiveObjectShutdown : public ::testing::TestWithParam<ShutdownCase> {};

// Items queued at shut-down: on a started active object the functions still run, in order, and
// the actions are destroyed unrun on its thread; without a thread everything is destroyed unrun
// on the thread that shuts down. Either way a waiter for an action gets broken_promise.
// The items are queued before start() and the first one shuts the active object down from its
// own thread, so all of them are still queued at that moment.
TEST_P(ReferenceActiveObjectShutdown, SettlesQueuedItemsAsDocumented) {
  const ShutdownCase& c = GetParam();
  auto activeObject = std::make_shared<ReferenceActiveObject>("shutdown");
  ReferenceActiveObject* self = activeObject.get();
  std::vector<std::string> ran;  // written on the active object's thread until shutdown() returned
  bool functionsOnActiveObject = true;
  std::atomic<bool> actionRan{false};
  std::atomic<bool> released{false};
  std::atomic<bool> releasedOnActiveObject{false};

  if (c.started) {
    EXPECT_TRUE(activeObject->postFunction([self] { self->shutdown(); }));
  }
  EXPECT_TRUE(activeObject->postFunction([&] {
    ran.push_back("first function");
    functionsOnActiveObject = functionsOnActiveObject && self->isCurrentThread();
  }));
  auto probe = std::make_shared<ReleaseProbe>(self, &releasedOnActiveObject, &released);
  auto result = activeObject->callOnActiveObject([probe = std::move(probe), &actionRan] { actionRan = true; });
  EXPECT_TRUE(activeObject->postFunction([&] {
    ran.push_back("second function");
    functionsOnActiveObject = functionsOnActiveObject && self->isCurrentThread();
  }));
  if (c.started) activeObject->start();
  activeObject->shutdown();

  EXPECT_EQ(activeObject->queuedItems(), 0u);
  EXPECT_FALSE(actionRan);
  EXPECT_TRUE(released);
  EXPECT_EQ(releasedOnActiveObject.load(), c.started);
  if (c.started) {
    EXPECT_EQ(ran, (std::vector<std::string>{"first function", "second function"}));
    EXPECT_TRUE(functionsOnActiveObject);
  } else {
    EXPECT_TRUE(ran.empty());
  }
  AsyncGet<void> waiter(std::move(result));
  ASSERT_TRUE(waiter.finishWithin());
  EXPECT_EQ(futureErrorCode(waiter.error()), std::future_errc::broken_promise);
}

INSTANTIATE_TEST_SUITE_P(Policy, ReferenceActiveObjectShutdown,
                         ::testing::Values(ShutdownCase{"Started", true}, ShutdownCase{"NeverStarted", false}),
                         [](const ::testing::TestParamInfo<ShutdownCase>& info) {
                           return std::string(info.param.name);
                         });

// After shut-down: postAction refuses with a clear std::runtime_error (and a call's captures are
// released on the calling thread); postFunction returns false and copies nothing, so the
// caller's function, and what it holds, is destroyed on the caller's thread; start() refuses.
TEST(ReferenceActiveObject, RefusesWorkAfterShutdown) {
  auto activeObject = ReferenceActiveObject::create("closed");
  activeObject->shutdown();

  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> captureWatch = capture;
  try {
    activeObject->callOnActiveObject([capture = std::move(capture)] { return true; });
    ADD_FAILURE() << "postAction accepted work after shutdown";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("closed"), std::string::npos) << message;
    EXPECT_NE(message.find("shut down"), std::string::npos) << message;
  }
  EXPECT_TRUE(captureWatch.expired());

  auto held = std::make_shared<int>(0);
  std::function<void()> function = [held] {};
  const long before = held.use_count();
  EXPECT_FALSE(activeObject->postFunction(function));
  EXPECT_EQ(held.use_count(), before) << "a refused function was copied";
  function = nullptr;
  EXPECT_EQ(held.use_count(), 1);

  EXPECT_THROW(activeObject->start(), std::logic_error);
}

// The last reference dropped by an item on the active object's own thread: the destructor runs
// there and returns (it cannot join its own thread), and the thread finishes on its own.
TEST(ReferenceActiveObject, DroppingTheLastReferenceOnItsOwnThreadDoesNotDeadlock) {
  auto activeObject = ReferenceActiveObject::create("self-owned");
  std::weak_ptr<ReferenceActiveObject> watch = activeObject;
  auto gate = std::make_shared<Gate>();
  auto destroyed = std::make_shared<Gate>();
  struct Holder {
    Holder(std::shared_ptr<ReferenceActiveObject> activeObject, std::shared_ptr<Gate> destroyed)
        : activeObject(std::move(activeObject)), destroyed(std::move(destroyed)) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
      activeObject.reset();  // the last reference: the active object is destroyed here
      destroyed->open();
    }
    std::shared_ptr<ReferenceActiveObject> activeObject;
    std::shared_ptr<Gate> destroyed;
  };
  auto holder = std::make_shared<Holder>(activeObject, destroyed);
  EXPECT_TRUE(activeObject->postFunction([holder, gate] { EXPECT_TRUE(gate->wait()); }));
  holder.reset();
  activeObject.reset();
  gate->open();
  EXPECT_TRUE(destroyed->wait()) << "the destructor did not return on the active object's own thread";
  EXPECT_TRUE(watch.expired());
}

// A loopback call in flight while the host has let go of its own references. The stub active
// object's thread waits in a call posted to the proxy active object (through a proxy of a second
// broker set that lives on the proxy active object alone); meanwhile the proxy active object's
// thread drops the last reference to the stub active object, held by a proxy-side wrapper of the
// host's broker set. The stub active object's destructor then runs on the proxy active object's
// thread: joining the stub thread there would wait for ever, since that thread waits for the
// very thread that would join it.
TEST(ReferenceActiveObject, DestroyedOnAnotherActiveObjectsThreadItDoesNotWaitForItsThread) {
  using namespace qel::iface::filemanageri;
  struct AnswerFile final : IFile {
    bool checkNumberAndValue(std::int32_t number, std::int64_t value) override { return number == value; }
    void applyNumberToFile(std::int32_t) override {}
  };
  auto stubSide = ReferenceActiveObject::create("stub side");
  auto proxySide = ReferenceActiveObject::create("proxy side");
  std::weak_ptr<ReferenceActiveObject> stubSideWatch = stubSide;
  auto connection = std::make_shared<qel::proglibs::ipc2::ConnectionHandler>();

  auto onProxySide = MakeActiveObjectInterfaceBrokers(proxySide, proxySide);
  onProxySide->broker->makeFileStub(nullptr, 1, connection, onProxySide, std::make_shared<AnswerFile>());
  auto fileOnProxySide =
      std::dynamic_pointer_cast<IFile>(onProxySide->broker->makeFileProxy(1, connection, onProxySide));
  auto hostBrokers = MakeActiveObjectInterfaceBrokers(stubSide, proxySide);
  std::shared_ptr<qel::proglibs::ipc2::IProxy> holdsStubSide =
      hostBrokers->broker->makeFileProxy(1, connection, hostBrokers);

  auto letGo = std::make_shared<Gate>();
  auto answered = std::make_shared<Gate>();
  ASSERT_TRUE(proxySide->postFunction([holdsStubSide = std::move(holdsStubSide), letGo]() mutable {
    EXPECT_TRUE(letGo->wait());
    holdsStubSide.reset();  // the last reference to the stub active object
  }));
  ASSERT_TRUE(stubSide->postFunction([fileOnProxySide, answered] {
    EXPECT_TRUE(fileOnProxySide->checkNumberAndValue(5, 5));
    answered->open();
  }));
  ASSERT_TRUE(waitUntil([&] { return proxySide->queuedItems() == 1; })) << "the call was not posted";
  hostBrokers.reset();
  stubSide.reset();
  letGo->open();

  const bool ok = answered->wait();
  EXPECT_TRUE(ok) << "the stub active object's destructor waited for its thread, which waited for the destroying one";
  if (!ok) {
    new std::shared_ptr<ReferenceActiveObject>(proxySide);  // both threads are stuck: keep them from being joined
    return;
  }
  EXPECT_TRUE(waitUntil([&] { return stubSideWatch.expired(); }));
  EXPECT_TRUE(fileOnProxySide->checkNumberAndValue(2, 2)) << "the proxy active object stopped";
}

// The old handler holds the last reference to something whose release posts to this very active
// object (as a wrapper's release does): replacing the handler must not destroy it under the lock
// that the post takes too.
TEST(ReferenceActiveObject, ReplacingTheErrorHandlerReleasesTheOldOneOutsideTheLock) {
  auto activeObject = ReferenceActiveObject::create("handler swap");
  auto released = std::make_shared<Gate>();
  struct PostsWhenReleased {
    PostsWhenReleased(ReferenceActiveObject* activeObject, std::shared_ptr<Gate> released)
        : activeObject(activeObject), released(std::move(released)) {}
    PostsWhenReleased(const PostsWhenReleased&) = delete;
    PostsWhenReleased& operator=(const PostsWhenReleased&) = delete;
    ~PostsWhenReleased() {
      EXPECT_TRUE(activeObject->postFunction([released = released] { released->open(); }));
    }
    ReferenceActiveObject* activeObject;
    std::shared_ptr<Gate> released;
  };
  auto held = std::make_shared<PostsWhenReleased>(activeObject.get(), released);
  activeObject->setErrorHandler([held = std::move(held)](std::exception_ptr) {});
  BoundedThread replacing([&] { activeObject->setErrorHandler(nullptr); }, "setErrorHandler");
  ASSERT_TRUE(replacing.finishWithin()) << "setErrorHandler deadlocked on the old handler's release";
  EXPECT_TRUE(released->wait());
}

}  // namespace
