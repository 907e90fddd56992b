// Destruction in any order, on any thread, with calls coming at any time, as a host meets it: the
// broker set, stubs and proxies over the IPC library's loopback, and active objects of two kinds,
// the library's ReferenceActiveObject and a host's own (one std::thread and a queue).
//
// Every implementation and every IPC proxy must be destroyed exactly once, on its active object's
// thread; every object the host made must be gone at the end (nothing keeps another alive), and
// nobody may wait for ever (every wait is bounded, a hang fails the test).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "dispatch/Action.h"
#include "dispatch/WaitRegistry.h"
#include "external/ConnectionHandler.h"
#include "external/IActiveObject.h"
#include "external/IFile.h"
#include "external/IFileRecoveryListener.h"
#include "external/InterfaceBroker.h"
#include "standins/filemanageri/Testing.h"
#include "tests/reliability/HostActiveObject.h"
#include "tests/reliability/Tracked.h"
#include "tests/support/Bounded.h"

namespace qel::testing {
namespace {

using iface::ao::IAction;
using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;
using iface::filemanageri::IFile;
using iface::filemanageri::IFileRecoveryListener;
using iface::filemanageri::InterfaceBroker;
using iface::filemanageri::InterfaceBrokers;
using proglibs::ipc2::ConnectionHandler;
using proglibs::ipc2::IProxy;
using proglibs::ipc2::IStub;

constexpr int kFileId = 20;
constexpr int kListenerId = 30;

// ---------------------------------------------------------------------------------------------
// The table of orders: a host's six references (the broker record, the stubs, the proxies, the
// connection, the stub and the proxy active object) dropped in every order, on the test's
// thread, on the stub active object's thread or on the proxy active object's thread, while a
// call waits in the file (so the proxy active object waits for the stub one) and a notification
// is queued behind it, on every pairing of the two kinds of active object, and on one active
// object for both sides.
enum class Where { caller, stubThread, proxyThread };

struct OrderCase {
  const char* name;
  Kind stubKind;
  Kind proxyKind;
  bool same;  // one active object for both sides
  Where where;
};

std::string setupName(const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; }

// One host's world, as it holds it.
struct World {
  std::shared_ptr<IActiveObject> stubAo;
  std::shared_ptr<IActiveObject> proxyAo;
  std::shared_ptr<InterfaceBrokers> brokers;
  std::shared_ptr<ConnectionHandler> connection;
  std::vector<std::shared_ptr<IStub>> stubs;
  std::shared_ptr<IFile> file;
  std::shared_ptr<IFileRecoveryListener> listener;
};

class DestructionOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(DestructionOrder, EveryOrderReleasesEverythingOnceOnItsThread) {
  const OrderCase& setup = GetParam();
  std::array<int, 6> order{0, 1, 2, 3, 4, 5};
  int round = 0;
  do {
    SCOPED_TRACE("round " + std::to_string(round++));
    auto ledger = std::make_shared<Ledger>();
    World world;
    world.stubAo = makeActiveObject(setup.stubKind, "stub");
    world.proxyAo = setup.same ? world.stubAo : makeActiveObject(setup.proxyKind, "proxy");
    const std::thread::id stubThread = threadOf(*world.stubAo);
    const std::thread::id proxyThread = threadOf(*world.proxyAo);
    world.brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(world.stubAo, world.proxyAo);
    world.connection = std::make_shared<ConnectionHandler>();
    TrackedProxies proxies(world.connection, ledger);

    auto hold = std::make_shared<Gate>();
    auto fileImpl = std::make_shared<TrackedFile>("file", ledger);
    fileImpl->hold = hold;
    auto listenerImpl = std::make_shared<TrackedListener>("listener", ledger);
    auto& broker = *world.brokers->broker;
    world.stubs.push_back(broker.makeFileStub(nullptr, kFileId, world.connection, world.brokers, fileImpl));
    world.stubs.push_back(
        broker.makeFileRecoveryListenerStub(nullptr, kListenerId, world.connection, world.brokers, listenerImpl));
    world.file = std::dynamic_pointer_cast<IFile>(broker.makeFileProxy(kFileId, world.connection, world.brokers));
    world.listener = std::dynamic_pointer_cast<IFileRecoveryListener>(
        broker.makeFileRecoveryListenerProxy(kListenerId, world.connection, world.brokers));
    ASSERT_TRUE(world.file && world.listener);
    Gate& entered = fileImpl->entered;
    fileImpl.reset();
    listenerImpl.reset();

    std::weak_ptr<IActiveObject> stubAoSeen = world.stubAo;
    std::weak_ptr<IActiveObject> proxyAoSeen = world.proxyAo;
    std::weak_ptr<InterfaceBrokers> brokersSeen = world.brokers;
    std::weak_ptr<ConnectionHandler> connectionSeen = world.connection;

    // In flight: a call waiting in the file, a notification queued behind it.
    std::atomic<bool> checked{false};
    BoundedThread caller(
        [file = world.file, listener = world.listener, &checked]() mutable {
          checked = file->checkNumberAndValue(4, 4);
          file.reset();
          listener.reset();
        },
        "the caller");
    ASSERT_TRUE(entered.wait());
    world.listener->notifyObject(nullptr);

    auto dropAll = [order](World& held) {
      for (int which : order) {
        switch (which) {
          case 0:
            held.brokers.reset();
            break;
          case 1:
            held.stubs.clear();
            break;
          case 2:
            held.file.reset(), held.listener.reset();
            break;
          case 3:
            held.connection.reset();
            break;
          case 4:
            held.stubAo.reset();
            break;
          default:
            held.proxyAo.reset();
            break;
        }
      }
    };
    if (setup.where == Where::caller) {
      dropAll(world);
    } else {
      IActiveObject& on = setup.where == Where::stubThread ? *world.stubAo : *world.proxyAo;
      auto moved = std::make_shared<World>(std::move(world));
      auto dropped = std::make_shared<Gate>();
      ASSERT_TRUE(on.postFunction([moved, dropped, dropAll] {
        dropAll(*moved);
        dropped->open();
      }));
      moved.reset();
      hold->open();  // both threads wait for the file: the drop runs after the call
      ASSERT_TRUE(dropped->wait());
    }
    hold->open();
    ASSERT_TRUE(caller.finishWithin());
    EXPECT_TRUE(checked.load());

    for (const char* name : {"file", "listener"}) {
      ASSERT_TRUE(ledger->waitFor(name)) << name << " was never released";
    }
    for (const char* name : {"ipc proxy 20", "ipc proxy 30"}) {
      ASSERT_TRUE(ledger->waitFor(name)) << name << " was never released";
    }
    EXPECT_EQ(ledger->threadsOf("file"), std::vector<std::thread::id>{stubThread});
    EXPECT_EQ(ledger->threadsOf("listener"), std::vector<std::thread::id>{stubThread});
    EXPECT_EQ(ledger->threadsOf("ipc proxy 20"), std::vector<std::thread::id>{proxyThread});
    EXPECT_EQ(ledger->threadsOf("ipc proxy 30"), std::vector<std::thread::id>{proxyThread});
    const auto notified = ledger->threadsOf("listener notified");
    EXPECT_LE(notified.size(), 1u);
    if (setup.stubKind == Kind::host) {
      EXPECT_EQ(notified.size(), 1u) << "a host's active object runs what it took";
    }
    for (auto id : notified) EXPECT_EQ(id, stubThread);
    EXPECT_TRUE(waitUntil([&] {
      return stubAoSeen.expired() && proxyAoSeen.expired() && brokersSeen.expired() && connectionSeen.expired();
    })) << "something the host made is still alive";
    if (::testing::Test::HasFailure()) break;
  } while (std::next_permutation(order.begin(), order.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, DestructionOrder,
    ::testing::Values(
        OrderCase{"ReferenceBothOnCaller", Kind::reference, Kind::reference, false, Where::caller},
        OrderCase{"ReferenceBothOnStubThread", Kind::reference, Kind::reference, false, Where::stubThread},
        OrderCase{"ReferenceBothOnProxyThread", Kind::reference, Kind::reference, false, Where::proxyThread},
        OrderCase{"HostBothOnCaller", Kind::host, Kind::host, false, Where::caller},
        OrderCase{"HostBothOnStubThread", Kind::host, Kind::host, false, Where::stubThread},
        OrderCase{"HostBothOnProxyThread", Kind::host, Kind::host, false, Where::proxyThread},
        OrderCase{"ReferenceStubHostProxyOnCaller", Kind::reference, Kind::host, false, Where::caller},
        OrderCase{"ReferenceStubHostProxyOnProxyThread", Kind::reference, Kind::host, false, Where::proxyThread},
        OrderCase{"HostStubReferenceProxyOnCaller", Kind::host, Kind::reference, false, Where::caller},
        OrderCase{"HostStubReferenceProxyOnStubThread", Kind::host, Kind::reference, false, Where::stubThread},
        OrderCase{"OneReferenceOnCaller", Kind::reference, Kind::reference, true, Where::caller},
        OrderCase{"OneReferenceOnItsThread", Kind::reference, Kind::reference, true, Where::stubThread},
        OrderCase{"OneHostOnCaller", Kind::host, Kind::host, true, Where::caller},
        OrderCase{"OneHostOnItsThread", Kind::host, Kind::host, true, Where::stubThread}),
    setupName);

// ---------------------------------------------------------------------------------------------
// The last reference to a ReferenceActiveObject dropped on a host's own active object's thread,
// by a release the library posted there, while the reference active object's thread is about to
// call into that very host active object: the destructor must not wait there for its thread, which
// waits for the destroying one. The listener is served on the reference active object and
// notified through the host's; as the notification runs, the host drops everything, the listener's
// IPC proxy is released on the host's thread and takes the connection, the stub and the last
// reference to the reference active object with it; then the listener, running since before,
// calls the host's other file, served and called on the host's active object alone.
TEST(DestroyedElsewhere, ReferenceActiveObjectReleasedOnAHostThreadItsThreadCalls) {
  auto ledger = std::make_shared<Ledger>();
  auto mayCall = std::make_shared<Gate>();
  ledger->hook = [mayCall](const std::string& name) {
    if (name == "ipc proxy 30") mayCall->open();
  };
  auto host = std::make_shared<HostActiveObject>();
  const std::thread::id hostThread = threadOf(*host);
  auto reference = ReferenceActiveObject::create("stub");
  const std::thread::id referenceThread = threadOf(*reference);
  auto otherConnection = std::make_shared<ConnectionHandler>();
  auto connection = std::make_shared<ConnectionHandler>();
  TrackedProxies proxies({{kFileId, otherConnection}, {kListenerId, connection}}, ledger);

  auto hostBrokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(host, host);
  auto otherStub = hostBrokers->broker->makeFileStub(nullptr, kFileId, otherConnection, hostBrokers,
                                                     std::make_shared<TrackedFile>("other", ledger));
  auto other =
      std::dynamic_pointer_cast<IFile>(hostBrokers->broker->makeFileProxy(kFileId, otherConnection, hostBrokers));
  ASSERT_TRUE(other);

  auto brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(reference, host);
  auto listenerImpl = std::make_shared<TrackedListener>("listener", ledger);
  auto called = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<Gate>();
  listenerImpl->onNotify = [entered, mayCall, other, called] {
    entered->open();
    if (mayCall->wait()) *called = other->checkNumberAndValue(1, 1);
  };
  auto stub =
      brokers->broker->makeFileRecoveryListenerStub(nullptr, kListenerId, connection, brokers, std::move(listenerImpl));
  auto listener = std::dynamic_pointer_cast<IFileRecoveryListener>(
      brokers->broker->makeFileRecoveryListenerProxy(kListenerId, connection, brokers));
  ASSERT_TRUE(listener);

  listener->notifyObject(nullptr);
  ASSERT_TRUE(entered->wait());
  stub.reset();
  brokers.reset();
  connection.reset();
  reference.reset();
  listener.reset();

  mustNotHang(ledger->waitFor("listener"), "the listener's release");
  EXPECT_TRUE(called->load());
  EXPECT_EQ(ledger->threadsOf("listener notified"), std::vector<std::thread::id>{referenceThread});
  EXPECT_EQ(ledger->threadsOf("listener"), std::vector<std::thread::id>{referenceThread});
  EXPECT_EQ(ledger->threadsOf("ipc proxy 30"), std::vector<std::thread::id>{hostThread});
  otherStub.reset();
  other.reset();
  hostBrokers.reset();
  otherConnection.reset();
  mustNotHang(ledger->waitFor("other"), "the other file's release");
  EXPECT_EQ(ledger->threadsOf("other"), std::vector<std::thread::id>{hostThread});
}

// ---------------------------------------------------------------------------------------------
// A listener that drops the last reference to the wrapper that notifies it, in the notification:
// posted from another thread, made on the active object's own thread, and made there by an item
// that shut the active object down first. The wrapped IPC proxy and the listener are each
// released once, on the active object's thread, and neither while its call still runs.
struct SelfDropCase {
  const char* name;
  Kind kind;
  bool direct;         // notified on the active object's own thread
  bool shutDownFirst;  // by an item that shut the active object down
};

std::string selfDropName(const ::testing::TestParamInfo<SelfDropCase>& info) { return info.param.name; }

class ListenerDropsItsNotifier : public ::testing::TestWithParam<SelfDropCase> {};

TEST_P(ListenerDropsItsNotifier, EverythingReleasedOnceAfterItsCall) {
  const SelfDropCase& c = GetParam();
  auto ledger = std::make_shared<Ledger>();
  auto ao = makeActiveObject(c.kind, "both");
  const std::thread::id aoThread = threadOf(*ao);
  auto connection = std::make_shared<ConnectionHandler>();
  TrackedProxies proxies(connection, ledger);
  auto brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(ao, ao);
  auto listenerImpl = std::make_shared<TrackedListener>("listener", ledger);
  auto notifier = std::make_shared<std::shared_ptr<IFileRecoveryListener>>();
  listenerImpl->onNotify = [notifier] { notifier->reset(); };
  auto stub =
      brokers->broker->makeFileRecoveryListenerStub(nullptr, kListenerId, connection, brokers, std::move(listenerImpl));
  *notifier = std::dynamic_pointer_cast<IFileRecoveryListener>(
      brokers->broker->makeFileRecoveryListenerProxy(kListenerId, connection, brokers));
  ASSERT_TRUE(*notifier);
  IFileRecoveryListener* raw = notifier->get();
  // Only the notifier's holder keeps the proxy, and only the proxy keeps the connection.
  stub.reset();
  brokers.reset();
  connection.reset();

  if (c.direct) {
    IActiveObject* on = ao.get();
    ASSERT_TRUE(ao->postFunction([on, raw, shutDown = c.shutDownFirst] {
      if (shutDown) on->shutdown();
      raw->notifyObject(nullptr);
    }));
  } else {
    raw->notifyObject(nullptr);
  }
  mustNotHang(ledger->waitFor("listener notified"), "the notification");
  ASSERT_TRUE(waitUntil([&] {
    return !ledger->threadsOf("ipc proxy 30").empty() && !ledger->threadsOf("listener").empty();
  })) << "not released: the IPC proxy "
      << ledger->threadsOf("ipc proxy 30").size() << " times, the listener " << ledger->threadsOf("listener").size()
      << " times";
  EXPECT_EQ(ledger->threadsOf("ipc proxy 30 in its call").size(), 0u) << "the IPC proxy was destroyed in its call";
  EXPECT_EQ(ledger->threadsOf("listener in its call").size(), 0u) << "the listener was destroyed in its call";
  EXPECT_EQ(ledger->threadsOf("ipc proxy 30"), std::vector<std::thread::id>{aoThread});
  EXPECT_EQ(ledger->threadsOf("listener"), std::vector<std::thread::id>{aoThread});
  EXPECT_EQ(ledger->threadsOf("listener notified"), std::vector<std::thread::id>{aoThread});
}

INSTANTIATE_TEST_SUITE_P(Listeners, ListenerDropsItsNotifier,
                         ::testing::Values(SelfDropCase{"ReferencePosted", Kind::reference, false, false},
                                           SelfDropCase{"ReferenceDirect", Kind::reference, true, false},
                                           SelfDropCase{"ReferenceDirectAfterItsOwnShutdown", Kind::reference, true,
                                                        true},
                                           SelfDropCase{"HostPosted", Kind::host, false, false},
                                           SelfDropCase{"HostDirect", Kind::host, true, false}),
                         selfDropName);

// A function that posts itself again for as long as its active object takes it, as a host's
// ticker does, still ends with a shut-down begun by an item on the active object's own thread:
// shutdown() on another thread returns, and the ticker ran a bounded number of times.
TEST(ShutDownFromItsOwnItem, AFunctionThatPostsItselfEndsWithIt) {
  auto ao = ReferenceActiveObject::create("ticking");
  IActiveObject* on = ao.get();
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [on, ticks, weak = std::weak_ptr<std::function<void()>>(tick)] {
    ++*ticks;
    if (auto again = weak.lock()) on->postFunction(*again);
  };
  ASSERT_TRUE(ao->postFunction(*tick));
  ASSERT_TRUE(waitUntil([&] { return ticks->load() > 3; }));
  ASSERT_TRUE(ao->postFunction([on] { on->shutdown(); }));
  BoundedThread shutdown([&] { ao->shutdown(); }, "shutdown() with a ticker");
  ASSERT_TRUE(shutdown.finishWithin());
  const int ran = ticks->load();
  EXPECT_FALSE(ao->postFunction(*tick));
  EXPECT_EQ(ticks->load(), ran);
}

// ---------------------------------------------------------------------------------------------
// Two hosts in one process, each with its own broker set and connection: host A on two reference
// active objects, host B on two of its own. B calls A's file through a proxy and serves that very
// proxy as a file of its own; A calls it through B, so one call goes A's proxy active object, B's
// stub one, B's proxy one, A's stub one. Then A calls B's own file, which calls A's file back
// through B's proxy (calls both ways, at different times); B's file calls it once more from its
// destructor. Then both hosts drop all they hold, in either order, on the test's thread or each on
// its own proxy active object's thread. And the same with both broker sets on one pair of active
// objects, where both calls close a cycle of waits and are refused.
struct TwoHostsCase {
  const char* name;
  bool aFirst;
  bool onOwnThreads;
  bool onePair;  // B's broker set on A's two active objects
};

std::string twoHostsName(const ::testing::TestParamInfo<TwoHostsCase>& info) { return info.param.name; }

class TwoHosts : public ::testing::TestWithParam<TwoHostsCase> {};

TEST_P(TwoHosts, CallEachOtherThenDropEverythingInEitherOrder) {
  const TwoHostsCase& c = GetParam();
  auto ledger = std::make_shared<Ledger>();
  struct Host {
    std::shared_ptr<IActiveObject> stubAo, proxyAo;
    std::shared_ptr<InterfaceBrokers> brokers;
    std::shared_ptr<ConnectionHandler> connection = std::make_shared<ConnectionHandler>();
    std::vector<std::shared_ptr<IStub>> stubs;
    std::vector<std::shared_ptr<IFile>> proxies;
  };
  auto makeHost = [](Kind kind) {
    auto host = std::make_shared<Host>();
    host->stubAo = makeActiveObject(kind, "stub");
    host->proxyAo = makeActiveObject(kind, "proxy");
    host->brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(host->stubAo, host->proxyAo);
    return host;
  };
  auto a = makeHost(Kind::reference);
  auto b = makeHost(Kind::host);
  if (c.onePair) {
    b->stubAo = a->stubAo;
    b->proxyAo = a->proxyAo;
    b->brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(b->stubAo, b->proxyAo);
  }
  const std::thread::id aStub = threadOf(*a->stubAo), aProxy = threadOf(*a->proxyAo);
  const std::thread::id bStub = threadOf(*b->stubAo), bProxy = threadOf(*b->proxyAo);  // A's on one pair
  TrackedProxies proxies({{20, a->connection}, {21, b->connection}, {22, b->connection}}, ledger);

  auto& brokerA = *a->brokers->broker;
  auto& brokerB = *b->brokers->broker;
  a->stubs.push_back(
      brokerA.makeFileStub(nullptr, 20, a->connection, a->brokers, std::make_shared<TrackedFile>("a file", ledger)));
  auto intoA = std::dynamic_pointer_cast<IFile>(brokerB.makeFileProxy(20, a->connection, b->brokers));
  ASSERT_TRUE(intoA);
  b->stubs.push_back(brokerB.makeFileStub(nullptr, 21, b->connection, b->brokers, intoA));
  auto fileB = std::make_shared<TrackedFile>("b file", ledger);
  fileB->onCheck = [intoA] { return intoA->checkNumberAndValue(5, 5); };
  fileB->onDestroy = [intoA] { return intoA->checkNumberAndValue(6, 6); };
  b->stubs.push_back(brokerB.makeFileStub(nullptr, 22, b->connection, b->brokers, std::move(fileB)));
  b->proxies.push_back(std::move(intoA));
  for (int id : {21, 22}) {
    a->proxies.push_back(std::dynamic_pointer_cast<IFile>(brokerA.makeFileProxy(id, b->connection, a->brokers)));
    ASSERT_TRUE(a->proxies.back());
  }

  if (c.onePair) {
    // On one pair both calls close a cycle: the stub active object's thread would wait for the
    // proxy active object's, which waits for it.
    for (auto& proxy : a->proxies) {
      try {
        proxy->checkNumberAndValue(3, 3);
        ADD_FAILURE() << "a cycle of waits was not refused";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::resource_deadlock_would_occur));
      }
    }
  } else {
    EXPECT_TRUE(a->proxies[0]->checkNumberAndValue(3, 3)) << "A through B into A";
    EXPECT_TRUE(a->proxies[1]->checkNumberAndValue(4, 4)) << "A into B, and B back into A";
  }

  std::vector<std::weak_ptr<void>> made{a->stubAo, a->proxyAo, a->brokers, a->connection,
                                        b->stubAo, b->proxyAo, b->brokers, b->connection};
  auto drop = [&c](std::shared_ptr<Host>& host) {
    if (!c.onOwnThreads) {
      host.reset();
      return;
    }
    auto dropped = std::make_shared<Gate>();
    IActiveObject& on = *host->proxyAo;
    ASSERT_TRUE(on.postFunction([held = std::move(host), dropped]() mutable {
      held.reset();
      dropped->open();
    }));
    ASSERT_TRUE(dropped->wait());
  };
  if (c.aFirst) {
    drop(a);
    drop(b);
  } else {
    drop(b);
    drop(a);
  }

  const std::vector<std::pair<const char*, std::thread::id>> expected{
      {"a file", aStub},
      {"b file", bStub},
      {"ipc proxy 20", bProxy},
      {"ipc proxy 21", aProxy},
      {"ipc proxy 22", aProxy},
      // On one pair the call back closes a cycle as well: refused, the destructor catches it.
      {c.onePair ? "b file called back and got an exception" : "b file called back", bStub}};
  for (const auto& [name, thread] : expected) {
    mustNotHang(ledger->waitFor(name), name);
    EXPECT_EQ(ledger->threadsOf(name), std::vector<std::thread::id>{thread}) << name;
  }
  EXPECT_TRUE(waitUntil([&] {
    return std::all_of(made.begin(), made.end(), [](const std::weak_ptr<void>& w) { return w.expired(); });
  })) << "something a host made is still alive";
}

INSTANTIATE_TEST_SUITE_P(Hosts, TwoHosts,
                         ::testing::Values(TwoHostsCase{"AFirstOnTheCaller", true, false, false},
                                           TwoHostsCase{"BFirstOnTheCaller", false, false, false},
                                           TwoHostsCase{"AFirstOnTheirThreads", true, true, false},
                                           TwoHostsCase{"BFirstOnTheirThreads", false, true, false},
                                           TwoHostsCase{"OnePairAFirstOnTheCaller", true, false, true},
                                           TwoHostsCase{"OnePairBFirstOnItsThread", false, true, true}),
                         twoHostsName);

// ---------------------------------------------------------------------------------------------
// The stub active object shut down with work in flight over the loopback: a caller's call running
// in the file and a second caller's queued behind it on the proxy active object; the shut-down
// comes from another thread or from the file's own call, and the release of a spare file the host
// serves beside it is queued on the stub active object before the shut-down or comes after it.
// The running call returns, the queued one is refused with an error (never a hang), and each file
// is released once: on the stub active object's thread when its release was queued before the
// shut-down, else, refused, on the thread that let go of it (the proxy active object's, releasing
// the IPC proxy and with it the connection).
struct ShutdownCase {
  const char* name;
  Kind kind;
  bool fromItsOwnItem;
  bool releaseQueuedFirst;
};

std::string shutdownName(const ::testing::TestParamInfo<ShutdownCase>& info) { return info.param.name; }

class ShutDownInFlight : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(ShutDownInFlight, RunningCallReturnsQueuedOneIsRefusedFileReleasedOnce) {
  const ShutdownCase& c = GetParam();
  auto ledger = std::make_shared<Ledger>();
  World world;
  world.stubAo = makeActiveObject(c.kind, "stub");
  world.proxyAo = makeActiveObject(c.kind, "proxy");
  const std::thread::id stubThread = threadOf(*world.stubAo), proxyThread = threadOf(*world.proxyAo);
  world.brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(world.stubAo, world.proxyAo);
  world.connection = std::make_shared<ConnectionHandler>();
  TrackedProxies proxies(world.connection, ledger);
  auto hold = std::make_shared<Gate>();
  auto fileImpl = std::make_shared<TrackedFile>("file", ledger);
  fileImpl->hold = hold;
  IActiveObject* stubAo = world.stubAo.get();
  if (c.fromItsOwnItem) {
    fileImpl->onCheck = [stubAo] {
      stubAo->shutdown();
      return true;
    };
  }
  Gate& entered = fileImpl->entered;
  world.stubs.push_back(
      world.brokers->broker->makeFileStub(nullptr, kFileId, world.connection, world.brokers, std::move(fileImpl)));
  world.file =
      std::dynamic_pointer_cast<IFile>(world.brokers->broker->makeFileProxy(kFileId, world.connection, world.brokers));
  ASSERT_TRUE(world.file);
  constexpr int kSpareId = 21;
  world.stubs.push_back(world.brokers->broker->makeFileStub(nullptr, kSpareId, world.connection, world.brokers,
                                                            std::make_shared<TrackedFile>("spare", ledger)));

  std::atomic<bool> first{false};
  std::string second;
  BoundedThread running([file = world.file, &first] { first = file->checkNumberAndValue(1, 1); }, "the running call");
  ASSERT_TRUE(entered.wait());
  BoundedThread queued(
      [file = world.file, &second] {
        try {
          second = file->checkNumberAndValue(2, 2) ? "returned true" : "returned false";
        } catch (const std::exception& e) {
          second = std::string("threw: ") + e.what();
        }
      },
      "the queued call");
  ASSERT_TRUE(waitUntil([&] { return world.proxyAo->queuedItems() > 0 || queued.finished(); }));
  auto stubAoHeld = world.stubAo;
  if (c.releaseQueuedFirst) {  // the spare's release is queued behind the running call
    world.connection->unregisterStub(kSpareId);
    world.stubs.pop_back();
  }

  if (c.fromItsOwnItem) {
    hold->open();
    ASSERT_TRUE(waitUntil([&] { return !stubAoHeld->postFunction([] {}); }));
  } else {
    BoundedThread shutdown([&] { stubAoHeld->shutdown(); }, "shutdown()");
    ASSERT_TRUE(waitUntil([&] { return !stubAoHeld->postFunction([] {}); }));
    hold->open();
    ASSERT_TRUE(shutdown.finishWithin());
  }
  ASSERT_TRUE(running.finishWithin());
  ASSERT_TRUE(queued.finishWithin());
  EXPECT_TRUE(first.load());
  EXPECT_EQ(second.rfind("threw: ", 0), 0u) << second;
  world = World{};
  stubAoHeld.reset();

  mustNotHang(ledger->waitFor("file"), "the file's release");
  // The running call's action on the stub active object may still hold the file when the refused
  // release lets go of it on the proxy active object: whichever goes last releases it.
  const auto fileReleased = ledger->threadsOf("file");
  ASSERT_EQ(fileReleased.size(), 1u);
  EXPECT_TRUE(fileReleased[0] == proxyThread || fileReleased[0] == stubThread);
  mustNotHang(ledger->waitFor("spare"), "the spare file's release");
  EXPECT_EQ(ledger->threadsOf("spare"), std::vector<std::thread::id>{c.releaseQueuedFirst ? stubThread : proxyThread});
  mustNotHang(ledger->waitFor("ipc proxy 20"), "the IPC proxy's release");
  EXPECT_EQ(ledger->threadsOf("ipc proxy 20"), std::vector<std::thread::id>{proxyThread});
}

INSTANTIATE_TEST_SUITE_P(
    Shutdowns, ShutDownInFlight,
    ::testing::Values(ShutdownCase{"ReferenceFromAnotherThread", Kind::reference, false, false},
                      ShutdownCase{"ReferenceFromAnotherThreadReleaseQueued", Kind::reference, false, true},
                      ShutdownCase{"ReferenceFromItsOwnItem", Kind::reference, true, false},
                      ShutdownCase{"ReferenceFromItsOwnItemReleaseQueued", Kind::reference, true, true},
                      ShutdownCase{"HostFromAnotherThread", Kind::host, false, false},
                      ShutdownCase{"HostFromAnotherThreadReleaseQueued", Kind::host, false, true},
                      ShutdownCase{"HostFromItsOwnItem", Kind::host, true, false},
                      ShutdownCase{"HostFromItsOwnItemReleaseQueued", Kind::host, true, true}),
    shutdownName);

// The same through the host's own callOnActiveObject on its own active object: the callable holds
// the last reference to a reference active object whose thread is about to call into the host's
// active object. Destroyed after the action's mark as an item of the host's active object had
// ended, the callable would let the reference active object's destructor there join its thread,
// which waits for the joining one: a deadlock. The callable goes inside the mark.
TEST(DestroyedElsewhere, ReferenceActiveObjectHeldByAHostCallableThatItsThreadCalls) {
  auto host = std::make_shared<HostActiveObject>();
  auto reference = ReferenceActiveObject::create("held by a callable");
  auto mayCall = std::make_shared<Gate>();
  auto called = std::make_shared<Gate>();
  IActiveObject* hostAo = host.get();
  ASSERT_TRUE(reference->postFunction([mayCall, called, hostAo] {
    if (!mayCall->wait()) return;
    if (hostAo->callOnActiveObject([] { return 1; }).get() == 1) called->open();
  }));
  host->callOnActiveObject([held = std::move(reference), mayCall] {
    mayCall->open();
    return 0;
  });
  mustNotHang(called->wait(), "the reference active object's call into the host's");
}

// Each thread drops the last reference to the other's active object: the reference active
// object's thread, in an item, the host's active object (whose destructor joins its thread), and
// the host's thread, in a function of the host's own, not one of the library's items, the
// reference active object. The host's thread ran one of the library's items before, so it is an
// active object's thread: the reference active object's destructor there must not join its
// thread, which joins the destroying one. Found as a rare hang of a host dropping everything in
// an item of its own while a release on the reference active object let go of the host's.
TEST(DestroyedElsewhere, EachThreadDropsTheOthersActiveObjectBetweenItems) {
  auto host = std::make_shared<HostActiveObject>();
  ASSERT_EQ(host->callOnActiveObject([] { return 1; }).get(), 1);  // the library's item ran there
  auto reference = ReferenceActiveObject::create("dropped by the host");
  std::weak_ptr<IActiveObject> hostSeen = host;
  std::weak_ptr<IActiveObject> referenceSeen = reference;
  auto bothHeld = std::make_shared<Gate>();
  auto referenceDropped = std::make_shared<Gate>();
  auto hostDropped = std::make_shared<Gate>();
  IActiveObject& hostAo = *host;
  IActiveObject& referenceAo = *reference;
  ASSERT_TRUE(referenceAo.postFunction([held = std::move(host), bothHeld, hostDropped]() mutable {
    if (!bothHeld->wait()) return;
    held.reset();  // joins the host's thread
    hostDropped->open();
  }));
  ASSERT_TRUE(hostAo.postFunction([held = std::move(reference), bothHeld, referenceDropped]() mutable {
    bothHeld->open();
    held.reset();
    referenceDropped->open();
  }));
  mustNotHang(referenceDropped->wait(), "the reference active object's destruction on the host's thread");
  mustNotHang(hostDropped->wait(), "the host's active object's destruction on the reference one's thread");
  EXPECT_TRUE(waitUntil([&] { return hostSeen.expired() && referenceSeen.expired(); }));
}

// The host's thread has run none of the library's items yet: in a function of the host's own, it
// drops the last reference to a reference active object whose thread waits in a call posted to
// the host's active object, queued behind that very function. Joining the thread there would wait
// for ever; the wait registry sees that the join would close a cycle of waits.
TEST(DestroyedElsewhere, ReferenceActiveObjectDroppedByAHostThreadItsThreadWaitsFor) {
  auto host = std::make_shared<HostActiveObject>();
  auto reference = ReferenceActiveObject::create("waits for the host");
  std::weak_ptr<IActiveObject> referenceSeen = reference;
  auto connection = std::make_shared<ConnectionHandler>();
  auto brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(host, host);
  auto stub = brokers->broker->makeFileStub(nullptr, kFileId, connection, brokers,
                                            std::make_shared<TrackedFile>("file", std::make_shared<Ledger>()));
  auto file = std::dynamic_pointer_cast<IFile>(brokers->broker->makeFileProxy(kFileId, connection, brokers));
  ASSERT_TRUE(file);

  auto callQueued = std::make_shared<Gate>();
  auto dropped = std::make_shared<Gate>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  IActiveObject& hostAo = *host;
  IActiveObject& referenceAo = *reference;
  ASSERT_TRUE(hostAo.postFunction([held = std::move(reference), callQueued, dropped]() mutable {
    if (!callQueued->wait()) return;
    held.reset();  // the last reference, while its thread waits for this one
    dropped->open();
  }));
  ASSERT_TRUE(referenceAo.postFunction([file, answered] { *answered = file->checkNumberAndValue(3, 3); }));
  ASSERT_TRUE(waitUntil([] {
    for (const auto& wait : iface::ao::waits::waitsInFlight()) {
      if (wait.operation == "IFile::checkNumberAndValue") return true;
    }
    return false;
  })) << "the call was not posted";
  callQueued->open();
  mustNotHang(dropped->wait(), "the reference active object's destruction on the host's thread");
  EXPECT_TRUE(waitUntil([&] { return answered->load(); })) << "the call into the host's active object did not return";
  EXPECT_TRUE(referenceSeen.expired());
}

// The last reference to a host's active object (whose destructor joins its thread off it) held by
// a stub's wrapper that goes on a reference active object's thread, in the release of a listener
// proxy there whose IPC proxy held the last reference to the connection (and the connection the
// stub), while the file's release, which the wrapper posts to the host's active object, calls into
// the reference active object from the file's destructor. Dropping the wrapper's reference to the
// host's active object there would join the host's thread, which waits for the joining one. Found
// by the random teardown test.
TEST(DestroyedElsewhere, HostActiveObjectHeldByAStubWhoseReleaseCallsTheThreadDroppingIt) {
  auto ledger = std::make_shared<Ledger>();
  auto reference = ReferenceActiveObject::create("drops the stub");
  auto otherConnection = std::make_shared<ConnectionHandler>();
  auto connection = std::make_shared<ConnectionHandler>();
  TrackedProxies proxies({{kFileId, otherConnection}, {kListenerId, connection}}, ledger);
  auto referenceBrokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(reference, reference);
  auto otherStub = referenceBrokers->broker->makeFileStub(nullptr, kFileId, otherConnection, referenceBrokers,
                                                          std::make_shared<TrackedFile>("other", ledger));
  auto other = std::dynamic_pointer_cast<IFile>(
      referenceBrokers->broker->makeFileProxy(kFileId, otherConnection, referenceBrokers));
  ASSERT_TRUE(other);
  auto listener = referenceBrokers->broker->makeFileRecoveryListenerProxy(kListenerId, connection, referenceBrokers);
  ASSERT_TRUE(listener);

  auto host = std::make_shared<HostActiveObject>();
  const std::thread::id hostThread = threadOf(*host);
  std::weak_ptr<IActiveObject> hostSeen = host;
  {
    auto hostBrokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(host, host);
    auto file = std::make_shared<TrackedFile>("file", ledger);
    file->onDestroy = [other] { return other->checkNumberAndValue(2, 2); };
    hostBrokers->broker->makeFileStub(nullptr, kFileId + 1, connection, hostBrokers, std::move(file));
  }
  host.reset();        // the connection holds the stub, the stub's wrapper the host's active object
  connection.reset();  // the listener's IPC proxy holds the connection
  listener.reset();    // released on the reference active object's thread, and the stub with it

  mustNotHang(ledger->waitFor("ipc proxy 30"), "the listener's IPC proxy's release");
  mustNotHang(ledger->waitFor("file called back"), "the file's call from its destructor");
  EXPECT_EQ(ledger->threadsOf("file"), std::vector<std::thread::id>{hostThread});
  EXPECT_TRUE(waitUntil([&] { return hostSeen.expired(); })) << "the host's active object is still alive";
  otherStub.reset();
  other.reset();
  referenceBrokers.reset();
  otherConnection.reset();
  mustNotHang(ledger->waitFor("other"), "the other file's release");
}

}  // namespace
}  // namespace qel::testing
