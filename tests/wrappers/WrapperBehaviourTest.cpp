// What every wrapper does, whatever its interface: tested once over every family of the family
// list (tests/wrappers/Families.h), on the stub side and on the proxy side, and for every
// operation where the operation is what varies.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "dispatch/CallOnActiveObject.h"
#include "standins/filemanageri/Testing.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualActiveObject.h"
#include "tests/wrappers/Families.h"

namespace qel::testing {
namespace {

using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;
using iface::filemanageri::MakeActiveObjectInterfaceBrokers;
using namespace families;

// Opens a gate when the scope ends, so that a failed assertion never leaves a fake blocked.
class OpenOnExit {
 public:
  explicit OpenOnExit(Gate& gate) : gate_(gate) {}
  ~OpenOnExit() { gate_.open(); }
  OpenOnExit(const OpenOnExit&) = delete;
  OpenOnExit& operator=(const OpenOnExit&) = delete;

 private:
  Gate& gate_;
};

bool isBrokenPromise(const std::future_error& error) {
  return error.code() == std::make_error_code(std::future_errc::broken_promise);
}

// Makes family F's representative call through `wrapper`; true when it ended in a broken promise.
template <class F, class I>
bool invokeEndsInBrokenPromise(I& wrapper) {
  try {
    F::invoke(wrapper);
  } catch (const std::future_error& error) {
    return isBrokenPromise(error);
  }
  return false;
}

// Results other than the fakes' defaults (true, a short text, no file, ...), so that together with
// the tests of the representative call both values of a flag and a long text come back.
Arguments distinctiveResults() { return Arguments(Sample::kDefault, Sample::kOther); }

// What a fake and an active object had seen before one operation was called.
struct Before {
  Before(const FakeBase& fake, const ManualActiveObject& activeObject)
      : calls(fake.callCount()), integers(fake.received().integers.size()), posted(activeObject.postedActions()) {}
  Before(const FakeBase& fake, const ReferenceActiveObject&)
      : calls(fake.callCount()), integers(fake.received().integers.size()) {}
  std::size_t calls;
  std::size_t integers;
  std::size_t posted = 0;
};

// Checks that `operation` was the one call `fake` got since `before`, on its own active object,
// with `arguments`.
template <class I>
void expectDelivered(const FakeBase& fake, const Operation<I>& operation, const Before& before,
                     const Arguments& arguments) {
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), before.calls + 1) << "the wrapped object was not called exactly once";
  EXPECT_STREQ(calls.back().operation, operation.name) << "another operation of the wrapped object was called";
  EXPECT_TRUE(calls.back().onOwnActiveObject) << "it ran off its own active object";
  EXPECT_FALSE(calls.back().onOtherActiveObject) << "it ran on the other active object";
  const auto received = fake.received();
  const std::vector<std::int64_t> integers(received.integers.begin() + static_cast<std::ptrdiff_t>(before.integers),
                                           received.integers.end());
  EXPECT_EQ(integers, operation.integers(arguments));
  operation.check(received, arguments);
}

// Calls every operation of family F through `wrapper` from a thread of its own and checks that it
// is posted once to `own`, does not run before `own` runs it, and then delivers its arguments and
// result, running on `own`; a synchronous caller waits for it, a notification's caller does not.
template <class F>
void expectEveryOperationPostedToItsOwnActiveObject(typename F::Interface& wrapper, FakeBase& fake,
                                                    ManualActiveObject& own, ManualActiveObject& other) {
  const Arguments arguments = distinctiveResults();
  handBack<F>(arguments, fake);
  for (const auto& operation : operationsOf<F>()) {
    SCOPED_TRACE(std::string(F::kName) + "::" + operation.name);
    const Before before(fake, own);
    {
      BoundedThread caller([&] {
        try {
          operation.call(wrapper, arguments);
        } catch (const std::future_error&) {
          ADD_FAILURE() << "the call was dropped unrun";
        }
      });
      if (!waitUntil([&] { return own.queuedItems() > 0 || caller.finished(); }) || own.queuedItems() != 1) {
        // Run on the calling thread, or posted elsewhere (most likely to the other active object):
        // release the caller and go on with the next operation.
        own.discardAll();
        other.discardAll();
        ADD_FAILURE() << operation.name << " was not posted to its own active object";
        continue;
      }
      EXPECT_EQ(own.postedActions(), before.posted + 1);
      EXPECT_EQ(fake.callCount(), before.calls) << "the wrapped object ran before the active object did";
      if (operation.notification) {
        EXPECT_TRUE(caller.finishWithin()) << "a notification waited for its listener";
      } else {
        EXPECT_FALSE(caller.finished()) << "a synchronous call returned before its action ran";
      }
      EXPECT_EQ(own.runAll(), 1u);
    }
    expectDelivered(fake, operation, before, arguments);
  }
}

// ---------------------------------------------------------------------------------------------
// Per family and side: a wrapper made by the broker on two active objects of type AO, around a
// fake. "own" is the active object the wrapper must run on (stub side: the stub active object;
// proxy side: the proxy active object), "other" the one it must never touch.

template <class C, class AO>
class WrapperFixture : public ::testing::Test {
 protected:
  using F = typename C::Family;
  using S = typename C::Side;
  using I = typename F::Interface;
  using Fake = typename F::Fake;

  void SetUp() override {
    fake = S::template makeFake<F>();
    fake->watch(own(), other());
    wrapper = S::template wrap<F>(*brokers->broker, brokers, fake);
    ASSERT_TRUE(wrapper);
  }
  void TearDown() override { iface::filemanageri::testing::setProxyFactoryForTesting({}); }

  const std::shared_ptr<AO>& own() const { return S::kIsStub ? stubAo : proxyAo; }
  const std::shared_ptr<AO>& other() const { return S::kIsStub ? proxyAo : stubAo; }

  static std::shared_ptr<AO> makeActiveObject(const char* name) {
    if constexpr (std::is_same_v<AO, ReferenceActiveObject>) {
      return ReferenceActiveObject::create(name);
    } else {
      return std::make_shared<AO>();
    }
  }

  std::shared_ptr<AO> stubAo = makeActiveObject("stub");
  std::shared_ptr<AO> proxyAo = makeActiveObject("proxy");
  std::shared_ptr<iface::filemanageri::InterfaceBrokers> brokers = MakeActiveObjectInterfaceBrokers(stubAo, proxyAo);
  std::shared_ptr<Fake> fake;
  std::shared_ptr<I> wrapper;
};

// On two manual active objects, where the order of what runs is the point.
template <class C>
class WrapperSideTest : public WrapperFixture<C, ManualActiveObject> {
 protected:
  // The other active object was never posted to, and asked isCurrentThread() only by the fake and
  // `wrapperChecks` times by the wrapper (a posted synchronous call asks whether it is the caller's).
  void expectOtherUntouched(std::size_t wrapperChecks = 0) const {
    EXPECT_EQ(this->other()->postedActions(), 0u);
    EXPECT_EQ(this->other()->postedFunctions(), 0u);
    EXPECT_EQ(this->other()->queuedItems(), 0u);
    EXPECT_EQ(this->other()->threadChecks(), this->fake->otherProbes() + wrapperChecks)
        << "the wrapper asked the other active object";
  }
  void expectEveryCallOnOwn(const FakeBase& target) const {
    for (const auto& call : target.calls()) {
      EXPECT_TRUE(call.onOwnActiveObject) << call.operation;
      EXPECT_FALSE(call.onOtherActiveObject) << call.operation;
    }
  }
};

TYPED_TEST_SUITE(WrapperSideTest, AllCases, CaseNames);

// Every operation of the interface, called from a thread of its own, is posted once to its own
// active object and runs only when that active object runs it; a synchronous caller waits for
// it, a notification's caller does not.
TYPED_TEST(WrapperSideTest, EveryOperationPostedRunsOnItsOwnActiveObjectOnly) {
  expectEveryOperationPostedToItsOwnActiveObject<typename TestFixture::F>(*this->wrapper, *this->fake, *this->own(),
                                                                          *this->other());
  // Each posted synchronous call asks the other active object once whether it is the caller's.
  std::size_t synchronous = 0;
  for (const auto& operation : operationsOf<typename TestFixture::F>()) synchronous += operation.notification ? 0 : 1;
  this->expectOtherUntouched(synchronous);
}

// Every operation called on its own active object's thread goes straight through: nothing posted.
TYPED_TEST(WrapperSideTest, EveryOperationCalledOnItsOwnThreadPostsNothing) {
  using F = typename TestFixture::F;
  auto& own = *this->own();
  const Arguments arguments = distinctiveResults();
  handBack<F>(arguments, *this->fake);
  for (const auto& operation : operationsOf<F>()) {
    SCOPED_TRACE(std::string(F::kName) + "::" + operation.name);
    const Before before(*this->fake, own);
    ASSERT_TRUE(own.postFunction([&] { operation.call(*this->wrapper, arguments); }));
    EXPECT_EQ(own.runAll(), 1u) << "the direct call posted something";
    EXPECT_EQ(own.postedActions(), 0u);
    expectDelivered(*this->fake, operation, before, arguments);
  }
  this->expectOtherUntouched();
}

TYPED_TEST(WrapperSideTest, WrappedObjectIsReleasedOnItsActiveObjectAfterTheDestructor) {
  auto& own = *this->own();
  const auto destruction = this->fake->destruction();
  std::weak_ptr<typename TestFixture::Fake> weak = this->fake;
  this->fake.reset();

  this->wrapper.reset();
  EXPECT_FALSE(weak.expired()) << "the wrapped object was released inside the wrapper's destructor";
  EXPECT_EQ(own.postedFunctions(), 1u);
  EXPECT_EQ(own.postedActions(), 0u);
  EXPECT_EQ(this->other()->postedFunctions(), 0u);

  own.runAll();
  EXPECT_TRUE(weak.expired());
  const Destruction record = destruction();
  EXPECT_TRUE(record.happened);
  EXPECT_TRUE(record.onOwnActiveObject);
  EXPECT_FALSE(record.onOtherActiveObject);
}

TYPED_TEST(WrapperSideTest, WrapperDestroyedOnItsOwnThreadStillPostsTheRelease) {
  auto& own = *this->own();
  const auto destruction = this->fake->destruction();
  std::weak_ptr<typename TestFixture::Fake> weak = this->fake;
  this->fake.reset();

  auto holder = std::make_shared<std::shared_ptr<typename TestFixture::I>>(std::move(this->wrapper));
  ASSERT_TRUE(own.postFunction([holder] { holder->reset(); }));
  holder.reset();

  ASSERT_TRUE(own.runOne());  // the wrapper's destructor, on the active object's thread
  EXPECT_FALSE(weak.expired()) << "the wrapped object was released inside the wrapper's destructor";
  EXPECT_EQ(own.queuedItems(), 1u);
  EXPECT_EQ(own.postedFunctions(), 2u);

  EXPECT_EQ(own.runAll(), 1u);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(destruction().onOwnActiveObject);
  EXPECT_EQ(this->other()->postedFunctions(), 0u);
}

TYPED_TEST(WrapperSideTest, CallQueuedWhenTheWrapperGoesAwayStillRuns) {
  using F = typename TestFixture::F;
  auto& own = *this->own();
  std::weak_ptr<typename TestFixture::Fake> weak = this->fake;
  this->fake.reset();
  // A synchronous caller calls through a plain reference, as one whose own reference went away
  // while its call was under way; a notification's caller has returned already.
  typename TestFixture::I& target = *this->wrapper;
  {
    std::unique_ptr<BoundedThread> caller;
    if (F::kNotification) {
      F::invoke(target);
    } else {
      caller = std::make_unique<BoundedThread>([&target] { F::invoke(target); });
    }
    ASSERT_TRUE(waitUntil([&] { return own.queuedItems() == 1; }));

    this->wrapper.reset();
    EXPECT_EQ(own.queuedItems(), 2u);  // the call, then the release

    ASSERT_TRUE(own.runOne());
    {
      const auto called = weak.lock();
      ASSERT_TRUE(called) << "the release came before the queued call";
      F::expectInvoked(*called, 1);
    }
    if (caller) {
      EXPECT_TRUE(caller->finishWithin());
    }
  }
  own.runAll();
  EXPECT_TRUE(weak.expired());
}

TYPED_TEST(WrapperSideTest, DirectCallHandsTheWrappedExceptionToTheCaller) {
  using F = typename TestFixture::F;
  this->fake->throwOnEachCall(std::make_exception_ptr(FakeError("thrown by the wrapped object")));
  std::string caught;
  ASSERT_TRUE(this->own()->postFunction([&] {
    try {
      F::invoke(*this->wrapper);
    } catch (const FakeError& error) {
      caught = error.what();
    }
  }));
  EXPECT_NO_THROW(this->own()->runAll());
  EXPECT_EQ(caught, "thrown by the wrapped object");
  EXPECT_EQ(this->own()->postedActions(), 0u);
}

TYPED_TEST(WrapperSideTest, PostedCallExceptionReachesTheWaiterOrElseLeavesTheAction) {
  using F = typename TestFixture::F;
  auto& own = *this->own();
  this->fake->throwOnEachCall(std::make_exception_ptr(FakeError("thrown by the wrapped object")));
  std::string caught;
  bool returnedNormally = false;
  {
    BoundedThread caller([&] {
      try {
        F::invoke(*this->wrapper);
        returnedNormally = true;
      } catch (const FakeError& error) {
        caught = error.what();
      }
    });
    ASSERT_TRUE(waitUntil([&] { return own.queuedItems() == 1; }));
    if (F::kNotification) {
      EXPECT_THROW(own.runOne(), FakeError) << "nobody waits: the exception must leave the action";
    } else {
      EXPECT_NO_THROW(own.runOne()) << "the waiter's exception must not leave the action too";
    }
  }
  if (F::kNotification) {
    EXPECT_TRUE(returnedNormally) << "a throwing listener reached the notification's caller";
    EXPECT_EQ(caught, "");
  } else {
    EXPECT_FALSE(returnedNormally);
    EXPECT_EQ(caught, "thrown by the wrapped object");
  }
  EXPECT_EQ(own.runAll(), 0u) << "the failed call was repeated";
  EXPECT_EQ(this->fake->callCount(), 1u);
}

TYPED_TEST(WrapperSideTest, CallDestroyedUnrunBreaksThePromise) {
  using F = typename TestFixture::F;
  auto& own = *this->own();
  for (const bool shutDown : {false, true}) {
    SCOPED_TRACE(shutDown ? "shutdown" : "discardAll");
    bool broken = false;
    {
      BoundedThread caller([&] { broken = invokeEndsInBrokenPromise<F>(*this->wrapper); });
      ASSERT_TRUE(waitUntil([&] { return own.queuedItems() == 1; }));
      if (shutDown) {
        own.shutdown();
      } else {
        EXPECT_EQ(own.discardAll(), 1u);
      }
    }
    EXPECT_EQ(broken, !F::kNotification);
  }
  EXPECT_EQ(this->fake->callCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The same, on real threads: two reference active objects.

template <class C>
class WrapperThreadsTest : public WrapperFixture<C, ReferenceActiveObject> {};

TYPED_TEST_SUITE(WrapperThreadsTest, AllCases, CaseNames);

// For every operation: a synchronous call returns once the wrapped call has returned, with its
// result; a notification returns while the listener is still blocked, and the listener then runs
// once, on its thread.
TYPED_TEST(WrapperThreadsTest, CallerWaitsExactlyWhenTheCallIsSynchronous) {
  using F = typename TestFixture::F;
  const Arguments arguments = distinctiveResults();
  handBack<F>(arguments, *this->fake);
  for (const auto& operation : operationsOf<F>()) {
    SCOPED_TRACE(std::string(F::kName) + "::" + operation.name);
    const Before before(*this->fake, *this->own());
    auto gate = std::make_shared<Gate>();
    this->fake->blockCallsOn(gate);
    std::size_t finishedWhenCallerReturned = 99;
    {
      BoundedThread caller([&] {
        operation.call(*this->wrapper, arguments);
        finishedWhenCallerReturned = this->fake->finishedCount();
      });
      OpenOnExit openGate(*gate);
      ASSERT_TRUE(this->fake->waitForCalls(before.calls + 1));
      if (operation.notification) {
        EXPECT_TRUE(caller.finishWithin()) << "a notification waited for its blocked listener";
      } else {
        EXPECT_FALSE(caller.finished()) << "a synchronous call returned while the wrapped call was blocked";
      }
      gate->open();
      EXPECT_TRUE(caller.finishWithin());
    }
    EXPECT_EQ(finishedWhenCallerReturned, before.calls + (operation.notification ? 0u : 1u));
    EXPECT_TRUE(waitUntil([&] { return this->fake->finishedCount() == before.calls + 1; }));
    EXPECT_FALSE(this->fake->gateTimedOut());
    expectDelivered(*this->fake, operation, before, arguments);
  }
}

TYPED_TEST(WrapperThreadsTest, ShutDownWithTheCallQueuedBreaksThePromise) {
  using F = typename TestFixture::F;
  auto& own = *this->own();
  auto busy = std::make_shared<Gate>();
  auto entered = std::make_shared<Gate>();
  ASSERT_TRUE(own.postFunction([busy, entered] {
    entered->open();
    busy->wait();
  }));
  OpenOnExit release(*busy);
  ASSERT_TRUE(entered->wait());

  bool broken = false;
  {
    BoundedThread caller([&] { broken = invokeEndsInBrokenPromise<F>(*this->wrapper); });
    ASSERT_TRUE(waitUntil([&] { return own.queuedItems() == 1; }));
    BoundedThread stopper([&] { own.shutdown(); }, "shutdown");
    // Once postFunction is refused, the shut-down has begun; then let the busy item end.
    ASSERT_TRUE(waitUntil([&] { return !own.postFunction([] {}); }));
    busy->open();
  }
  EXPECT_EQ(broken, !F::kNotification);
  EXPECT_EQ(this->fake->callCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Per family: the broker's three operations.

template <class F>
class BrokerFamilyTest : public ::testing::Test {
 protected:
  using I = typename F::Interface;
  using Fake = typename F::Fake;

  void TearDown() override { iface::filemanageri::testing::setProxyFactoryForTesting({}); }

  void expectNoActiveObjectUsed() const {
    for (const auto* ao : {stubAo.get(), proxyAo.get()}) {
      EXPECT_EQ(ao->threadChecks(), 0u);
      EXPECT_EQ(ao->postedActions(), 0u);
      EXPECT_EQ(ao->postedFunctions(), 0u);
    }
  }

  std::shared_ptr<ManualActiveObject> stubAo = std::make_shared<ManualActiveObject>();
  std::shared_ptr<ManualActiveObject> proxyAo = std::make_shared<ManualActiveObject>();
  std::shared_ptr<iface::filemanageri::InterfaceBrokers> brokers = MakeActiveObjectInterfaceBrokers(stubAo, proxyAo);
  InterfaceBroker& broker = *brokers->broker;
  InterfaceBroker plain;
};

TYPED_TEST_SUITE(BrokerFamilyTest, AllFamilies, FamilyNames);

TYPED_TEST(BrokerFamilyTest, GetInstanceUnwrapsOnlyStubsThisBrokerMade) {
  using F = TypeParam;
  using Other = OtherFamily<F>;
  auto fake = std::make_shared<typename TestFixture::Fake>();
  const auto connection = std::make_shared<ConnectionHandler>();
  const auto stub = F::makeStub(this->broker, 1, connection, this->brokers, fake);
  ASSERT_TRUE(stub);
  EXPECT_EQ(stub->objectId(), 1);
  EXPECT_EQ(connection->findStub(1), stub) << "the stub was not built on the connection given";
  EXPECT_EQ(F::getInstance(this->broker, stub), fake) << "not the very object given to make-stub";
  const auto served = F::baseGetInstance(this->broker, stub);
  ASSERT_TRUE(served);
  EXPECT_NE(served, fake) << "the stub serves the object unwrapped";

  EXPECT_EQ(F::getInstance(this->broker, F::makeStub(this->plain, 2, nullptr, nullptr, fake)), nullptr)
      << "a stub of the plain broker";
  EXPECT_EQ(F::getInstance(this->broker, F::makeStub(this->plain, 3, nullptr, nullptr, nullptr)), nullptr)
      << "a plain stub of an empty object";
  EXPECT_EQ(F::getInstance(this->broker, nullptr), nullptr) << "an empty stub";
  const auto otherStub =
      Other::makeStub(this->broker, 4, nullptr, this->brokers, std::make_shared<typename Other::Fake>());
  EXPECT_EQ(F::getInstance(this->broker, otherStub), nullptr) << "a stub of another interface";
  this->expectNoActiveObjectUsed();
}

TYPED_TEST(BrokerFamilyTest, StubOfAnEmptyObjectPostsAnEmptyRelease) {
  using F = TypeParam;
  auto stub = F::makeStub(this->broker, 1, nullptr, this->brokers, nullptr);
  ASSERT_TRUE(stub);
  EXPECT_EQ(F::getInstance(this->broker, stub), nullptr);
  auto served = F::baseGetInstance(this->broker, stub);
  EXPECT_TRUE(served) << "an empty object is wrapped like any other";
  served.reset();
  stub.reset();
  EXPECT_EQ(this->stubAo->postedFunctions(), 1u);
  EXPECT_EQ(this->stubAo->runAll(), 1u);
  EXPECT_EQ(this->proxyAo->postedFunctions(), 0u);
}

// Whether `message` names `name` as a whole word (so "IFile" is not found in "IFilemanager").
bool namesInterface(const std::string& message, const std::string& name) {
  for (auto at = message.find(name); at != std::string::npos; at = message.find(name, at + 1)) {
    const auto end = at + name.size();
    if (end == message.size() || !std::isalnum(static_cast<unsigned char>(message[end]))) return true;
  }
  return false;
}

TYPED_TEST(BrokerFamilyTest, MakeProxyOfAnEmptyOrForeignProxy) {
  using F = TypeParam;
  handOutProxyOnce(nullptr);
  EXPECT_EQ(F::makeProxy(this->broker, 1, nullptr, this->brokers), nullptr);

  const std::shared_ptr<IProxy> foreigners[] = {
      std::make_shared<ForeignIpcProxy>(),
      std::make_shared<FakeIpcProxy<typename OtherFamily<F>::Fake>>(1, nullptr),
  };
  for (const auto& foreign : foreigners) {
    handOutProxyOnce(foreign);
    try {
      F::makeProxy(this->broker, 1, nullptr, this->brokers);
      ADD_FAILURE() << "a proxy not implementing " << F::kName << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_TRUE(namesInterface(error.what(), F::kName)) << error.what();
    }
    EXPECT_EQ(foreign.use_count(), 1) << "the refused proxy was kept";
  }
  this->expectNoActiveObjectUsed();
}

TYPED_TEST(BrokerFamilyTest, ProxyOperationsReachTheIpcProxyUnchanged) {
  using F = TypeParam;
  const auto connection = std::make_shared<ConnectionHandler>();
  const auto ipcProxy = std::make_shared<FakeIpcProxy<typename TestFixture::Fake>>(4242, connection);
  const auto askedFor = std::make_shared<std::string>();
  handOutProxyOnce(ipcProxy, askedFor);

  const auto proxy = F::makeProxy(this->broker, 4242, connection, this->brokers);
  ASSERT_TRUE(proxy);
  ASSERT_EQ(*askedFor, F::kName) << proxyHookMissing<F>();
  EXPECT_EQ(proxy->objectId(), 4242);
  EXPECT_EQ(proxy->connectionHandler(), connection);
  EXPECT_EQ(ipcProxy->proxyCalls(), 2u);
  EXPECT_EQ(ipcProxy->lastProxyCallThread(), std::this_thread::get_id());

  const auto asInterface = std::dynamic_pointer_cast<typename TestFixture::I>(proxy);
  ASSERT_TRUE(asInterface) << "the proxy handed out does not implement " << F::kName;
  EXPECT_NE(asInterface.get(), static_cast<typename TestFixture::I*>(ipcProxy.get())) << "the IPC proxy unwrapped";
  this->expectNoActiveObjectUsed();
}

// A proxy into a stub of the same broker, both on one active object: the proxy-side wrapper runs
// on it and calls into the stub-side wrapper, which must go straight through.
TYPED_TEST(BrokerFamilyTest, OneActiveObjectForBothSidesServesAProxyIntoAStub) {
  using F = TypeParam;
  auto activeObject = ReferenceActiveObject::create("both sides");
  auto both = MakeActiveObjectInterfaceBrokers(activeObject, activeObject);
  auto connection = std::make_shared<ConnectionHandler>();
  auto fake = std::make_shared<typename TestFixture::Fake>();
  fake->watch(activeObject, nullptr);
  auto stub = F::makeStub(*both->broker, 5, connection, both, fake);
  auto proxy = std::dynamic_pointer_cast<typename TestFixture::I>(F::makeProxy(*both->broker, 5, connection, both));
  ASSERT_TRUE(proxy);
  {
    BoundedThread caller([&] { F::invoke(*proxy); }, "caller through the proxy");
  }
  ASSERT_TRUE(waitUntil([&] { return fake->finishedCount() == 1; }));
  F::expectInvoked(*fake, 1);
  EXPECT_TRUE(fake->calls().at(0).onOwnActiveObject);

  std::weak_ptr<typename TestFixture::Fake> weak = fake;
  fake.reset();
  proxy.reset();
  stub.reset();
  connection.reset();  // the last reference to the stub is the loopback proxy's, released on the AO
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

// Wrappers hold their own references: with the record and its broker gone, a call through a proxy
// into a stub still runs, proxy side on the proxy active object and stub side on the stub one.
TYPED_TEST(BrokerFamilyTest, WrappersOutliveTheRecordAndTheBroker) {
  using F = TypeParam;
  auto stubThread = ReferenceActiveObject::create("stub");
  auto proxyThread = ReferenceActiveObject::create("proxy");
  auto record = MakeActiveObjectInterfaceBrokers(stubThread, proxyThread);
  auto connection = std::make_shared<ConnectionHandler>();
  auto fake = std::make_shared<typename TestFixture::Fake>();
  fake->watch(stubThread, proxyThread);
  auto stub = F::makeStub(*record->broker, 6, connection, record, fake);
  auto served = F::baseGetInstance(*record->broker, stub);
  auto ipcSide = F::makeProxy(*record->broker, 6, connection, record);
  ASSERT_TRUE(ipcSide);
  EXPECT_EQ(ipcSide->objectId(), 6);
  EXPECT_EQ(ipcSide->connectionHandler(), connection);
  auto proxy = std::dynamic_pointer_cast<typename TestFixture::I>(ipcSide);
  ipcSide.reset();
  ASSERT_TRUE(served);
  ASSERT_TRUE(proxy);
  record.reset();

  {
    BoundedThread caller([&] {
      F::invoke(*proxy);
      F::invoke(*served);
    });
  }
  ASSERT_TRUE(waitUntil([&] { return fake->finishedCount() == 2; }));
  F::expectInvoked(*fake, 2);
  for (const auto& call : fake->calls()) {
    EXPECT_TRUE(call.onOwnActiveObject);
    EXPECT_FALSE(call.onOtherActiveObject);
  }

  std::weak_ptr<typename TestFixture::Fake> weak = fake;
  fake.reset();
  proxy.reset();
  served.reset();
  stub.reset();
  connection.reset();
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

// ---------------------------------------------------------------------------------------------
// The family list is complete: it holds every family the base broker makes stubs and proxies
// for, and each family's traits name every operation of its interface, once.

TEST(FamilyListTest, HoldsEveryFamilyOfTheBaseBroker) {
  // The base broker's slots of its virtual operations follow the two of its destructor.
  const std::size_t first = 2, count = virtualFunctionCount<InterfaceBroker>();
  std::vector<std::string> owners(first + count);
  forEachFamily([&owners](auto* family) {
    using F = std::remove_pointer_t<decltype(family)>;
    for (const std::size_t slot : F::baseSlots()) {
      ASSERT_LT(slot, owners.size()) << F::kName << ": a slot past the base broker's last";
      EXPECT_EQ(owners[slot], "") << F::kName << " and " << owners[slot] << " share a slot of the base broker";
      owners[slot] = F::kName;
    }
  });
  const InterfaceBroker plain;
  for (std::size_t slot = first; slot < owners.size(); ++slot) {
    if (owners[slot].empty()) {
      ADD_FAILURE() << "FamilyList in tests/wrappers/Families.h has no family for the base broker's "
                    << functionInSlot(plain, slot) << " (vtable slot " << slot
                    << "): add the family's traits to the list";
    }
  }
}

// The tests' proxy hook (standins/filemanageri/Testing.cpp) defines the base make-proxy of every
// family, so the proxy-side tests get their fakes.
TEST(FamilyListTest, TheTestsProxyHookServesEveryFamily) {
  InterfaceBroker plain;
  forEachFamily([&plain](auto* family) {
    using F = std::remove_pointer_t<decltype(family)>;
    const auto asked = std::make_shared<std::string>();
    handOutProxyOnce(nullptr, asked);
    F::makeProxy(plain, 1, nullptr, nullptr);
    iface::filemanageri::testing::setProxyFactoryForTesting({});
    EXPECT_EQ(*asked, F::kName) << proxyHookMissing<F>();
  });
}

TYPED_TEST(BrokerFamilyTest, TraitsNameEveryOperationOfTheInterface) {
  using F = TypeParam;
  const auto& operations = operationsOf<F>();
  std::set<std::string> names;
  for (const auto& operation : operations) names.insert(operation.name);
  EXPECT_EQ(names.size(), operations.size()) << "an operation is named twice in the traits of " << F::kName;
  std::string named;
  for (const auto& operation : operations) named += std::string(named.empty() ? "" : ", ") + operation.name;
  EXPECT_EQ(operations.size(), virtualFunctionCount<typename F::Interface>())
      << F::kName << " declares " << virtualFunctionCount<typename F::Interface>() << " operations; its traits in "
      << "tests/wrappers/Families.h name " << operations.size() << ": " << named;
}

// ---------------------------------------------------------------------------------------------
// The per-operation check catches an operation that skips its active object: here a wrapper
// written by hand whose first operation runs on its active object and whose second calls the
// wrapped object directly.

class BypassingFile final : public IFile {
 public:
  BypassingFile(std::shared_ptr<IFile> inner, std::shared_ptr<IActiveObject> activeObject)
      : inner_(std::move(inner)), activeObject_(std::move(activeObject)) {}
  bool checkNumberAndValue(std::int32_t number, std::int64_t value) override {
    if (activeObject_->isCurrentThread()) return inner_->checkNumberAndValue(number, value);
    return activeObject_->callOnActiveObject([&] { return inner_->checkNumberAndValue(number, value); }).get();
  }
  void applyNumberToFile(std::int32_t number) override { inner_->applyNumberToFile(number); }

 private:
  std::shared_ptr<IFile> inner_;
  std::shared_ptr<IActiveObject> activeObject_;
};

TEST(EveryOperationCheckTest, FailsForAnOperationThatSkipsItsActiveObject) {
  const auto own = std::make_shared<ManualActiveObject>();
  const auto other = std::make_shared<ManualActiveObject>();
  const auto fake = std::make_shared<FakeFile>();
  fake->watch(own, other);
  BypassingFile wrapper(fake, own);

  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    expectEveryOperationPostedToItsOwnActiveObject<FileFamily>(wrapper, *fake, *own, *other);
  }
  std::vector<std::string> messages;
  for (int i = 0; i < failures.size(); ++i) messages.emplace_back(failures.GetTestPartResult(i).message());
  EXPECT_THAT(messages, ::testing::Contains(::testing::HasSubstr("applyNumberToFile was not posted to its own "
                                                                 "active object")));
  EXPECT_THAT(messages, ::testing::Each(::testing::HasSubstr("IFile::applyNumberToFile")))
      << "the operation that goes through its active object failed the check too";
}

}  // namespace
}  // namespace qel::testing
