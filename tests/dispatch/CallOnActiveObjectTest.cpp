// callOnActiveObject: what one posted call allocates, what a failure before the post leaves
// behind, who owns what afterwards, and how the result or its absence reaches the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "activeobjects/ReferenceActiveObject.h"
#include "dispatch/CallOnActiveObject.h"
#include "tests/support/Bounded.h"
#include "tests/support/CountingAllocator.h"
#include "tests/support/ManualActiveObject.h"

namespace {

using qel::iface::ao::IAction;
using qel::proglibs::threading::future;
using qel::testing::AllocationCount;
using qel::testing::FailAllocation;
using qel::testing::futureErrorCode;
using qel::testing::ManualActiveObject;

// An active object with room for one posted action and nothing else, so that counting the
// allocations of a call counts only the call's own. It can be told to refuse posts.
class SlotActiveObject final : public qel::iface::ao::IActiveObject {
 public:
  void start() override {}
  void shutdown() override {}
  void postAction(std::shared_ptr<IAction> action) override {
    if (refuse) throw std::runtime_error("slot refuses the post");
    slot = std::move(action);
  }
  std::size_t queuedItems() const override { return slot ? 1 : 0; }
  bool postFunction(const std::function<void()>&) noexcept override { return false; }
  bool isCurrentThread() const override { return false; }

  // Executes the posted action on the calling thread and releases it.
  void runPosted() {
    std::shared_ptr<IAction> action = std::move(slot);
    action->execute();
  }

  bool refuse = false;
  std::shared_ptr<IAction> slot;
};

// Records on which thread, and whether on the manual active object's thread, it was destroyed.
struct Probe {
  explicit Probe(const ManualActiveObject* activeObject = nullptr) : activeObject(activeObject) {}
  ~Probe() {
    if (destroyedOn) *destroyedOn = std::this_thread::get_id();
    if (destroyedOnActiveObject && activeObject) *destroyedOnActiveObject = activeObject->isCurrentThread();
  }
  const ManualActiveObject* activeObject;
  std::thread::id* destroyedOn = nullptr;
  bool* destroyedOnActiveObject = nullptr;
};

template <class R>
R emptyResult() {
  if constexpr (!std::is_void_v<R>) return R{};
}

template <class R>
class PostedCallCost : public ::testing::Test {};
using ResultTypes = ::testing::Types<void, bool, std::string, std::shared_ptr<int>>;
struct ResultTypeNames {
  template <class R>
  static std::string GetName(int) {
    if (std::is_void_v<R>) return "void";
    if (std::is_same_v<R, bool>) return "bool";
    if (std::is_same_v<R, std::string>) return "string";
    return "sharedPtr";
  }
};
TYPED_TEST_SUITE(PostedCallCost, ResultTypes, ResultTypeNames);

// A posted call makes two allocations on the calling thread (the state and the action) when its
// callable captures only moved objects, and running it (the result step included: the dispatch
// registers no continuation) allocates nothing more.
TYPED_TEST(PostedCallCost, TwoAllocationsToPostNoneToRun) {
  SlotActiveObject activeObject;
  auto captured = std::make_shared<int>(1);
  int runs = 0;

  AllocationCount posting;
  auto result = activeObject.callOnActiveObject([captured = std::move(captured), &runs]() -> TypeParam {
    ++runs;
    return emptyResult<TypeParam>();
  });
  EXPECT_EQ(posting.onThisThread(), 2u);

  AllocationCount running;
  activeObject.runPosted();
  EXPECT_EQ(running.onThisThread(), 0u);
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(result.is_ready());
  result.get();
}

// The caller's callable, holding one capture that tells where it was released.
struct CapturingCallable {
  std::shared_ptr<Probe> capture;
  bool* ran;
  bool operator()() {
    *ran = true;
    return true;
  }
};

struct PostFailure {
  const char* name;
  std::size_t failAllocation;  // 0: the post itself fails
};

void PrintTo(const PostFailure& c, std::ostream* os) { *os << c.name; }

class FailureBeforeThePost : public ::testing::TestWithParam<PostFailure> {};

// Whatever fails before the action is queued (the state's allocation, the action's, or the post),
// the caller gets that exception, nothing is queued or run, and the caller's callable is left
// moved-from with its captures already released on the calling thread.
TEST_P(FailureBeforeThePost, ReachesTheCallerAndLeavesNothingBehind) {
  const PostFailure& c = GetParam();
  SlotActiveObject activeObject;
  activeObject.refuse = c.failAllocation == 0;
  std::thread::id releasedOn;
  bool ran = false;
  auto capture = std::make_shared<Probe>();
  capture->destroyedOn = &releasedOn;
  std::weak_ptr<Probe> captureWatch = capture;
  CapturingCallable callable{std::move(capture), &ran};

  if (c.failAllocation != 0) {
    FailAllocation failure(c.failAllocation);
    EXPECT_THROW(activeObject.callOnActiveObject(std::move(callable)), std::bad_alloc);
    EXPECT_TRUE(failure.triggered());
  } else {
    try {
      activeObject.callOnActiveObject(std::move(callable));
      ADD_FAILURE() << "the refused post did not reach the caller";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "slot refuses the post");
    }
  }

  EXPECT_FALSE(activeObject.slot) << "something was posted";
  EXPECT_FALSE(ran);
  EXPECT_FALSE(callable.capture) << "the callable was not moved from";
  EXPECT_TRUE(captureWatch.expired()) << "the captures outlived the failed call";
  EXPECT_EQ(releasedOn, std::this_thread::get_id());
}

std::string postFailureName(const ::testing::TestParamInfo<PostFailure>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(AllSteps, FailureBeforeThePost,
                         ::testing::Values(PostFailure{"StateAllocation", 1}, PostFailure{"ActionAllocation", 2},
                                           PostFailure{"PostAction", 0}),
                         postFailureName);

// A failing first allocation still reaches the caller with nothing posted or run.
TEST(CallOnActiveObject, AFailingStateAllocationPostsNothing) {
  SlotActiveObject activeObject;
  bool ran = false;
  {
    FailAllocation failure(1);
    EXPECT_THROW(activeObject.callOnActiveObject(CapturingCallable{std::make_shared<Probe>(), &ran}), std::bad_alloc);
    EXPECT_TRUE(failure.triggered());
  }
  EXPECT_FALSE(activeObject.slot);
  EXPECT_FALSE(ran);
}

// Fire and forget: with the future dropped at once, the callable still runs on the active
// object's thread; its result is stored and freed when the state goes, with the action, and the
// captures are released on the active object's thread.
TEST(CallOnActiveObject, ADroppedFutureStillRunsAndFreesEverything) {
  auto activeObject = std::make_shared<ManualActiveObject>();
  bool capturesReleasedOnActiveObject = false;
  auto capture = std::make_shared<Probe>(activeObject.get());
  capture->destroyedOnActiveObject = &capturesReleasedOnActiveObject;
  std::weak_ptr<Probe> captureWatch = capture;
  std::weak_ptr<int> resultWatch;
  bool ranOnActiveObject = false;

  activeObject->callOnActiveObject([&, capture = std::move(capture)] {
    ranOnActiveObject = activeObject->isCurrentThread();
    auto value = std::make_shared<int>(42);
    resultWatch = value;
    return value;
  });
  EXPECT_FALSE(captureWatch.expired()) << "the queued action holds the captures";
  ASSERT_EQ(activeObject->runAll(), 1u);

  EXPECT_TRUE(ranOnActiveObject);
  EXPECT_FALSE(resultWatch.lock() != nullptr) << "the stored result outlived its state";
  EXPECT_TRUE(captureWatch.expired());
  EXPECT_TRUE(capturesReleasedOnActiveObject);
}

// The caller who waits gets the result after the action was released; the state then lives on
// in the future alone, and goes with it.
TEST(CallOnActiveObject, AWaitedResultOutlivesTheActionUntilTaken) {
  auto activeObject = std::make_shared<ManualActiveObject>();
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> captureWatch = capture;
  auto result = activeObject->callOnActiveObject([capture = std::move(capture)] { return std::make_shared<int>(5); });
  ASSERT_EQ(activeObject->runAll(), 1u);
  EXPECT_TRUE(captureWatch.expired());
  ASSERT_TRUE(result.is_ready());
  std::shared_ptr<int> value = result.get();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 5);
  EXPECT_EQ(value.use_count(), 1) << "the state kept a reference to the taken result";
}

struct Boom {
  int code;
};

// One thread per exception object: the exception of a call somebody waits for goes to the waiter
// alone and execute() returns normally; the exception of a call posted with nobody waiting leaves
// execute() to the active object (here: out of runOne).
TEST(CallOnActiveObject, AnExceptionGoesToTheWaiterOrElseToTheActiveObject) {
  auto activeObject = std::make_shared<ManualActiveObject>();
  auto result = activeObject->callOnActiveObject([]() -> std::string { throw Boom{7}; });
  EXPECT_NO_THROW(activeObject->runOne()) << "the waiter's exception also left execute()";
  ASSERT_TRUE(result.is_ready());
  try {
    result.get();
    ADD_FAILURE() << "the caller did not receive the exception";
  } catch (const Boom& e) {
    EXPECT_EQ(e.code, 7);
  }

  int ran = 0;
  qel::iface::ao::postOnActiveObject(*activeObject, [&ran] {
    ++ran;
    throw Boom{8};
  });
  try {
    activeObject->runOne();
    ADD_FAILURE() << "the exception of a call nobody waits for did not leave execute()";
  } catch (const Boom& e) {
    EXPECT_EQ(e.code, 8);
  }
  EXPECT_EQ(ran, 1);
}

// The same on real threads, with an exception whose what() builds its message on first use: the
// waiter reads it while the active object goes on, and its error handler never sees it. Under
// ThreadSanitizer a shared exception object shows as a race on the message.
TEST(CallOnActiveObject, AWaitedExceptionIsUsedByTheWaiterAlone) {
  struct LazyMessage : std::exception {
    const char* what() const noexcept override {
      if (message.empty()) message = "built on first use";
      return message.c_str();
    }
    mutable std::string message;
  };
  auto activeObject = qel::iface::ao::ReferenceActiveObject::create("lazy what");
  std::atomic<int> reported{0};
  activeObject->setErrorHandler([&](std::exception_ptr error) {
    ++reported;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      EXPECT_NE(e.what(), nullptr);
    }
  });
  for (int i = 0; i < 20; ++i) {
    qel::testing::AsyncGet<void> waiter(activeObject->callOnActiveObject([] { throw LazyMessage(); }));
    ASSERT_TRUE(waiter.finishWithin());
    try {
      std::rethrow_exception(waiter.error());
    } catch (const LazyMessage& e) {
      EXPECT_STREQ(e.what(), "built on first use");
    }
  }
  EXPECT_EQ(activeObject->callOnActiveObject([] { return 1; }).get(), 1);
  EXPECT_EQ(reported.load(), 0) << "the active object saw exceptions its waiters own";
}

// Fire and forget costs one allocation (the action); there is no state, as nobody waits.
TEST(PostOnActiveObject, OneAllocationAndTheCallableRunsOnTheActiveObject) {
  SlotActiveObject activeObject;
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watch = captured;
  int runs = 0;
  AllocationCount posting;
  qel::iface::ao::postOnActiveObject(activeObject, [captured = std::move(captured), &runs] { ++runs; });
  EXPECT_EQ(posting.onThisThread(), 1u);
  activeObject.runPosted();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(watch.expired());
}

// An action destroyed unrun breaks its promise, after it released the callable's captures, and
// allocates nothing to do it: with every allocation of the destroying thread failing (an active
// object dropping work while memory runs out), a waiter blocked in get() is still released with
// broken_promise, and a continuation sees the captures gone. get() reports the broken promise
// with every allocation of the waiting thread failing, too.
TEST(CallOnActiveObject, AnActionDestroyedUnrunBreaksThePromiseWithoutAllocating) {
  auto activeObject = std::make_shared<ManualActiveObject>();
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> captureWatch = capture;
  bool ran = false;
  auto result = activeObject->callOnActiveObject([capture = std::move(capture), &ran] { ran = true; });
  bool capturesGoneWhenBroken = false;
  result.then([&] { capturesGoneWhenBroken = captureWatch.expired(); });
  qel::testing::AsyncGet<void> waiter(std::move(result));

  std::size_t discarded = 0;
  std::size_t failedWhileDiscarding = 0;
  {
    FailAllocation everyAllocation(1, FailAllocation::kEvery);
    discarded = activeObject->discardAll();
    failedWhileDiscarding = everyAllocation.failed();
  }
  EXPECT_EQ(discarded, 1u);
  EXPECT_EQ(failedWhileDiscarding, 0u) << "breaking the promise allocated";
  EXPECT_FALSE(ran);
  EXPECT_TRUE(capturesGoneWhenBroken);
  ASSERT_TRUE(waiter.finishWithin()) << "the waiter was not released";
  EXPECT_EQ(futureErrorCode(waiter.error()), std::future_errc::broken_promise);

  auto broken = activeObject->callOnActiveObject([] { return true; });
  activeObject->discardAll();
  std::error_code code;
  bool outOfMemory = false;
  {
    FailAllocation everyAllocation(1, FailAllocation::kEvery);
    try {
      broken.get();
    } catch (const std::future_error& e) {
      code = e.code();
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
  }
  EXPECT_FALSE(outOfMemory) << "get() needed memory to report the broken promise";
  EXPECT_EQ(code, std::make_error_code(std::future_errc::broken_promise));
}

// On a real active object, a future<void> returns from get() only once the callable has returned
// on the active object's thread.
TEST(CallOnActiveObject, AVoidFutureReturnsOnlyAfterTheCallableReturned) {
  auto activeObject = qel::iface::ao::ReferenceActiveObject::create("void call");
  qel::testing::Gate gate;
  std::atomic<bool> callableReturned{false};
  std::atomic<bool> ranOnActiveObject{false};
  auto result = activeObject->callOnActiveObject([&] {
    ranOnActiveObject = activeObject->isCurrentThread();
    EXPECT_TRUE(gate.wait());
    callableReturned = true;
  });
  bool returnedBeforeGet = false;
  qel::testing::BoundedThread waiter([&] {
    result.get();
    returnedBeforeGet = callableReturned.load();
  });
  EXPECT_FALSE(waiter.finished());
  gate.open();
  ASSERT_TRUE(waiter.finishWithin());
  EXPECT_TRUE(returnedBeforeGet);
  EXPECT_TRUE(ranOnActiveObject);
}

}  // namespace
