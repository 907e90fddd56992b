// What a wrapper call allocates, and what happens when an allocation or the post fails: for every
// operation of every family of the list (tests/wrappers/Families.h) on both sides, and for each
// shape of operation of the list with the arguments a failure must leave as they were. What a
// posted call must copy is measured, argument by argument, from the operation's own types. Built with the counting
// allocator; the active objects are ManualActiveObjects, whose queue allocates nothing while few
// items wait, so every count and every injected failure is the wrapper's own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "tests/support/CountingAllocator.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualActiveObject.h"
#include "tests/wrappers/Families.h"
#include "tests/wrappers/Rig.h"

namespace qel::testing {
namespace {

using AllocRig = Rig<ManualActiveObject>;
using families::Arguments;
using families::OperationEntry;

// The allocations `make` makes on this thread.
template <class Make>
std::size_t allocationsOf(Make&& make) {
  AllocationCount count;
  make();
  return count.onThisThread();
}

// ---------------------------------------------------------------------------------------------
// Every operation of every family, on both sides, on two manual active objects. The checks inside
// an operation's call allocate nothing while they hold (a failing one allocates its message), and
// the copies a caller makes of what it passes by value are made before the count starts.

template <class C>
class OperationAllocationTest : public ::testing::Test {
 protected:
  using F = typename C::Family;
  using S = typename C::Side;

  void SetUp() override {
    fake = S::template makeFake<F>();
    wrapper = S::template wrap<F>(*brokers->broker, brokers, fake);
    ASSERT_TRUE(wrapper);
    families::handBack<F>(arguments, *fake);
  }
  void TearDown() override { iface::filemanageri::testing::setProxyFactoryForTesting({}); }

  ManualActiveObject& own() const { return S::kIsStub ? *stubAo : *proxyAo; }

  // What a posted call of `operation` must copy: what constructing its own copy of each argument
  // allocates (a copy of what a reference refers to, a move of what is passed by value).
  std::size_t copyAllocations(const families::OperationOf<F>& operation) const {
    auto prepared = operation.prepare(arguments);
    return allocationsOf([&] { prepared.holdAsPosted(); });
  }

  // Calls `operation` on a thread of its own, which counts (or, with `nth`, fails) its own
  // allocations only, and runs what it posts.
  struct Outcome {
    std::size_t allocations = 0;
    bool threw = false;
    bool triggered = false;
  };
  Outcome callPosted(const families::OperationOf<F>& operation, std::size_t nth = 0) {
    Outcome outcome;
    {
      BoundedThread caller([&] {
        auto prepared = operation.prepare(arguments);
        std::unique_ptr<FailAllocation> failure;
        if (nth != 0) failure = std::make_unique<FailAllocation>(nth);
        AllocationCount count;
        try {
          prepared.call(*wrapper);
        } catch (const std::bad_alloc&) {
          outcome.threw = true;
        }
        outcome.allocations = count.onThisThread();
        outcome.triggered = failure && failure->triggered();
      });
      EXPECT_TRUE(waitUntil([&] { return caller.finished() || own().queuedItems() > 0; }));
      own().runAll();
    }
    return outcome;
  }

  std::shared_ptr<ManualActiveObject> stubAo = std::make_shared<ManualActiveObject>();
  std::shared_ptr<ManualActiveObject> proxyAo = std::make_shared<ManualActiveObject>();
  std::shared_ptr<iface::filemanageri::InterfaceBrokers> brokers =
      iface::filemanageri::MakeActiveObjectInterfaceBrokers(stubAo, proxyAo);
  std::shared_ptr<typename F::Fake> fake;
  std::shared_ptr<typename F::Interface> wrapper;
  // Results other than the fakes' defaults: a long text (allocated on the active object's thread
  // only), a file, ...
  const Arguments arguments{Sample::kDefault, Sample::kOther};
};

TYPED_TEST_SUITE(OperationAllocationTest, families::AllCases, families::CaseNames);

// The shared state (for a synchronous call) and the action, plus the posted call's own copy of
// each argument; results come back by move, so nothing more.
TYPED_TEST(OperationAllocationTest, PostedCallAllocatesStateActionAndOneCopyOnTheCallingThread) {
  using F = typename TestFixture::F;
  for (const auto& operation : families::operationsOf<F>()) {
    SCOPED_TRACE(std::string(F::kName) + "::" + operation.name);
    const std::size_t posted = this->own().postedActions();
    const std::size_t copies = this->copyAllocations(operation);
    const auto outcome = this->callPosted(operation);
    EXPECT_EQ(this->own().postedActions(), posted + 1);
    // A notification posts its action alone: nobody waits for it, so it needs no shared state.
    EXPECT_EQ(outcome.allocations, (operation.notification ? 1u : 2u) + copies)
        << "besides its action" << (operation.notification ? "" : " and shared state") << ", a posted call "
        << "copies what it takes by reference and moves what it takes by value (" << copies << " allocations)";
  }
}

// On the active object's thread a call goes straight through: it allocates nothing but what the
// wrapped object does to hand back its result (the fake's copy of it).
TYPED_TEST(OperationAllocationTest, DirectCallAllocatesNothing) {
  using F = typename TestFixture::F;
  this->fake->copyArguments(false);
  for (const auto& operation : families::operationsOf<F>()) {
    SCOPED_TRACE(std::string(F::kName) + "::" + operation.name);
    const std::size_t calls = this->fake->callCount();
    const std::size_t fakes = allocationsOf([&] { operation.copyResultOf(*this->fake); });
    auto prepared = operation.prepare(this->arguments);
    std::size_t counted = 99;
    ASSERT_TRUE(this->own().postFunction([&] {
      AllocationCount count;
      prepared.call(*this->wrapper);
      counted = count.onThisThread();
    }));
    this->own().runAll();
    EXPECT_EQ(this->own().postedActions(), 0u);
    EXPECT_EQ(this->fake->callCount(), calls + 1);
    EXPECT_EQ(counted, fakes) << "the direct call allocated beyond the wrapped object's own " << fakes;
  }
}

// Each allocation a posted call makes on its caller's thread, failed in turn: the caller gets
// std::bad_alloc, nothing is posted, the wrapped object is not called and the caller's arguments
// are as they were; once no allocation fails, the call goes through.
TYPED_TEST(OperationAllocationTest, EachAllocationFailedInTurnReachesTheCallerAndPostsNothing) {
  using F = typename TestFixture::F;
  for (const auto& operation : families::operationsOf<F>()) {
    SCOPED_TRACE(std::string(F::kName) + "::" + operation.name);
    operation.make(this->arguments);
    const Arguments pristine = this->arguments;
    const auto references = this->arguments.references();
    std::size_t failures = 0;
    for (std::size_t nth = 1; nth <= 64; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
      const std::size_t posted = this->own().postedActions();
      const std::size_t calls = this->fake->callCount();
      const auto outcome = this->callPosted(operation, nth);
      if (!outcome.triggered) {
        EXPECT_FALSE(outcome.threw);
        EXPECT_EQ(this->own().postedActions(), posted + 1);
        EXPECT_EQ(this->fake->callCount(), calls + 1);
        break;
      }
      ++failures;
      EXPECT_TRUE(outcome.threw) << "the failed allocation did not reach the caller";
      EXPECT_EQ(this->own().postedActions(), posted) << "something was posted";
      EXPECT_EQ(this->fake->callCount(), calls) << "the wrapped object was called";
      EXPECT_TRUE(this->arguments == pristine) << "the caller's arguments changed";
      EXPECT_EQ(this->arguments.references(), references) << "a reference to an object handed over was kept";
    }
    EXPECT_GE(failures, operation.notification ? 1u : 2u)
        << "the action (and for a waited call the shared state) is allocated on the calling thread";
  }
}

// ---------------------------------------------------------------------------------------------
// A failure before the post reaches the caller: nothing is posted, the wrapped object is not
// called, the caller's arguments are as they were and a handed-over object is released on the
// calling thread. One case per shape of operation of the family list.

class FailureBeforePostTest : public ::testing::TestWithParam<OperationEntry> {
 protected:
  // Empties the caller's object arguments: callOnce hands over objects of its own.
  template <class O>
  static void dropObjects(const O& operation, const Arguments& arguments) {
    for (const std::size_t position : operation.objects) arguments.argument<std::shared_ptr<void>>(position).reset();
  }

  // What one call on a thread of its own saw.
  struct Outcome {
    bool threw = false;
    bool triggered = false;         // the injected allocation failure happened
    bool releasedOnCaller = false;  // every handed-over object was destroyed on the calling thread
  };

  // Calls on a thread of its own with the `nth` allocation failing there (0: none), and runs
  // what gets posted. Each object the operation takes is a tracked one that only the call holds.
  template <class Error, class F, class O>
  Outcome callOnce(const O& operation, const Arguments& arguments, std::size_t nth) {
    Outcome outcome;
    std::vector<std::shared_ptr<ObjectTracker>> trackers;
    for (const std::size_t position : operation.objects) {
      trackers.push_back(std::make_shared<ObjectTracker>());
      arguments.argument<std::shared_ptr<void>>(position) = makeTrackedObject(trackers.back());
    }
    auto prepared = operation.prepare(arguments);
    dropObjects(operation, arguments);
    {
      BoundedThread caller([&] {
        {
          std::unique_ptr<FailAllocation> failure;
          if (nth != 0) failure = std::make_unique<FailAllocation>(nth);
          try {
            prepared.call(rig.wrapper<F>());
          } catch (const Error&) {
            outcome.threw = true;
          }
          outcome.triggered = failure && failure->triggered();
        }
        outcome.releasedOnCaller = true;
        for (const auto& tracker : trackers) {
          outcome.releasedOnCaller &= tracker->destroyed() && tracker->destroyedOn() == std::this_thread::get_id();
        }
      });
      EXPECT_TRUE(waitUntil([&] { return caller.finished() || rig.stubAo->queuedItems() > 0; }));
      rig.stubAo->runAll();
    }
    return outcome;
  }

  AllocRig rig;
};

TEST_P(FailureBeforePostTest, FailedAllocationReachesTheCallerAndPostsNothing) {
  families::visit(GetParam(), [&](auto* family, const auto& operation) {
    using F = std::remove_pointer_t<decltype(family)>;
    const Arguments arguments;
    operation.make(arguments);
    dropObjects(operation, arguments);
    std::size_t failures = 0;
    for (std::size_t nth = 1; nth <= 64; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
      const Arguments pristine = arguments;
      const Outcome outcome = callOnce<std::bad_alloc, F>(operation, arguments, nth);
      if (!outcome.triggered) {
        // Fewer than nth allocations: the call went through.
        EXPECT_FALSE(outcome.threw);
        EXPECT_EQ(rig.stubAo->postedActions(), 1u);
        EXPECT_EQ(rig.fake<F>().callCount(), 1u);
        break;
      }
      ++failures;
      EXPECT_TRUE(outcome.threw) << "the failed allocation did not reach the caller";
      EXPECT_EQ(rig.stubAo->postedActions(), 0u);
      EXPECT_EQ(rig.fake<F>().callCount(), 0u);
      EXPECT_TRUE(outcome.releasedOnCaller) << "a handed-over object was not released on the calling thread";
      EXPECT_TRUE(arguments == pristine) << "the caller's arguments changed";
    }
    EXPECT_GE(failures, operation.notification ? 1u : 2u)
        << "the action (and for a waited call the shared state) is allocated on the calling thread";
  });
}

TEST_P(FailureBeforePostTest, RefusedPostReachesTheCallerAndRunsNothing) {
  families::visit(GetParam(), [&](auto* family, const auto& operation) {
    using F = std::remove_pointer_t<decltype(family)>;
    rig.stubAo->shutdown();
    const Arguments arguments;
    operation.make(arguments);
    dropObjects(operation, arguments);
    const Arguments pristine = arguments;
    const Outcome outcome = callOnce<std::runtime_error, F>(operation, arguments, 0);
    EXPECT_TRUE(outcome.threw) << "postAction's exception did not reach the caller";
    EXPECT_EQ(rig.stubAo->postedActions(), 0u);
    EXPECT_EQ(rig.fake<F>().callCount(), 0u);
    EXPECT_TRUE(outcome.releasedOnCaller) << "a handed-over object was not released on the calling thread";
    EXPECT_TRUE(arguments == pristine) << "the caller's arguments changed";
  });
}

INSTANTIATE_TEST_SUITE_P(OperationShapes, FailureBeforePostTest, ::testing::ValuesIn(families::operationShapes()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel::testing
