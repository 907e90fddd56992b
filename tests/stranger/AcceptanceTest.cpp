// A stranger's acceptance of the library: every scenario a host meets, through
// MakeActiveObjectInterfaceBrokers and the stubs and proxies it makes over the loopback connection,
// on every kind of active object (Kinds.h). Two hosts, X and Y, each a loop with a stub and a proxy
// active object on it (two active objects sharing its thread, where the kind has several), serve
// each other over one connection:
// - calls from other threads run on the active object's thread and return its result; calls on
//   that thread from the host's own handler go straight through; notifications return at once and
//   run in order;
// - X's stub calls Y synchronously, later Y's calls X, for many turns, none refused;
// - a true cycle (X waits for Y while Y calls X, straight back or through X's other active object)
//   is refused at its closing call, also when it is the first thing the loops run;
// - the host drops the broker, wrappers, stubs, proxies and active objects in every order with a
//   call in flight and a notification queued: both finish, and what was wrapped is released on
//   its active object's thread;
// - the host shuts its active objects down from outside and from their own threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "broker/ActiveObjectInterfaceBroker.h"
#include "external/ConnectionHandler.h"
#include "external/IFile.h"
#include "external/IFileRecoveryListener.h"
#include "tests/stranger/Kinds.h"
#include "tests/support/Bounded.h"
#include "tests/support/Refusal.h"

#if QEL_TEST_HAVE_QT
// LeakSanitizer: a QThread's data that Qt frees only once the thread has exited, after wait().
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:QThread::QThread\n"; }
#endif

namespace qel::testing::stranger {
namespace {

using iface::filemanageri::IFile;
using iface::filemanageri::IFileRecoveryListener;
using iface::filemanageri::InterfaceBrokers;
using iface::filemanageri::MakeActiveObjectInterfaceBrokers;
using proglibs::ipc2::ConnectionHandler;
using proglibs::ipc2::IStub;

// Ends the binary when `done` is false: threads are stuck for good.
void mustNotHang(bool done, const char* what) {
  if (done) return;
  std::fprintf(stderr, "%s did not happen within %lld s: a hang; aborting\n", what,
               static_cast<long long>(kWaitBound.count()));
  std::abort();
}

// Runs `body` on a client thread of its own and waits for it.
void fromClient(const std::function<void()>& body) {
  BoundedThread client(body, "a client");
  mustNotHang(client.finishWithin(), "a client's call");
}

// Where a wrapped object was released: how often, and whether on its loop's thread each time.
struct Released {
  std::atomic<int> times{0};
  std::atomic<int> offTheLoop{0};
};

// A file whose operations run a body of the test's and whose release is recorded.
class TestFile final : public IFile {
 public:
  using Body = std::function<bool(std::int32_t, std::int64_t)>;
  TestFile(Body body, const Loop& loop, std::shared_ptr<Released> released)
      : body_(std::move(body)), loop_(loop), released_(std::move(released)) {}
  ~TestFile() override {
    if (!loop_.onLoopThread()) ++released_->offTheLoop;
    ++released_->times;
  }
  TestFile(const TestFile&) = delete;
  TestFile& operator=(const TestFile&) = delete;
  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override { return body_(number, value); }
  void applyNumberToFile(std::int32_t number) override { body_(number, 0); }

 private:
  Body body_;
  const Loop& loop_;
  std::shared_ptr<Released> released_;
};

// What a listener received: each notification's number, in order, and how many ran off its loop.
struct Notified {
  std::vector<int> numbers() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
  int off() const {
    std::lock_guard<std::mutex> lock(mutex);
    return offTheLoop;
  }
  mutable std::mutex mutex;
  std::vector<int> received;  // guarded by mutex
  int offTheLoop = 0;         // guarded by mutex
};

// A listener that records its notifications and its release.
class TestListener final : public IFileRecoveryListener {
 public:
  TestListener(const Loop& loop, std::shared_ptr<Notified> notified, std::shared_ptr<Released> released)
      : loop_(loop), notified_(std::move(notified)), released_(std::move(released)) {}
  ~TestListener() override {
    if (!loop_.onLoopThread()) ++released_->offTheLoop;
    ++released_->times;
  }
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;
  void notifyObject(std::shared_ptr<void> object) override {
    std::lock_guard<std::mutex> lock(notified_->mutex);
    notified_->received.push_back(object ? *static_cast<int*>(object.get()) : -1);
    if (!loop_.onLoopThread()) ++notified_->offTheLoop;
  }

 private:
  const Loop& loop_;
  std::shared_ptr<Notified> notified_;
  std::shared_ptr<Released> released_;
};

std::shared_ptr<void> numbered(int number) { return std::make_shared<int>(number); }

// One host: a loop, its stub and proxy active objects, and the broker record over them.
struct Side {
  explicit Side(Kind kind)
      : loop(makeLoop(kind)),
        stubAo(loop->makeActiveObject()),
        proxyAo(loop->makeActiveObject()),
        brokers(MakeActiveObjectInterfaceBrokers(stubAo, proxyAo)) {}

  // Serves `object` under `id`; returns the stub and sets `wrapper` to the stub-side wrapper.
  std::shared_ptr<IStub> serve(const std::shared_ptr<ConnectionHandler>& connection, int id,
                               std::shared_ptr<IFile> object, std::shared_ptr<IFile>& wrapper) {
    auto stub = brokers->broker->makeFileStub(nullptr, id, connection, brokers, std::move(object));
    wrapper = brokers->broker->InterfaceBroker::getFileInstance(stub);
    EXPECT_TRUE(wrapper);
    return stub;
  }
  std::shared_ptr<IStub> serve(const std::shared_ptr<ConnectionHandler>& connection, int id,
                               std::shared_ptr<IFileRecoveryListener> object,
                               std::shared_ptr<IFileRecoveryListener>& wrapper) {
    auto stub = brokers->broker->makeFileRecoveryListenerStub(nullptr, id, connection, brokers, std::move(object));
    wrapper = brokers->broker->InterfaceBroker::getFileRecoveryListenerInstance(stub);
    EXPECT_TRUE(wrapper);
    return stub;
  }
  std::shared_ptr<IFile> fileProxy(const std::shared_ptr<ConnectionHandler>& connection, int id) {
    auto proxy = std::dynamic_pointer_cast<IFile>(brokers->broker->makeFileProxy(id, connection, brokers));
    EXPECT_TRUE(proxy);
    return proxy;
  }
  std::shared_ptr<IFileRecoveryListener> listenerProxy(const std::shared_ptr<ConnectionHandler>& connection, int id) {
    auto proxy = std::dynamic_pointer_cast<IFileRecoveryListener>(
        brokers->broker->makeFileRecoveryListenerProxy(id, connection, brokers));
    EXPECT_TRUE(proxy);
    return proxy;
  }
  // The host's end: drops its references, shuts the proxy active object down, then the stub one.
  void finish() {
    brokers.reset();
    if (proxyAo && proxyAo != stubAo) shutDownFromOutside(*proxyAo);
    proxyAo.reset();
    stubAo.reset();
    loop->destroyLoop();
  }

  std::unique_ptr<Loop> loop;
  std::shared_ptr<IActiveObject> stubAo;
  std::shared_ptr<IActiveObject> proxyAo;
  std::shared_ptr<InterfaceBrokers> brokers;
};

// Two hosts over one loopback connection. Destruction: the test has dropped its stubs, wrappers
// and proxies; the connection goes, then Y's host ends (its proxies' releases may let go of X's
// stubs), then X's.
struct World {
  explicit World(Kind kind) : x(kind), y(kind) {}
  ~World() {
    connection.reset();
    y.finish();
    x.finish();
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Side x;
  Side y;
  std::shared_ptr<ConnectionHandler> connection = std::make_shared<ConnectionHandler>();
};

// The matrix: each scenario below on each kind K (a KindOf<Kind>).
template <class K>
class StrangerTest : public ::testing::Test {
 protected:
  static constexpr Kind kind = K::kind;
};

// The kinds this build has.
#if QEL_TEST_HAVE_ASIO
#define QEL_STRANGER_ASIO_KINDS                                                                                  \
  , KindOf<Kind::asioRun>, KindOf<Kind::asioRunOneLoop>, KindOf<Kind::asioPollLoop>, KindOf<Kind::asioRunNamed>, \
      KindOf<Kind::asioRunOneLoopNamed>, KindOf<Kind::asioPollLoopNamed>
#else
#define QEL_STRANGER_ASIO_KINDS
#endif
#if QEL_TEST_HAVE_GLIB
#define QEL_STRANGER_GLIB_KINDS                                                                        \
  , KindOf<Kind::glibPushedMainLoop>, KindOf<Kind::glibMainLoop>, KindOf<Kind::glibBlockingIteration>, \
      KindOf<Kind::glibPollingIteration>
#else
#define QEL_STRANGER_GLIB_KINDS
#endif
#if QEL_TEST_HAVE_QT
#define QEL_STRANGER_QT_KINDS , KindOf<Kind::qtThread>
#else
#define QEL_STRANGER_QT_KINDS
#endif
using Kinds =
    ::testing::Types<KindOf<Kind::reference>, KindOf<Kind::hostThread>, KindOf<Kind::sharedThread>,
                     KindOf<Kind::hostStrand> QEL_STRANGER_ASIO_KINDS QEL_STRANGER_GLIB_KINDS QEL_STRANGER_QT_KINDS>;

// Names the typed tests after their kind (StrangerTest/QtThread.<scenario>).
struct KindNames {
  template <class K>
  static std::string GetName(int) {
    return kindName(K::kind);
  }
};
TYPED_TEST_SUITE(StrangerTest, Kinds, KindNames);

// Set while a host handler of the test's runs, so a file can tell a direct call from a posted one.
thread_local bool insideHostHandler = false;

// ---------------------------------------------------------------------------------------------
// A call from a client thread, through Y's proxy or X's own stub-side wrapper, runs on X's thread
// and returns its result; from the host's own handler on X's thread, through the wrapper and
// through X's own proxy, it runs inside that handler, and so does a notification through X's
// listener wrapper. Notifications through Y's proxy return
// while both loops are busy, neither loop waits for the other, and X's listener gets them in order
// on its thread.
TYPED_TEST(StrangerTest, CallsRunOnTheActiveObjectsThreadAndNotificationsInOrder) {
  World w(TestFixture::kind);
  std::atomic<int> offX{0}, insideHandler{0};
  auto fileReleased = std::make_shared<Released>();
  auto listenerReleased = std::make_shared<Released>();
  auto notified = std::make_shared<Notified>();
  auto listener = std::make_shared<TestListener>(*w.x.loop, notified, listenerReleased);
  std::shared_ptr<IFile> wrapper;
  std::shared_ptr<IFileRecoveryListener> listenerWrapper;
  auto fileStub = w.x.serve(w.connection, 1,
                            std::make_shared<TestFile>(
                                [&](std::int32_t number, std::int64_t value) {
                                  if (!w.x.loop->onLoopThread()) ++offX;
                                  if (insideHostHandler) ++insideHandler;
                                  return number == value;
                                },
                                *w.x.loop, fileReleased),
                            wrapper);
  auto listenerStub = w.x.serve(w.connection, 2, listener, listenerWrapper);
  auto fromY = w.y.fileProxy(w.connection, 1);
  auto fromX = w.x.fileProxy(w.connection, 1);
  auto listenerFromY = w.y.listenerProxy(w.connection, 2);

  std::vector<std::string> fromAClient;
  fromClient([&] {
    for (std::int64_t value : {3, 4}) {
      fromAClient.push_back(
          outcomeOf([&] { fromAClient.push_back(fromY->checkNumberAndValue(3, value) ? "t" : "f"); }));
      fromAClient.push_back(
          outcomeOf([&] { fromAClient.push_back(wrapper->checkNumberAndValue(5, value) ? "t" : "f"); }));
    }
  });
  EXPECT_EQ(fromAClient,
            (std::vector<std::string>{"t", "answered", "f", "answered", "f", "answered", "f", "answered"}));
  EXPECT_EQ(insideHandler.load(), 0);

  std::vector<std::string> onX;
  w.x.loop->runOn([&] {
    insideHostHandler = true;
    onX.push_back(outcomeOf([&] { onX.push_back(wrapper->checkNumberAndValue(6, 6) ? "t" : "f"); }));
    onX.push_back(outcomeOf([&] { onX.push_back(fromX->checkNumberAndValue(7, 7) ? "t" : "f"); }));
    insideHostHandler = false;
    onX.push_back(outcomeOf([&] { listenerWrapper->notifyObject(numbered(100)); }));
    onX.push_back(notified->numbers() == std::vector<int>{100} ? "notified" : "not notified");
  });
  EXPECT_EQ(onX, (std::vector<std::string>{"t", "answered", "t", "answered", "answered", "notified"}));
  EXPECT_EQ(insideHandler.load(), 2) << "a call on the active object's own thread was posted";
  EXPECT_EQ(offX.load(), 0) << "a call ran off X's thread";

  // Both loops busy with the host's own work: the notifications return all the same.
  Gate holdingX, holdX, holdingY, holdY;
  w.x.loop->runHostHandler([&] {
    holdingX.open();
    EXPECT_TRUE(holdX.wait());
  });
  w.y.loop->runHostHandler([&] {
    holdingY.open();
    EXPECT_TRUE(holdY.wait());
  });
  ASSERT_TRUE(holdingX.wait() && holdingY.wait());
  constexpr int kNotifications = 5;
  {
    BoundedThread client(
        [&] {
          for (int i = 0; i < kNotifications; ++i) {
            listenerFromY->notifyObject(numbered(i));
          }
        },
        "a notifying client");
    const bool returned = client.finishWithin(kWaitBound / 4);
    holdY.open();
    EXPECT_TRUE(returned) << "a notification waited for its listener";
    // Y passes the notifications on to X, which is still busy, and goes on to the next item.
    bool yWentOn = false;
    auto wentOn = std::make_shared<Gate>();
    w.y.loop->runHostHandler([wentOn] { wentOn->open(); });
    yWentOn = wentOn->wait(kWaitBound / 4);
    holdX.open();
    EXPECT_TRUE(yWentOn) << "Y waited for X's listener";
  }
  ASSERT_TRUE(waitUntil([&] { return notified->numbers().size() >= kNotifications + 1; }));
  EXPECT_EQ(notified->numbers(), (std::vector<int>{100, 0, 1, 2, 3, 4}));
  EXPECT_EQ(notified->off(), 0) << "a notification ran off X's thread";

  fromY.reset();
  fromX.reset();
  listenerFromY.reset();
  wrapper.reset();
  listenerWrapper.reset();
  fileStub.reset();
  listenerStub.reset();
  listener.reset();
  w.connection.reset();
  ASSERT_TRUE(waitUntil([&] { return fileReleased->times.load() == 1 && listenerReleased->times.load() == 1; }));
  EXPECT_EQ(fileReleased->offTheLoop.load() + listenerReleased->offTheLoop.load(), 0)
      << "a wrapped object was released off X's thread";
}

// ---------------------------------------------------------------------------------------------
// X's stub calls Y's through X's proxy synchronously, and at other times Y's calls X's through Y's
// proxy: started by a client's call to either side in turn; then started by the host's own
// handlers, where Y's answer queues the host's next handler on Y, whose call into X's stub then
// comes maybe before X has quite left its wait, and so on, back and forth. Never refused, never
// stuck.
TYPED_TEST(StrangerTest, CallsBothWaysAtDifferentTimesAreNeverRefused) {
  constexpr std::int64_t kRounds = 1000;
  constexpr std::int32_t kServe = 1, kCall = 2, kCallOnce = 3, kAnswer = 4;
  World w(TestFixture::kind);
  Side* sides[2] = {&w.x, &w.y};
  std::shared_ptr<IFile> wrappers[2], towardOther[2];
  std::shared_ptr<IStub> stubs[2];
  auto released = std::make_shared<Released>();
  std::atomic<std::int64_t> served{0};
  std::mutex mutex;
  std::vector<std::string> failures;  // guarded by mutex
  Gate finished;
  std::function<bool(int, std::int32_t, std::int64_t)> body = [&](int side, std::int32_t number, std::int64_t round) {
    if (!sides[side]->loop->onLoopThread()) {
      std::lock_guard<std::mutex> lock(mutex);
      failures.push_back("a call ran off its loop's thread");
    }
    if (number == kAnswer) return true;
    if (number == kCallOnce) {
      towardOther[side]->checkNumberAndValue(kAnswer, round);
      return true;
    }
    if (number == kServe) {
      ++served;
      if (round >= kRounds) {
        finished.open();
        return true;
      }
      sides[side]->loop->runHostHandler([&, side, round] {
        const std::string outcome = outcomeOf([&] { wrappers[side]->checkNumberAndValue(kCall, round); });
        if (outcome == "answered") return;
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back(outcome);
      });
      return true;
    }
    const std::string outcome = outcomeOf([&] { towardOther[side]->checkNumberAndValue(kServe, round + 1); });
    if (outcome != "answered") {
      {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back("round " + std::to_string(round) + ": " + outcome);
      }
      finished.open();
    }
    return true;
  };
  for (int side = 0; side < 2; ++side) {
    stubs[side] = sides[side]->serve(
        w.connection, side + 1,
        std::make_shared<TestFile>([&body, side](std::int32_t n, std::int64_t v) { return body(side, n, v); },
                                   *sides[side]->loop, released),
        wrappers[side]);
  }
  towardOther[0] = w.x.fileProxy(w.connection, 2);
  towardOther[1] = w.y.fileProxy(w.connection, 1);
  // Started by a client: its call runs on one side, which calls the other, which just answers.
  fromClient([&] {
    for (std::int64_t round = 0; round < kRounds / 3; ++round) {
      // Into a side's stub, which calls the other side's; or through a side's proxy (its other
      // active object) straight into the other side's stub.
      const int side = static_cast<int>(round % 2);
      const std::string outcome = outcomeOf([&] {
        if (round % 4 < 2) {
          wrappers[side]->checkNumberAndValue(kCallOnce, round);
        } else {
          towardOther[side]->checkNumberAndValue(kAnswer, round);
        }
      });
      if (outcome == "answered") continue;
      std::lock_guard<std::mutex> lock(mutex);
      failures.push_back("a client's round " + std::to_string(round) + ": " + outcome);
    }
  });
  // Started by the host's own handler on X, each turn by the handler the answer before queued.
  w.x.loop->runHostHandler([&] { wrappers[0]->checkNumberAndValue(kCall, 0); });
  mustNotHang(finished.wait(), "the turns");
  // Nothing of the test's is still queued on either loop.
  w.x.loop->runOn([] {});
  w.y.loop->runOn([] {});
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(failures, std::vector<std::string>{});
  }
  EXPECT_EQ(served.load(), kRounds);

  for (int side = 0; side < 2; ++side) {
    wrappers[side].reset();
    towardOther[side].reset();
    stubs[side].reset();
  }
}

// ---------------------------------------------------------------------------------------------
// X waits for Y's stub, which calls X: X's stub waits and Y's stub calls back through Y's proxy
// into it, through X's proxy (X's other active object, on X's thread) into another file of Y's,
// or into a third active object on X's thread; or the host's call through X's proxy waits and
// Y's stub calls X's stub. Refused at Y's
// call, which reaches nothing; X's call gets Y's answer. Warm: after calls both ways, started by a
// client; cold: the first thing either loop runs, started by the host's own handler on X.
TYPED_TEST(StrangerTest, TrueCycleIsRefusedNeverHangs) {
  // How the cycle runs: X's stub calls Y's, which calls back into X's stub, through X's proxy
  // active object, or into a stub of a third active object on X's thread with a broker of its own
  // (which nothing else reaches); or the host's call through X's proxy reaches Y's stub, which
  // calls X's stub (an active object of X's that no call has reached yet, where the kind has two).
  enum class Route { backIntoXsStub, throughXsProxy, intoAThirdOnXsThread, fromXsProxyIntoXsStub };
  struct Case {
    const char* name;
    bool warm;
    Route route;
  };
  const Case cases[] = {{"warm, back into X's stub", true, Route::backIntoXsStub},
                        {"warm, through X's proxy", true, Route::throughXsProxy},
                        {"warm, into a third on X's thread", true, Route::intoAThirdOnXsThread},
                        {"warm, from X's proxy into X's stub", true, Route::fromXsProxyIntoXsStub},
                        {"cold, back into X's stub", false, Route::backIntoXsStub},
                        {"cold, through X's proxy", false, Route::throughXsProxy},
                        {"cold, into a third on X's thread", false, Route::intoAThirdOnXsThread},
                        {"cold, from X's proxy into X's stub", false, Route::fromXsProxyIntoXsStub}};
  constexpr std::int32_t kAnswer = 0, kCycle = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w(TestFixture::kind);
    auto released = std::make_shared<Released>();
    std::shared_ptr<IFile> xWrapper, yWrapper, otherWrapper, thirdWrapper, yFromX, xFromY, otherFromX, thirdFromY;
    auto third = w.x.loop->makeActiveObject();
    auto thirdBrokers = MakeActiveObjectInterfaceBrokers(third, third);
    std::atomic<int> targetRan{0};
    std::string atX, atY;
    auto xStub = w.x.serve(w.connection, 1,
                           std::make_shared<TestFile>(
                               [&](std::int32_t number, std::int64_t) {
                                 if (number == kCycle) {
                                   atX = outcomeOf([&] { yFromX->checkNumberAndValue(kCycle, 0); });
                                 } else {
                                   ++targetRan;
                                 }
                                 return true;
                               },
                               *w.x.loop, released),
                           xWrapper);
    auto yStub = w.y.serve(w.connection, 2,
                           std::make_shared<TestFile>(
                               [&](std::int32_t number, std::int64_t) {
                                 if (number == kCycle) {
                                   atY = outcomeOf([&] {
                                     const auto& target = c.route == Route::throughXsProxy         ? otherFromX
                                                          : c.route == Route::intoAThirdOnXsThread ? thirdFromY
                                                                                                   : xFromY;
                                     target->checkNumberAndValue(kAnswer, 0);
                                   });
                                 }
                                 return true;
                               },
                               *w.y.loop, released),
                           yWrapper);
    auto otherStub = w.y.serve(w.connection, 3,
                               std::make_shared<TestFile>(
                                   [&](std::int32_t, std::int64_t) {
                                     ++targetRan;
                                     return true;
                                   },
                                   *w.y.loop, released),
                               otherWrapper);
    auto thirdStub = thirdBrokers->broker->makeFileStub(nullptr, 4, w.connection, thirdBrokers,
                                                        std::make_shared<TestFile>(
                                                            [&](std::int32_t, std::int64_t) {
                                                              ++targetRan;
                                                              return true;
                                                            },
                                                            *w.x.loop, released));
    thirdFromY = w.y.fileProxy(w.connection, 4);
    yFromX = w.x.fileProxy(w.connection, 2);
    xFromY = w.y.fileProxy(w.connection, 1);
    otherFromX = w.x.fileProxy(w.connection, 3);
    if (c.warm) {
      fromClient([&] {
        EXPECT_EQ(outcomeOf([&] { xFromY->checkNumberAndValue(kAnswer, 0); }), "answered");
        EXPECT_EQ(outcomeOf([&] { yFromX->checkNumberAndValue(kAnswer, 0); }), "answered");
        EXPECT_EQ(outcomeOf([&] { otherFromX->checkNumberAndValue(kAnswer, 0); }), "answered");
        EXPECT_EQ(outcomeOf([&] { thirdFromY->checkNumberAndValue(kAnswer, 0); }), "answered");
      });
      targetRan = 0;
    }
    const auto& start = c.route == Route::fromXsProxyIntoXsStub ? yFromX : xWrapper;
    std::string started;
    const auto startCycle = [&] { started = outcomeOf([&] { start->checkNumberAndValue(kCycle, 0); }); };
    if (c.warm) {
      fromClient(startCycle);
    } else {
      w.x.loop->runOn(startCycle);
    }
    EXPECT_EQ(started, "answered");
    EXPECT_EQ(atY, "refused") << "the closing call of the cycle";
    EXPECT_EQ(atX, c.route == Route::fromXsProxyIntoXsStub ? "" : "answered");
    EXPECT_EQ(targetRan.load(), 0) << "the refused call ran";
    // Both go on serving.
    fromClient([&] { EXPECT_EQ(outcomeOf([&] { xFromY->checkNumberAndValue(kAnswer, 0); }), "answered"); });

    xWrapper.reset();
    yWrapper.reset();
    otherWrapper.reset();
    yFromX.reset();
    xFromY.reset();
    otherFromX.reset();
    xStub.reset();
    yStub.reset();
    otherStub.reset();
    thirdFromY.reset();
    thirdStub.reset();
    thirdBrokers.reset();
    third.reset();
  }
}

// What the host drops, in some order, in EveryDestructionOrderReleasesOnTheRightThread.
enum class DropGroup { brokers, wrappers, stubs, proxies, activeObjects };

// One order of EveryDestructionOrderReleasesOnTheRightThread: `dropAll` calls its argument with
// each group in turn.
using Group = DropGroup;
void expectEveryReleaseOnItsThread(Kind kind, bool insideTheCall,
                                   const std::function<void(const std::function<void(Group)>&)>& dropAll) {
  Side x(kind);
  Side y(kind);
  auto connection = std::make_shared<ConnectionHandler>();
  auto released = std::make_shared<Released>();
  auto entered = std::make_shared<Gate>();
  auto letGo = std::make_shared<Gate>();
  auto notified = std::make_shared<Notified>();
  std::shared_ptr<IFile> fileWrapper;
  std::shared_ptr<IFileRecoveryListener> listenerWrapper;
  std::shared_ptr<IStub> fileStub, listenerStub;
  std::shared_ptr<IFile> fileProxy;
  std::shared_ptr<IFileRecoveryListener> listenerProxy;
  std::function<void()> drops;  // set before the call enters the file
  fileStub = x.serve(connection, 1,
                     std::make_shared<TestFile>(
                         [entered, letGo, &drops, insideTheCall](std::int32_t, std::int64_t) {
                           entered->open();
                           const bool go = letGo->wait();
                           if (insideTheCall) drops();
                           return go;
                         },
                         *x.loop, released),
                     fileWrapper);
  listenerStub = x.serve(connection, 2, std::make_shared<TestListener>(*x.loop, notified, released), listenerWrapper);
  fileProxy = y.fileProxy(connection, 1);
  listenerProxy = y.listenerProxy(connection, 2);
  // A witness of where the connection goes: a file served by the plain binding library's broker,
  // which the connection alone holds. Y's proxies hold the connection, so it goes where the last
  // of them is released: on Y's thread.
  auto witnessReleased = std::make_shared<Released>();
  iface::filemanageri::InterfaceBroker plainBroker;
  plainBroker.makeFileStub(
      nullptr, 9, connection, nullptr,
      std::make_shared<TestFile>([](std::int32_t, std::int64_t) { return true; }, *y.loop, witnessReleased));
  connection.reset();
  const std::weak_ptr<IActiveObject> watch[] = {x.stubAo, x.proxyAo, y.stubAo, y.proxyAo};
  drops = [&] {
    dropAll([&](Group group) {
      switch (group) {
        case Group::brokers:
          x.brokers.reset();
          y.brokers.reset();
          break;
        case Group::wrappers:
          fileWrapper.reset();
          listenerWrapper.reset();
          break;
        case Group::stubs:
          fileStub.reset();
          listenerStub.reset();
          break;
        case Group::proxies:
          fileProxy.reset();
          listenerProxy.reset();
          break;
        case Group::activeObjects:
          x.stubAo.reset();
          x.proxyAo.reset();
          y.stubAo.reset();
          y.proxyAo.reset();
          x.loop->letGo();
          y.loop->letGo();
          break;
      }
    });
  };

  std::string answer;
  BoundedThread caller([&answer, proxy = fileProxy] { answer = outcomeOf([&] { proxy->checkNumberAndValue(1, 1); }); },
                       "the call in flight");
  ASSERT_TRUE(entered->wait());
  {
    // One queued on Y (which waits for X), one on X (busy in the call).
    BoundedThread notifier(
        [toY = listenerProxy, toX = listenerWrapper] {
          toY->notifyObject(numbered(7));
          toX->notifyObject(numbered(8));
        },
        "the notifier");
    ASSERT_TRUE(notifier.finishWithin());
  }
  if (!insideTheCall) drops();
  letGo->open();
  mustNotHang(caller.finishWithin(), "the call in flight");
  EXPECT_EQ(answer, "answered");
  // Everything goes once the releases have run; the notification ran before the listener went.
  mustNotHang(waitUntil([&] { return released->times.load() >= 2; }), "the releases");
  EXPECT_EQ(released->times.load(), 2);
  EXPECT_EQ(released->offTheLoop.load(), 0) << "a wrapped object was released off X's thread";
  mustNotHang(waitUntil([&] { return witnessReleased->times.load() >= 1; }), "the connection's release");
  EXPECT_EQ(witnessReleased->offTheLoop.load(), 0) << "Y's proxies were released off Y's thread";
  EXPECT_TRUE(waitUntil([&] {
    return std::all_of(std::begin(watch), std::end(watch), [](const auto& weak) { return weak.expired(); });
  })) << "an active object outlived every wrapper";
  // ReferenceActiveObject destroys queued actions unrun when its last reference goes: here the
  // last wrapper on Y's, dropped by the caller as its call returns, may go before Y ran the
  // notification (its class comment and the broker's say so).
  if (kind == Kind::reference) {
    EXPECT_LE(notified->numbers().size(), 2u);
  } else {
    EXPECT_EQ(notified->numbers(), (std::vector<int>{8, 7})) << "the queued notifications";
  }
  EXPECT_EQ(notified->off(), 0) << "the notification ran off X's thread";
  y.finish();
  x.finish();
}

// ---------------------------------------------------------------------------------------------
// X serves a file and a listener; Y holds proxies to both. A client's call through Y's proxy waits
// in X's file, so Y waits for X; a notification through Y's listener proxy is queued behind it on
// Y, and one through X's listener wrapper on X. The host then drops, in every order, the broker
// records, X's stub-side wrappers, the stubs, Y's proxies and its own references to the active
// objects (the clients keep theirs to the proxies they call, for the length of the call): from its
// test thread, or from inside the call on X's thread. The call then answers, the notifications
// arrive, X's file and listener are released once each on X's thread, Y's proxies on Y's (where
// the connection they hold goes), and every active object goes.
TYPED_TEST(StrangerTest, EveryDestructionOrderReleasesOnTheRightThread) {
  using Group = DropGroup;
  const char* const names[] = {"brokers", "wrappers", "stubs", "proxies", "active objects"};
  for (const bool insideTheCall : {false, true}) {
    std::array<Group, 5> order = {Group::brokers, Group::wrappers, Group::stubs, Group::proxies, Group::activeObjects};
    do {
      std::string orderName = insideTheCall ? "inside the call: " : "from the test: ";
      for (Group group : order) orderName += std::string(names[static_cast<int>(group)]) + " ";
      SCOPED_TRACE(orderName);
      expectEveryReleaseOnItsThread(TestFixture::kind, insideTheCall, [&order](const std::function<void(Group)>& drop) {
        for (Group group : order) drop(group);
      });
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// ---------------------------------------------------------------------------------------------
// X serves a file and a listener; a client's call through Y's proxy waits in X's file, and a
// notification is queued behind it on Y. Then the host shuts its active objects down:
// - in the documented order: it drops its stubs, wrappers and proxies, the call answers, then it
//   shuts down Y's proxy and stub active objects, then X's, from outside: every release runs on
//   X's thread;
// - from outside while the call is in flight: Y's shut-down waits for the call, which answers;
// - from their own threads: X's file shuts X's active objects down inside the call, which still
//   answers, and the host's own handler on Y shuts Y's down.
// After a shut-down, a call through a proxy still held fails at once instead of waiting; nothing
// hangs, and X's file and listener are each released once.
TYPED_TEST(StrangerTest, ShutDownFromOutsideAndFromTheOwnThread) {
  enum class How { documentedOrder, whileACallIsInFlight, fromTheOwnThread };
  const std::pair<const char*, How> cases[] = {{"documented order", How::documentedOrder},
                                               {"while a call is in flight", How::whileACallIsInFlight},
                                               {"from the own thread", How::fromTheOwnThread}};
  for (const auto& [name, how] : cases) {
    SCOPED_TRACE(name);
    World w(TestFixture::kind);
    auto released = std::make_shared<Released>();
    auto notified = std::make_shared<Notified>();
    auto entered = std::make_shared<Gate>();
    auto letGo = std::make_shared<Gate>();
    std::atomic<int> shutDownsReturned{0};
    std::shared_ptr<IFile> fileWrapper;
    std::shared_ptr<IFileRecoveryListener> listenerWrapper;
    auto fileStub = w.x.serve(w.connection, 1,
                              std::make_shared<TestFile>(
                                  [&, how = how](std::int32_t, std::int64_t) {
                                    entered->open();
                                    if (how == How::fromTheOwnThread) {
                                      w.x.proxyAo->shutdown();
                                      w.x.stubAo->shutdown();
                                      ++shutDownsReturned;
                                    }
                                    return letGo->wait();
                                  },
                                  *w.x.loop, released),
                              fileWrapper);
    auto listenerStub =
        w.x.serve(w.connection, 2, std::make_shared<TestListener>(*w.x.loop, notified, released), listenerWrapper);
    auto fileProxy = w.y.fileProxy(w.connection, 1);
    auto listenerProxy = w.y.listenerProxy(w.connection, 2);
    auto later = w.y.fileProxy(w.connection, 1);

    std::string answer;
    auto caller = std::make_unique<BoundedThread>(
        [&answer, proxy = fileProxy] { answer = outcomeOf([&] { proxy->checkNumberAndValue(1, 1); }); },
        "the call in flight");
    ASSERT_TRUE(entered->wait());
    {
      BoundedThread notifier([proxy = listenerProxy] { proxy->notifyObject(numbered(7)); }, "the notifier");
      ASSERT_TRUE(notifier.finishWithin());
    }
    fileWrapper.reset();
    listenerWrapper.reset();
    fileStub.reset();
    listenerStub.reset();
    fileProxy.reset();
    listenerProxy.reset();
    switch (how) {
      case How::documentedOrder:
        letGo->open();
        mustNotHang(caller->finishWithin(), "the call in flight");
        shutDownFromOutside(*w.y.proxyAo);
        shutDownFromOutside(*w.y.stubAo);
        break;
      case How::whileACallIsInFlight: {
        BoundedThread shutdown([&] { w.y.proxyAo->shutdown(); }, "Y's shut-down");
        letGo->open();
        mustNotHang(shutdown.finishWithin(), "Y's shut-down");
        mustNotHang(caller->finishWithin(), "the call in flight");
        shutDownFromOutside(*w.y.stubAo);
        break;
      }
      case How::fromTheOwnThread:
        letGo->open();
        mustNotHang(caller->finishWithin(), "the call in flight");
        EXPECT_EQ(shutDownsReturned.load(), 1);
        w.y.loop->runOn([&] {
          w.y.proxyAo->shutdown();
          w.y.stubAo->shutdown();
          ++shutDownsReturned;
        });
        break;
    }
    caller.reset();
    EXPECT_EQ(answer, "answered");
    std::string afterwards;
    fromClient([&] { afterwards = outcomeOf([&] { later->checkNumberAndValue(1, 1); }); });
    EXPECT_NE(afterwards, "answered") << "a call through a shut-down proxy active object ran";
    if (how == How::documentedOrder) {
      later.reset();
      w.connection.reset();
      shutDownFromOutside(*w.x.proxyAo);
      shutDownFromOutside(*w.x.stubAo);
      EXPECT_EQ(released->times.load(), 2);
      EXPECT_EQ(released->offTheLoop.load(), 0) << "a wrapped object was released off X's thread";
    } else {
      later.reset();
      w.connection.reset();
      mustNotHang(waitUntil([&] { return released->times.load() >= 2; }), "the releases");
      EXPECT_EQ(released->times.load(), 2);
    }
    // The notification was queued on Y before Y was shut down, and X took it while it still took
    // work: every kind but the reference one runs what it accepted before its shut-down (the
    // reference one destroys queued actions unrun).
    if (TestFixture::kind != Kind::reference && how != How::fromTheOwnThread) {
      EXPECT_EQ(notified->numbers(), std::vector<int>{7}) << "the queued notification";
    } else {
      EXPECT_LE(notified->numbers().size(), 1u);
    }
    EXPECT_EQ(notified->off(), 0) << "the notification ran off X's thread";
  }
}

// A client's call is queued on X behind the host's own work when the host shuts X down from
// outside. The shut-down waits for that work, the call is settled by X's policy (run, or for the
// reference active object dropped, its caller getting a broken promise) and its caller never hangs.
TYPED_TEST(StrangerTest, ShutDownFromOutsideSettlesACallStillQueued) {
  World w(TestFixture::kind);
  auto released = std::make_shared<Released>();
  std::shared_ptr<IFile> wrapper;
  auto stub = w.x.serve(
      w.connection, 1, std::make_shared<TestFile>([](std::int32_t, std::int64_t) { return true; }, *w.x.loop, released),
      wrapper);
  Gate holding, hold;
  w.x.loop->runHostHandler([&] {
    holding.open();
    EXPECT_TRUE(hold.wait());
  });
  ASSERT_TRUE(holding.wait());
  std::string outcome;
  BoundedThread caller([&outcome, wrapper] { outcome = outcomeOf([&] { wrapper->checkNumberAndValue(1, 1); }); },
                       "the queued call");
  ASSERT_TRUE(waitUntil([&] { return w.x.stubAo->queuedItems() > 0; }));
  {
    BoundedThread shutdown([&] { w.x.stubAo->shutdown(); }, "X's shut-down");
    // The shut-down has begun once X takes no more work.
    EXPECT_TRUE(waitUntil([&] { return !w.x.stubAo->postFunction([] {}); }));
    hold.open();
    mustNotHang(shutdown.finishWithin(), "X's shut-down");
  }
  mustNotHang(caller.finishWithin(), "the queued call");
  if (TestFixture::kind == Kind::reference) {
    EXPECT_NE(outcome, "answered") << "the reference active object ran a call queued at its shut-down";
  } else {
    EXPECT_EQ(outcome, "answered");
  }
  wrapper.reset();
  stub.reset();
  w.connection.reset();
  mustNotHang(waitUntil([&] { return released->times.load() == 1; }), "the file's release");
}

}  // namespace
}  // namespace qel::testing::stranger
