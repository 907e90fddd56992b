// Allocation faults: every allocation a posted call makes on its caller's thread, and every
// allocation of make-stub and make-proxy, is failed in turn, first, second, third ..., until the
// operation succeeds. A failing operation must throw std::bad_alloc to its caller and leave
// nothing behind: nothing posted, nothing called, no reference kept, nothing registered, the
// caller's arguments as they were. The next attempt must succeed.
// The same on the other threads: every allocation the active object's thread makes while it runs
// a posted call, and every allocation of a wrapper's destruction, failed in turn; a queued call
// dropped by the active object while none of its allocations succeed; and a soak in which
// allocations fail at random on the callers', the destroying and the active object's threads.
// No caller hangs, nothing leaks or crashes, and every wrapped object is released exactly once,
// on its active object's thread unless the active object refused the release.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "broker/ActiveObjectInterfaceBroker.h"
#include "standins/filemanageri/Testing.h"
#include "tests/support/Bounded.h"
#include "tests/support/CountingAllocator.h"
#include "tests/support/ManualActiveObject.h"
#include "tests/wrappers/Families.h"

namespace {

using namespace qel::iface::filemanageri;
using qel::iface::ao::IAction;
using qel::iface::ao::IActiveObject;
using qel::proglibs::ipc2::ConnectionHandler;
using qel::proglibs::ipc2::IProxy;
using qel::proglibs::ipc2::IStub;
using qel::testing::AllocationCount;
using qel::testing::FailAllocation;
using qel::testing::FailAllocationsAtRandom;
using qel::testing::ManualActiveObject;
using qel::testing::families::FamilyEntry;
namespace families = qel::testing::families;

// Gives up on an operation that still fails after this many faults: something allocates forever.
constexpr std::size_t kMaxFaults = 200;

// The figures: faults injected per operation, printed when the binary ends.
std::map<std::string, std::size_t>& injected() {
  static std::map<std::string, std::size_t> figures;
  return figures;
}

// Keeps the figure of one operation and prints it at once.
void record(const std::string& name, std::size_t faults) {
  injected()[name] = faults;
  std::printf("faults injected  %-48s %zu\n", name.c_str(), faults);
}

class PrintFigures : public ::testing::Environment {
 public:
  void TearDown() override {
    std::size_t total = 0;
    std::printf("\n---- reliability fault-injection figures ----\n");
    for (const auto& [name, faults] : injected()) {
      std::printf("faults injected  %-48s %zu\n", name.c_str(), faults);
      total += faults;
    }
    std::printf("faults injected  %-48s %zu\n", "(all)", total);
    std::printf("---------------------------------------------\n");
  }
};
const auto* const printFigures = ::testing::AddGlobalTestEnvironment(new PrintFigures);

// A ManualActiveObject whose queue a pump thread drains as soon as something is posted, so a
// caller waiting for a posted call is served. What is posted is still counted by the manual
// active object. The pump fails the allocations of the items it runs as the test asks (none by
// default), catches what leaves an item, and counts refused functions and what a postFunction
// allocated (the active object's own part of a release).
class PumpedActiveObject final : public IActiveObject {
 public:
  // What the pump does to the items it takes from now on.
  struct Faults {
    std::size_t nth = 0;       // fail the nth allocation of each item it runs (0: none)
    std::uint32_t oneIn = 0;   // or fail each allocation with a chance of one in oneIn (0: none)
    bool dropStarved = false;  // or destroy each item unrun, with every allocation failing
  };

  PumpedActiveObject() : pump_([this] { run(); }) {}
  ~PumpedActiveObject() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    pump_.join();
  }

  void start() override {}
  void shutdown() override { manual.shutdown(); }
  void postAction(std::shared_ptr<IAction> action) override {
    manual.postAction(std::move(action));
    signal();
  }
  std::size_t queuedItems() const override { return manual.queuedItems(); }
  bool postFunction(const std::function<void()>& function) noexcept override {
    AllocationCount count;
    const bool posted = manual.postFunction(function);
    copyAllocations_ += count.onThisThread();
    if (!posted) ++refused_;
    signal();
    return posted;
  }
  bool isCurrentThread() const override { return manual.isCurrentThread(); }

  // Waits (bounded) until the pump has run everything posted so far.
  bool drained() {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, qel::testing::kWaitBound, [this] { return !busy_ && manual.queuedItems() == 0; });
  }

  void setFaults(Faults faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
  }
  // Allocations the pump failed, exceptions that left an item, functions refused, and allocations
  // made inside postFunction, all so far.
  std::size_t failed() const { return failed_; }
  std::size_t escaped() const { return escaped_; }
  std::size_t refused() const { return refused_; }
  std::size_t copyAllocations() const { return copyAllocations_; }

  ManualActiveObject manual;

 private:
  void signal() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = true;
    }
    wake_.notify_one();
  }
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::uint64_t seed = 1;
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || busy_; });
      if (stop_) return;
      const Faults faults = faults_;
      lock.unlock();
      if (faults.dropStarved) {
        FailAllocation every(1, FailAllocation::kEvery);
        manual.discardAll();
        failed_ += every.failed();
      } else {
        while (runOne(faults, seed++)) {
        }
      }
      lock.lock();
      if (manual.queuedItems() == 0) {
        busy_ = false;
        idle_.notify_all();
      }
    }
  }
  // Runs one item under the faults asked for; false when the queue was empty.
  bool runOne(const Faults& faults, std::uint64_t seed) {
    std::optional<FailAllocation> inTurn;
    std::optional<FailAllocationsAtRandom> atRandom;
    if (faults.nth != 0) inTurn.emplace(faults.nth);
    if (faults.nth == 0 && faults.oneIn != 0) atRandom.emplace(faults.oneIn, seed);
    bool ran = true;
    try {
      ran = manual.runOne();
    } catch (...) {
      ++escaped_;
    }
    failed_ += inTurn ? inTurn->failed() : atRandom ? atRandom->failed() : 0;
    return ran;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool busy_ = false;  // guarded by mutex_
  bool stop_ = false;  // guarded by mutex_
  Faults faults_;      // guarded by mutex_
  std::atomic<std::size_t> failed_{0};
  std::atomic<std::size_t> escaped_{0};
  std::atomic<std::size_t> refused_{0};
  std::atomic<std::size_t> copyAllocations_{0};
  std::thread pump_;
};

// One object that implements every interface of the family list, through each family's recording
// fake, and, handed out by the binding library's proxy factory, the IPC proxy as well: the
// stub-side and the proxy-side wrappers then both wrap it, so its reference count shows what
// either wrapper kept. Its fakes record on the pump thread and are read once it drained.
template <class L>
class EverythingOf;
template <class... F>
class EverythingOf<families::List<F...>> final : public IProxy, public F::Fake... {
 public:
  int objectId() const override { return 0; }
  std::shared_ptr<ConnectionHandler> connectionHandler() const override { return nullptr; }

  // The calls that reached it, of every interface.
  std::size_t calls() const { return (static_cast<const typename F::Fake&>(*this).callCount() + ... + std::size_t{0}); }
  // Family G's fake.
  template <class G>
  const typename G::Fake& fakeOf() const {
    return *this;
  }
};
using Everything = EverythingOf<families::FamilyList>;

enum class Path { kStub, kProxy };
void PrintTo(Path path, std::ostream* out) { *out << (path == Path::kStub ? "stub side" : "proxy side"); }

// One broker on one pumped active object (both sides on it, so that a proxy-side call, once on the
// pump thread, goes straight through), the wrappers of every family on both paths, and the
// caller's arguments of every operation with their pristine copy.
struct World {
  World() {
    qel::iface::filemanageri::testing::setProxyFactoryForTesting(
        [object = everything](const std::string&, int) -> std::shared_ptr<IProxy> { return object; });
    brokers = MakeActiveObjectInterfaceBrokers(ao, ao);
    auto& broker = *brokers->broker;
    InterfaceBroker plain;  // the base broker gives the wrapper a stub serves
    int id = 0;
    families::forEachFamily([&](auto* family) {
      using F = std::remove_pointer_t<decltype(family)>;
      auto& sides = std::get<Sides<F>>(wrappers);
      ++id;
      stubs.push_back(F::makeStub(broker, id, connection, brokers, everything));
      sides.wrapper[0] = F::baseGetInstance(plain, stubs.back());
      proxies.push_back(F::makeProxy(broker, id, connection, brokers));
      sides.wrapper[1] = std::dynamic_pointer_cast<typename F::Interface>(proxies.back());
      for (const auto& operation : families::operationsOf<F>()) operation.make(arguments);
    });
    qel::iface::filemanageri::testing::setProxyFactoryForTesting(nullptr);
    pristine = arguments;
    references = arguments.references();
  }
  ~World() { qel::iface::filemanageri::testing::setProxyFactoryForTesting(nullptr); }

  // Family F's wrapper on `path` (0: stub side, 1: proxy side).
  template <class F>
  typename F::Interface& wrapper(int path) {
    return *std::get<Sides<F>>(wrappers).wrapper[path];
  }
  bool argumentsUnchanged() const { return arguments == pristine && arguments.references() == references; }
  // Checks that the last call that reached the object was `operation` of family F, with the
  // caller's arguments.
  template <class F, class O>
  void expectDelivered(const O& operation) const {
    const auto& fake = everything->fakeOf<F>();
    const auto calls = fake.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_STREQ(calls.back().operation, operation.name);
    const auto received = fake.received();
    const auto integers = operation.integers(arguments);
    ASSERT_GE(received.integers.size(), integers.size());
    EXPECT_TRUE(std::equal(integers.begin(), integers.end(),
                           received.integers.end() - static_cast<std::ptrdiff_t>(integers.size())));
    operation.check(received, pristine);
  }

  template <class F>
  struct Sides {
    std::shared_ptr<typename F::Interface> wrapper[2];
  };
  template <class L>
  struct AllSides;
  template <class... F>
  struct AllSides<families::List<F...>> {
    using type = std::tuple<Sides<F>...>;
  };

  std::shared_ptr<PumpedActiveObject> ao = std::make_shared<PumpedActiveObject>();
  std::shared_ptr<ConnectionHandler> connection = std::make_shared<ConnectionHandler>();
  std::shared_ptr<Everything> everything = std::make_shared<Everything>();
  std::shared_ptr<InterfaceBrokers> brokers;
  std::vector<std::shared_ptr<IStub>> stubs;
  std::vector<std::shared_ptr<IProxy>> proxies;
  AllSides<families::FamilyList>::type wrappers;

  const families::Arguments arguments;
  families::Arguments pristine;
  std::vector<long> references;
};

// Every shape of operation of the family list (tests/wrappers/Families.h) on the stub side and on
// the proxy side, named after both.
auto everyShapeOnBothPaths() {
  return ::testing::Combine(::testing::ValuesIn(families::operationShapes()),
                            ::testing::Values(Path::kStub, Path::kProxy));
}
std::string shapeAndPath(const ::testing::TestParamInfo<std::tuple<families::OperationEntry, Path>>& info) {
  return std::get<0>(info.param).name + (std::get<1>(info.param) == Path::kStub ? "_Stub" : "_Proxy");
}

class PostedCallFaults : public ::testing::TestWithParam<std::tuple<families::OperationEntry, Path>> {};

TEST_P(PostedCallFaults, EveryAllocationFailedInTurnLeavesNothingBehind) {
  const int path = std::get<1>(GetParam()) == Path::kStub ? 0 : 1;
  families::visit(std::get<0>(GetParam()), [&](auto* family, const auto& operation) {
    using F = std::remove_pointer_t<decltype(family)>;
    World world;
    ASSERT_TRUE(world.ao->drained());

    std::size_t faults = 0;
    for (std::size_t nth = 1;; ++nth) {
      ASSERT_LT(faults, kMaxFaults) << "the call still fails after " << faults << " faults";
      const std::size_t posted = world.ao->manual.postedActions();
      const std::size_t calls = world.everything->calls();
      const long references = world.everything.use_count();

      bool threw = false;
      bool triggered = false;
      {
        auto prepared = operation.prepare(world.arguments);
        FailAllocation fail(nth);
        try {
          prepared.call(world.wrapper<F>(path));
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        triggered = fail.triggered();
      }
      if (!threw) {
        EXPECT_FALSE(triggered) << "allocation " << nth << " failed and the call still returned normally";
        ASSERT_TRUE(world.ao->drained());
        EXPECT_EQ(world.ao->manual.postedActions(), posted + 1) << "the succeeding call posts once";
        EXPECT_EQ(world.everything->calls(), calls + 1) << "the succeeding call reaches the object once";
        world.expectDelivered<F>(operation);
        EXPECT_EQ(world.everything.use_count(), references);
        EXPECT_TRUE(world.argumentsUnchanged());
        break;
      }
      ++faults;
      ASSERT_TRUE(world.ao->drained());
      EXPECT_EQ(world.ao->manual.postedActions(), posted) << "fault " << nth << ": something was posted";
      EXPECT_EQ(world.everything->calls(), calls) << "fault " << nth << ": the object was called";
      EXPECT_EQ(world.everything.use_count(), references) << "fault " << nth << ": a reference was kept";
      EXPECT_TRUE(world.argumentsUnchanged()) << "fault " << nth << ": the caller's arguments changed";
    }
    EXPECT_GT(faults, 0u) << "a posted call allocates at least its state and its action";
    const std::string name = std::string(path == 0 ? "stub-side " : "proxy-side ") + std::get<0>(GetParam()).name;
    record(name, faults);
  });
}

INSTANTIATE_TEST_SUITE_P(AllShapes, PostedCallFaults, everyShapeOnBothPaths(), shapeAndPath);

// The make-stub and make-proxy operations of every family of the family list, each family's fake
// as the implementation, on a manual active object drained by the test itself.
class MakeFaults : public ::testing::TestWithParam<FamilyEntry> {
 protected:
  std::shared_ptr<ManualActiveObject> ao = std::make_shared<ManualActiveObject>();
  std::shared_ptr<InterfaceBrokers> brokers = MakeActiveObjectInterfaceBrokers(ao, ao);
  std::shared_ptr<ConnectionHandler> connection = std::make_shared<ConnectionHandler>();
  std::shared_ptr<qel::testing::FakeBase> object = GetParam().makeFake();
};

TEST_P(MakeFaults, MakeStubFailsCleanlyAtEveryAllocation) {
  const FamilyEntry& family = GetParam();
  auto& broker = *brokers->broker;
  const long objectRefs = object.use_count(), connectionRefs = connection.use_count(), recordRefs = brokers.use_count();
  std::size_t faults = 0;
  for (std::size_t nth = 1;; ++nth) {
    ASSERT_LT(faults, kMaxFaults);
    std::shared_ptr<IStub> stub;
    bool threw = false;
    {
      FailAllocation fail(nth);
      try {
        stub = family.makeStub(broker, 11, connection, brokers, object);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    ao->runAll();  // release functions of a wrapper made before the fault
    if (!threw) {
      ASSERT_TRUE(stub);
      EXPECT_EQ(connection->findStub(11), stub);
      EXPECT_EQ(family.getInstance(broker, stub), object.get());
      connection->unregisterStub(11);
      stub.reset();
      ao->runAll();
      break;
    }
    ++faults;
    EXPECT_FALSE(connection->findStub(11)) << "fault " << nth << ": a half-made stub is registered";
    EXPECT_EQ(object.use_count(), objectRefs) << "fault " << nth << ": the implementation leaked";
    EXPECT_EQ(connection.use_count(), connectionRefs) << "fault " << nth << ": the connection leaked";
    EXPECT_EQ(brokers.use_count(), recordRefs) << "fault " << nth << ": the record leaked";
  }
  EXPECT_EQ(object.use_count(), objectRefs);
  EXPECT_EQ(ao->postedActions(), 0u);
  EXPECT_GT(faults, 0u);
  const std::string name = "make" + family.stem + "Stub";
  record(name, faults);
}

TEST_P(MakeFaults, MakeProxyFailsCleanlyAtEveryAllocation) {
  const FamilyEntry& family = GetParam();
  auto& broker = *brokers->broker;
  const long connectionRefs = connection.use_count(), recordRefs = brokers.use_count();
  std::size_t faults = 0;
  for (std::size_t nth = 1;; ++nth) {
    ASSERT_LT(faults, kMaxFaults);
    std::shared_ptr<IProxy> proxy;
    bool threw = false;
    {
      FailAllocation fail(nth);
      try {
        proxy = family.makeProxy(broker, 12, connection, brokers);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    ao->runAll();
    if (!threw) {
      ASSERT_TRUE(proxy);
      EXPECT_EQ(proxy->objectId(), 12);
      EXPECT_EQ(proxy->connectionHandler(), connection);
      proxy.reset();
      ao->runAll();  // the IPC proxy goes on the active object's thread
      break;
    }
    ++faults;
    // The IPC proxy holds the connection: a leaked proxy shows as a connection reference.
    EXPECT_EQ(connection.use_count(), connectionRefs) << "fault " << nth << ": the IPC proxy leaked";
    EXPECT_EQ(brokers.use_count(), recordRefs) << "fault " << nth << ": the record leaked";
  }
  EXPECT_EQ(connection.use_count(), connectionRefs);
  EXPECT_EQ(ao->postedActions(), 0u);
  EXPECT_GT(faults, 0u);
  const std::string name = "make" + family.stem + "Proxy";
  record(name, faults);
}

INSTANTIATE_TEST_SUITE_P(AllFamilies, MakeFaults, ::testing::ValuesIn(qel::testing::families::allFamilyEntries()),
                         [](const auto& info) { return info.param.stem; });

// ---------------------------------------------------------------------------------------------
// The active object's thread: every allocation it makes while it runs a posted call (the wrapped
// object's own work: a result string, a copy of a vector or list it keeps) failed in turn. The
// waiting caller gets the std::bad_alloc, which does not also leave the action; a notification's
// leaves the action to the active object and its caller has returned. Then the same call dropped
// by the active object while every allocation of its thread fails: the waiting caller gets
// broken_promise. Nobody hangs, no reference is kept, the caller's arguments are unchanged.

// Runs `call` on a thread of its own, so that a caller left waiting fails the run with a message
// (BoundedThread aborts it) instead of stalling it.
void callOnAThreadOfItsOwn(const std::function<void()>& call) {
  qel::testing::BoundedThread caller(call, "a caller whose call hit an allocation failure");
  EXPECT_TRUE(caller.finishWithin()) << "the caller was left waiting";
}

class ActiveObjectFaults : public ::testing::TestWithParam<std::tuple<families::OperationEntry, Path>> {};

TEST_P(ActiveObjectFaults, EveryAllocationOfTheRunningCallFailedInTurnThenTheCallDropped) {
  const int path = std::get<1>(GetParam()) == Path::kStub ? 0 : 1;
  families::visit(std::get<0>(GetParam()), [&](auto* family, const auto& operation) {
    using F = std::remove_pointer_t<decltype(family)>;
    const bool waits = !operation.notification;
    World world;
    ASSERT_TRUE(world.ao->drained());
    const long references = world.everything.use_count();
    const auto call = [&](auto&& onError) {
      callOnAThreadOfItsOwn([&] {
        try {
          operation.call(world.wrapper<F>(path), world.arguments);
        } catch (...) {
          onError(std::current_exception());
        }
      });
    };

    std::size_t faults = 0;
    for (std::size_t nth = 1;; ++nth) {
      ASSERT_LT(faults, kMaxFaults) << "the call still fails after " << faults << " faults";
      const std::size_t failedBefore = world.ao->failed(), escapedBefore = world.ao->escaped();
      world.ao->setFaults({nth, 0, false});
      bool threw = false;
      call([&](std::exception_ptr error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      });
      ASSERT_TRUE(world.ao->drained()) << "fault " << nth << ": the active object did not finish";
      world.ao->setFaults({});
      const bool failed = world.ao->failed() != failedBefore;
      const std::size_t escaped = world.ao->escaped() - escapedBefore;
      EXPECT_EQ(world.everything.use_count(), references) << "fault " << nth << ": a reference was kept";
      EXPECT_TRUE(world.argumentsUnchanged()) << "fault " << nth << ": the caller's arguments changed";
      if (!failed) {
        EXPECT_FALSE(threw);
        EXPECT_EQ(escaped, 0u);
        world.expectDelivered<F>(operation);
        break;
      }
      ++faults;
      EXPECT_EQ(threw, waits) << "fault " << nth << ": only a waiting caller gets the failure";
      EXPECT_EQ(escaped, waits ? 0u : 1u) << "fault " << nth << ": the failure must leave the action "
                                          << "exactly when nobody waits";
    }

    world.ao->setFaults({0, 0, true});
    const std::size_t calls = world.everything->calls();
    std::optional<std::future_errc> waiterSaw;
    call([&](std::exception_ptr error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::future_error& e) {
        waiterSaw = static_cast<std::future_errc>(e.code().value());
      }
    });
    ASSERT_TRUE(world.ao->drained());
    world.ao->setFaults({});
    EXPECT_EQ(world.everything->calls(), calls) << "a dropped call reached the object";
    if (waits) {
      EXPECT_EQ(waiterSaw, std::future_errc::broken_promise) << "the caller of a dropped call was not released";
    } else {
      EXPECT_FALSE(waiterSaw);
    }
    EXPECT_EQ(world.everything.use_count(), references) << "a dropped call kept a reference";

    const std::string name = std::string("on the active object, ") + (path == 0 ? "stub-side " : "proxy-side ") +
                             std::get<0>(GetParam()).name;
    record(name, faults);
  });
}

INSTANTIATE_TEST_SUITE_P(AllShapes, ActiveObjectFaults, everyShapeOnBothPaths(), shapeAndPath);

// ---------------------------------------------------------------------------------------------
// Releases: who drops a wrapped object, where, and how often.

// Counts the objects made for a test and where each went: released on its active object's thread
// or elsewhere. `wrapped` marks the objects a wrapper holds, whose release must come through the
// wrapper's release function.
struct Ledger {
  std::atomic<std::size_t> made{0};
  std::atomic<std::size_t> released{0};
  std::atomic<std::size_t> wrappedOffThread{0};  // a wrapped object released off the active object
};

struct Tracked {
  std::shared_ptr<Everything> object;
  std::shared_ptr<std::atomic<bool>> wrapped;
};

// Makes an Everything that reports its release to `ledger`. Throws std::bad_alloc when memory runs
// out, with nothing counted as made.
Tracked makeTracked(Ledger& ledger, const PumpedActiveObject& ao) {
  auto wrapped = std::make_shared<std::atomic<bool>>(false);
  auto* raw = new Everything;
  ++ledger.made;
  // Should the control block fail, the deleter runs here: released, never wrapped.
  std::shared_ptr<Everything> object(raw, [&ledger, &ao, wrapped](Everything* e) {
    if (*wrapped && !ao.isCurrentThread()) ++ledger.wrappedOffThread;
    ++ledger.released;
    delete e;
  });
  return {std::move(object), std::move(wrapped)};
}

// One wrapper of a family, made by the broker around a tracked object: the stub side wraps it for
// a stub, the proxy side wraps it as the IPC proxy the binding library made.
struct WrapperMaker {
  std::string name;
  std::size_t family;  // its place in the family list
  bool proxySide;
  // Makes the wrapper; returns what keeps it alive (the stub or the proxy).
  std::function<std::shared_ptr<void>(InterfaceBroker&, const std::shared_ptr<InterfaceBrokers>&,
                                      std::shared_ptr<Everything>)>
      make;
};

// The stub and the proxy of every family of the family list: the stubs first, then the proxies,
// each in list order.
const std::vector<WrapperMaker>& wrapperMakers() {
  static const std::vector<WrapperMaker> makers = [] {
    std::vector<WrapperMaker> all;
    for (const bool proxySide : {false, true}) {
      std::size_t family = 0;
      families::forEachFamily([&](auto* type) {
        using F = std::remove_pointer_t<decltype(type)>;
        const int id = static_cast<int>(family) + 1;
        WrapperMaker maker{std::string(F::kStem) + (proxySide ? "Proxy" : "Stub"), family++, proxySide, {}};
        if (proxySide) {
          maker.make = [id](InterfaceBroker& b, const std::shared_ptr<InterfaceBrokers>& r,
                            std::shared_ptr<Everything>) -> std::shared_ptr<void> {
            return F::makeProxy(b, id, nullptr, r);
          };
        } else {
          maker.make = [id](InterfaceBroker& b, const std::shared_ptr<InterfaceBrokers>& r,
                            std::shared_ptr<Everything> o) -> std::shared_ptr<void> {
            return F::makeStub(b, id, nullptr, r, std::move(o));
          };
        }
        all.push_back(std::move(maker));
      });
    }
    return all;
  }();
  return makers;
}

// Makes family F's representative call through the wrapper `keep` holds (a stub, on the stub
// side; a proxy on the proxy side) with the default arguments; true when it returned the right
// result. Reports nothing itself, so that it may run while allocations fail.
template <class F>
bool callThrough(const std::shared_ptr<void>& keep, bool proxySide) {
  InterfaceBroker plain;  // the base broker gives the wrapper a stub serves
  const auto target = proxySide
                          ? std::dynamic_pointer_cast<typename F::Interface>(std::static_pointer_cast<IProxy>(keep))
                          : F::baseGetInstance(plain, std::static_pointer_cast<IStub>(keep));
  return families::representative<F>().prepare(families::defaultArguments()).callAndMatch(*target);
}

// The binding library hands out `object` as the IPC proxy of every make-proxy while alive.
class ProxyIs {
 public:
  explicit ProxyIs(std::function<std::shared_ptr<IProxy>()> make) {
    qel::iface::filemanageri::testing::setProxyFactoryForTesting(
        [make = std::move(make)](const std::string&, int) { return make(); });
  }
  ~ProxyIs() { qel::iface::filemanageri::testing::setProxyFactoryForTesting(nullptr); }
  ProxyIs(const ProxyIs&) = delete;
  ProxyIs& operator=(const ProxyIs&) = delete;
};

class ReleaseFaults : public ::testing::TestWithParam<int> {};

// A wrapper's destruction allocates nothing of its own: whatever the release needs was made with
// the wrapper, so only the active object's copy of the release function (postFunction takes it by
// reference) may allocate. Every allocation of the destroying thread failed in turn: the wrapped
// object is released exactly once, on the active object's thread, unless the active object
// refused the post; then on the destroying thread.
TEST_P(ReleaseFaults, DestructionAllocatesNothingAndReleasesExactlyOnce) {
  const WrapperMaker& maker = wrapperMakers().at(static_cast<std::size_t>(GetParam()));
  auto ao = std::make_shared<PumpedActiveObject>();
  auto brokers = MakeActiveObjectInterfaceBrokers(ao, ao);
  Ledger ledger;
  std::shared_ptr<Everything> next;
  ProxyIs proxyIs([&next]() -> std::shared_ptr<IProxy> { return next; });

  std::size_t faults = 0;
  for (std::size_t nth = 1;; ++nth) {
    ASSERT_LT(faults, kMaxFaults);
    Tracked tracked = makeTracked(ledger, *ao);
    next = tracked.object;
    std::shared_ptr<void> wrapper = maker.make(*brokers->broker, brokers, std::move(tracked.object));
    next.reset();
    *tracked.wrapped = true;
    ASSERT_TRUE(ao->drained());
    const std::size_t releasedBefore = ledger.released.load(), refusedBefore = ao->refused(),
                      copyBefore = ao->copyAllocations();
    std::size_t allocations = 0;
    bool triggered = false;
    {
      AllocationCount count;
      FailAllocation fail(nth);
      wrapper.reset();
      allocations = count.onThisThread();
      triggered = fail.triggered();
    }
    ASSERT_TRUE(ao->drained());
    const std::size_t refused = ao->refused() - refusedBefore;
    EXPECT_EQ(allocations, ao->copyAllocations() - copyBefore)
        << "allocation " << nth << " failing: the destructor allocated beyond the active object's copy";
    EXPECT_EQ(ledger.released.load(), releasedBefore + 1) << "allocation " << nth << " failing: not released once";
    EXPECT_EQ(ledger.wrappedOffThread.load(), ao->refused()) << "allocation " << nth
                                                             << " failing: released off the active object's "
                                                                "thread without a refused post";
    if (!triggered) break;
    ++faults;
    EXPECT_LE(refused, 1u);
  }
  EXPECT_EQ(ledger.released.load(), ledger.made.load());
  const std::string name = std::string("destroying a ") + maker.name;
  record(name, faults);
}

INSTANTIATE_TEST_SUITE_P(AllWrappers, ReleaseFaults, ::testing::Range(0, static_cast<int>(wrapperMakers().size())),
                         [](const auto& info) {
                           return wrapperMakers().at(static_cast<std::size_t>(info.param)).name;
                         });

// ---------------------------------------------------------------------------------------------
// A soak with allocations failing at random on every thread at once: callers making wrappers,
// calling and notifying through them and dropping them, and the active object running what they
// post. Any operation may throw std::bad_alloc (and a waiting caller whose call the active object
// could not finish gets it too); nothing else may happen. Nobody hangs, every object made is
// released exactly once, and a wrapped object leaves its active object's thread only where the
// active object refused its release function.

constexpr int kSoakThreads = 4;
constexpr int kSoakRounds = 4000;
constexpr std::uint32_t kOneIn = 25;

TEST(RandomFaults, EveryThreadAtOnceNoHangNoLeakEveryReleaseOnce) {
  auto ao = std::make_shared<PumpedActiveObject>();
  auto brokers = MakeActiveObjectInterfaceBrokers(ao, ao);
  Ledger ledger;
  std::atomic<std::size_t> operations{0}, outOfMemory{0}, wrong{0}, other{0};
  // The IPC proxy of each make-proxy: the round's tracked object, marked wrapped once it is handed
  // out.
  thread_local Tracked* madeForProxy = nullptr;
  ProxyIs proxyIs([]() -> std::shared_ptr<IProxy> { return madeForProxy->object; });
  PumpedActiveObject::Faults pumpFaults;
  pumpFaults.oneIn = kOneIn;
  ao->setFaults(pumpFaults);

  auto soak = [&](int thread) {
    for (int round = 0; round < kSoakRounds; ++round) {
      const WrapperMaker& maker = wrapperMakers()[static_cast<std::size_t>(round) % wrapperMakers().size()];
      // The object to wrap is the test's own, made before the faults.
      Tracked tracked = makeTracked(ledger, *ao);
      madeForProxy = &tracked;
      {
        FailAllocationsAtRandom faults(
            kOneIn, static_cast<std::uint64_t>(thread) * 1000003 + static_cast<std::uint64_t>(round));
        try {
          std::shared_ptr<void> keep =
              maker.make(*brokers->broker, brokers, maker.proxySide ? nullptr : tracked.object);
          *tracked.wrapped = true;
          tracked.object.reset();
          families::withFamily(maker.family, [&](auto* family) {
            if (!callThrough<std::remove_pointer_t<decltype(family)>>(keep, maker.proxySide)) ++wrong;
          });
          ++operations;
        } catch (const std::bad_alloc&) {
          ++outOfMemory;
        } catch (...) {
          ++other;
        }
      }
      madeForProxy = nullptr;
    }
  };
  {
    std::vector<std::unique_ptr<qel::testing::BoundedThread>> threads;
    for (int t = 0; t < kSoakThreads; ++t) {
      threads.push_back(std::make_unique<qel::testing::BoundedThread>([&soak, t] { soak(t); }, "a soak thread"));
    }
    for (auto& thread : threads) EXPECT_TRUE(thread->finishWithin()) << "a caller hangs";
  }
  ao->setFaults({});
  ASSERT_TRUE(ao->drained());

  EXPECT_EQ(other.load(), 0u) << "an operation failed with something other than std::bad_alloc";
  EXPECT_EQ(wrong.load(), 0u) << "a call returned a wrong result";
  EXPECT_EQ(ledger.released.load(), ledger.made.load()) << "objects leaked";
  EXPECT_LE(ledger.wrappedOffThread.load(), ao->refused()) << "released off the active object's thread "
                                                              "without a refused post";
  EXPECT_GT(ao->failed(), 0u) << "no allocation failed on the active object's thread";
  EXPECT_GT(outOfMemory.load(), 0u) << "no allocation failed on the callers' threads";
  std::printf(
      "random faults    operations %zu, out of memory %zu, failed on the active object %zu, "
      "left an item %zu, releases refused %zu, wrapped objects released off their thread %zu, "
      "objects made %zu = released %zu\n",
      operations.load(), outOfMemory.load(), ao->failed(), ao->escaped(), ao->refused(), ledger.wrappedOffThread.load(),
      ledger.made.load(), ledger.released.load());
}

// The same through the loopback connection, on two active objects: a call through a proxy-side
// wrapper runs on the proxy active object, which calls through the stub (and waits for the stub
// active object) or posts the notification on. Allocations fail at random on the callers' and on
// both active objects' threads. A waiting caller gets its result or std::bad_alloc, wherever the
// allocation failed; a notification whose later hop fails is lost, and its exception leaves that
// hop's action on the proxy active object. Nobody hangs, and every implementation is released
// exactly once, on the stub active object's thread unless that refused the release.
TEST(RandomFaults, ThroughTheLoopbackOnTwoActiveObjects) {
  auto stubAo = std::make_shared<PumpedActiveObject>();
  auto proxyAo = std::make_shared<PumpedActiveObject>();
  auto brokers = MakeActiveObjectInterfaceBrokers(stubAo, proxyAo);
  auto connection = std::make_shared<ConnectionHandler>();
  Ledger ledger;
  std::atomic<std::size_t> operations{0}, outOfMemory{0}, wrong{0}, other{0};
  PumpedActiveObject::Faults pumpFaults;
  pumpFaults.oneIn = kOneIn;
  stubAo->setFaults(pumpFaults);
  proxyAo->setFaults(pumpFaults);

  // The listeners' stubs stay registered until the run has drained: a notification may still be
  // on its way through the proxy active object when its caller's round ends.
  std::vector<std::vector<int>> listenerIds(kSoakThreads);
  auto soak = [&](int thread) {
    std::vector<int>& kept = listenerIds[static_cast<std::size_t>(thread)];
    kept.reserve(kSoakRounds);
    auto& broker = *brokers->broker;
    for (int round = 0; round < kSoakRounds / 2; ++round) {
      const int id = thread * 1000000 + round;
      // The implementation is the test's own, made before the faults.
      Tracked tracked = makeTracked(ledger, *stubAo);
      FailAllocationsAtRandom faults(
          kOneIn, static_cast<std::uint64_t>(thread) * 1000003 + static_cast<std::uint64_t>(round) + 101);
      // Unregisters the stub on every way out of the round, so the connection lets go of it.
      struct Registration {
        ConnectionHandler& connection;
        int id;
        bool keep = false;
        ~Registration() {
          if (!keep) connection.unregisterStub(id);
        }
      } registration{*connection, id};
      try {
        families::withFamily(static_cast<std::size_t>(round) % families::kFamilyCount, [&](auto* family) {
          using F = std::remove_pointer_t<decltype(family)>;
          F::makeStub(broker, id, connection, brokers, tracked.object);
          *tracked.wrapped = true;
          tracked.object.reset();
          const std::shared_ptr<void> proxy = F::makeProxy(broker, id, connection, brokers);
          if (F::kNotification) {
            kept.push_back(id);  // room reserved: does not allocate
            registration.keep = true;
          }
          if (!callThrough<F>(proxy, true)) ++wrong;
        });
        ++operations;
      } catch (const std::bad_alloc&) {
        ++outOfMemory;
      } catch (...) {
        ++other;
      }
    }
  };
  {
    std::vector<std::unique_ptr<qel::testing::BoundedThread>> threads;
    for (int t = 0; t < kSoakThreads; ++t) {
      threads.push_back(std::make_unique<qel::testing::BoundedThread>([&soak, t] { soak(t); }, "a soak thread"));
    }
    for (auto& thread : threads) EXPECT_TRUE(thread->finishWithin()) << "a caller hangs";
  }
  proxyAo->setFaults({});
  stubAo->setFaults({});
  ASSERT_TRUE(proxyAo->drained());
  ASSERT_TRUE(stubAo->drained());
  for (const auto& ids : listenerIds) {
    for (int id : ids) connection->unregisterStub(id);
  }
  ASSERT_TRUE(proxyAo->drained());
  ASSERT_TRUE(stubAo->drained());

  EXPECT_EQ(other.load(), 0u) << "an operation failed with something other than std::bad_alloc";
  EXPECT_EQ(wrong.load(), 0u) << "a call returned a wrong result";
  EXPECT_EQ(ledger.released.load(), ledger.made.load()) << "objects leaked";
  EXPECT_LE(ledger.wrappedOffThread.load(), stubAo->refused()) << "released off the stub active object's "
                                                                  "thread without a refused post";
  EXPECT_GT(stubAo->failed() + proxyAo->failed(), 0u) << "no allocation failed on an active object's thread";
  EXPECT_LE(proxyAo->escaped(), proxyAo->failed()) << "something other than a failed allocation left an item";
  EXPECT_LE(stubAo->escaped(), stubAo->failed()) << "something other than a failed allocation left an item";
  std::printf(
      "loopback faults  operations %zu, out of memory %zu, failed on the stub / proxy active object "
      "%zu / %zu, notifications lost on the proxy / stub active object %zu / %zu, releases refused %zu, "
      "objects made %zu = released %zu\n",
      operations.load(), outOfMemory.load(), stubAo->failed(), proxyAo->failed(), proxyAo->escaped(), stubAo->escaped(),
      stubAo->refused(), ledger.made.load(), ledger.released.load());
}

}  // namespace
