// What a wrapper call allocates, and what happens when an allocation or the post fails: for every
// operation of every family of the list (tests/wrappers/Families.h) on both sides, and for each
// shape of operation with the arguments a failure must leave as they were. Built with the counting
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
#include <vector>

#include "tests/support/CountingAllocator.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualActiveObject.h"
#include "tests/wrappers/Families.h"
#include "tests/wrappers/Rig.h"

namespace qel::testing {
namespace {

using AllocRig = Rig<ManualActiveObject>;

// Where a measured copy leaves its address, so the compiler cannot leave the copy out.
const void* volatile copySink = nullptr;

// The allocations one copy of `value` makes on this thread.
template <class T>
std::size_t allocationsOfACopy(const T& value) {
  AllocationCount count;
  {
    const T copy(value);
    copySink = copy.data();
  }
  return count.onThisThread();
}

// ---------------------------------------------------------------------------------------------
// Every operation of every family, on both sides, on two manual active objects. The checks inside
// an operation's call allocate nothing while they hold (a failing one allocates its message).

template <class C>
class OperationAllocationTest : public ::testing::Test {
 protected:
  using F = typename C::Family;
  using S = typename C::Side;

  void SetUp() override {
    fake = S::template makeFake<F>();
    wrapper = S::template wrap<F>(*brokers->broker, brokers, fake);
    ASSERT_TRUE(wrapper);
    arguments.fileResult = std::make_shared<FakeFile>();
    arguments.handBack(*fake);
  }
  void TearDown() override { iface::filemanageri::testing::setProxyFactoryForTesting({}); }

  ManualActiveObject& own() const { return S::kIsStub ? *stubAo : *proxyAo; }

  // What a posted call of `operation` copies: each string, vector or list it takes.
  std::size_t copyAllocations(const families::OperationOf<F>& operation) const {
    std::size_t total = 0;
    if ((operation.copies & families::kCopiesText) != 0) total += allocationsOfACopy(arguments.text);
    if ((operation.copies & families::kCopiesNumbers) != 0) total += allocationsOfACopy(arguments.numbers);
    if ((operation.copies & families::kCopiesFiles) != 0) total += allocationsOfACopy(arguments.files);
    return total;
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
        std::unique_ptr<FailAllocation> failure;
        if (nth != 0) failure = std::make_unique<FailAllocation>(nth);
        AllocationCount count;
        try {
          operation.call(*wrapper, arguments);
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
  families::Arguments arguments;
};

TYPED_TEST_SUITE(OperationAllocationTest, families::AllCases, families::CaseNames);

// The shared state (for a synchronous call) and the action, plus one copy of each string, vector
// or list argument; results come back by move, so nothing more.
TYPED_TEST(OperationAllocationTest, PostedCallAllocatesStateActionAndOneCopyOnTheCallingThread) {
  using F = typename TestFixture::F;
  this->fake->textResult = patternText(1000);  // allocated on the active object's thread only
  this->arguments.textResult = this->fake->textResult;
  for (const auto& operation : families::operationsOf<F>()) {
    SCOPED_TRACE(std::string(F::kName) + "::" + operation.name);
    const std::size_t posted = this->own().postedActions();
    const auto outcome = this->callPosted(operation);
    EXPECT_EQ(this->own().postedActions(), posted + 1);
    // A notification posts its action alone: nobody waits for it, so it needs no shared state.
    EXPECT_EQ(outcome.allocations, (operation.notification ? 1u : 2u) + this->copyAllocations(operation));
  }
}

TYPED_TEST(OperationAllocationTest, DirectCallAllocatesNothing) {
  using F = typename TestFixture::F;
  this->fake->copyArguments(false);
  this->fake->textResult = "short";  // handing back a long one would be the fake's allocation
  this->arguments.textResult = this->fake->textResult;
  for (const auto& operation : families::operationsOf<F>()) {
    SCOPED_TRACE(std::string(F::kName) + "::" + operation.name);
    const std::size_t calls = this->fake->callCount();
    std::size_t counted = 99;
    ASSERT_TRUE(this->own().postFunction([&] {
      AllocationCount count;
      operation.call(*this->wrapper, this->arguments);
      counted = count.onThisThread();
    }));
    this->own().runAll();
    EXPECT_EQ(this->own().postedActions(), 0u);
    EXPECT_EQ(this->fake->callCount(), calls + 1);
    EXPECT_EQ(counted, 0u);
  }
}

// Each allocation a posted call makes on its caller's thread, failed in turn: the caller gets
// std::bad_alloc, nothing is posted, the wrapped object is not called and the caller's arguments
// are as they were; once no allocation fails, the call goes through.
TYPED_TEST(OperationAllocationTest, EachAllocationFailedInTurnReachesTheCallerAndPostsNothing) {
  using F = typename TestFixture::F;
  const families::Arguments pristine = this->arguments;
  for (const auto& operation : families::operationsOf<F>()) {
    SCOPED_TRACE(std::string(F::kName) + "::" + operation.name);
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
      EXPECT_EQ(this->arguments.text, pristine.text);
      EXPECT_EQ(this->arguments.numbers, pristine.numbers);
      EXPECT_EQ(this->arguments.files, pristine.files);
      EXPECT_EQ(this->arguments.object.use_count(), 2) << "a reference to the object handed over was kept";
    }
    EXPECT_GE(failures, operation.notification ? 1u : 2u)
        << "the action (and for a waited call the shared state) is allocated on the calling thread";
  }
}

// ---------------------------------------------------------------------------------------------
// A failure before the post reaches the caller: nothing is posted, the wrapped object is not
// called, the caller's arguments are as they were and a handed-over object is released on the
// calling thread. One case per shape of operation.

void noSetup(AllocRig&) {}
void longText(AllocRig& rig) { rig.text = patternText(1000); }

struct FailureCase {
  const char* name;
  FakeBase& (*fake)(AllocRig&);
  void (*setup)(AllocRig&);
  // Makes the call; `object` is handed over where the operation takes one.
  void (*call)(AllocRig&, std::shared_ptr<void> object);
  bool takesObject;
};

const FailureCase kFailureCases[] = {
    {"integers", [](AllocRig& rig) -> FakeBase& { return *rig.managerFake; }, noSetup,
     [](AllocRig& rig, std::shared_ptr<void>) { rig.manager->applyNumber(5); }, false},
    {"boolResult", [](AllocRig& rig) -> FakeBase& { return *rig.sessionFake; }, noSetup,
     [](AllocRig& rig, std::shared_ptr<void>) { rig.session->checkNumber(5); }, false},
    {"string", [](AllocRig& rig) -> FakeBase& { return *rig.managerFake; }, longText,
     [](AllocRig& rig, std::shared_ptr<void>) { rig.manager->applyText(rig.text); }, false},
    {"stringAndFileResult", [](AllocRig& rig) -> FakeBase& { return *rig.managerFake; }, longText,
     [](AllocRig& rig, std::shared_ptr<void>) { rig.manager->getFileByNumberTextAndValue(1, rig.text, 2); }, false},
    {"vector", [](AllocRig& rig) -> FakeBase& { return *rig.managerFake; },
     [](AllocRig& rig) { rig.numbers.assign(100, 7u); },
     [](AllocRig& rig, std::shared_ptr<void>) { rig.manager->applyNumbers(rig.numbers); }, false},
    {"object", [](AllocRig& rig) -> FakeBase& { return *rig.managerFake; }, noSetup,
     [](AllocRig& rig, std::shared_ptr<void> object) { rig.manager->applyObject(std::move(object)); }, true},
    {"integerAndObject", [](AllocRig& rig) -> FakeBase& { return *rig.sessionFake; }, noSetup,
     [](AllocRig& rig, std::shared_ptr<void> object) { rig.session->applyNumberAndObject(5, std::move(object)); },
     true},
    {"notifiedObject", [](AllocRig& rig) -> FakeBase& { return *rig.objectListenerFake; }, noSetup,
     [](AllocRig& rig, std::shared_ptr<void> object) { rig.objectListener->notifyObject(std::move(object)); }, true},
    {"notifiedList", [](AllocRig& rig) -> FakeBase& { return *rig.filesListenerFake; },
     [](AllocRig& rig) { rig.files = recoveredFiles(3); },
     [](AllocRig& rig, std::shared_ptr<void>) { rig.filesListener->notifyRecoveredFiles(rig.files, true, false); },
     false},
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailureBeforePostTest : public ::testing::TestWithParam<FailureCase> {
 protected:
  void SetUp() override {
    GetParam().setup(rig);
    text = rig.text;
    numbers = rig.numbers;
    files = rig.files;
  }
  void expectArgumentsUnchanged() const {
    EXPECT_EQ(rig.text, text);
    EXPECT_EQ(rig.numbers, numbers);
    EXPECT_EQ(rig.files, files);
  }

  // What one call on a thread of its own saw.
  struct Outcome {
    bool threw = false;
    bool triggered = false;         // the injected allocation failure happened
    bool releasedOnCaller = false;  // the handed-over object was destroyed on the calling thread
  };

  // Calls on a thread of its own with the `nth` allocation failing there (0: none), and runs
  // what gets posted.
  template <class Error>
  Outcome callOnce(std::size_t nth) {
    Outcome outcome;
    auto tracker = std::make_shared<ObjectTracker>();
    auto object = makeTrackedObject(tracker);
    {
      BoundedThread caller([&] {
        {
          std::unique_ptr<FailAllocation> failure;
          if (nth != 0) failure = std::make_unique<FailAllocation>(nth);
          try {
            GetParam().call(rig, std::move(object));
          } catch (const Error&) {
            outcome.threw = true;
          }
          outcome.triggered = failure && failure->triggered();
        }
        outcome.releasedOnCaller = tracker->destroyed() && tracker->destroyedOn() == std::this_thread::get_id();
      });
      EXPECT_TRUE(waitUntil([&] { return caller.finished() || rig.stubAo->queuedItems() > 0; }));
      rig.stubAo->runAll();
    }
    return outcome;
  }

  AllocRig rig;
  std::string text;
  std::vector<std::uint32_t> numbers;
  std::vector<iface::filemanageri::RecoveredFile> files;
};

TEST_P(FailureBeforePostTest, FailedAllocationReachesTheCallerAndPostsNothing) {
  const FailureCase& c = GetParam();
  std::size_t failures = 0;
  for (std::size_t nth = 1; nth <= 64; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
    const Outcome outcome = callOnce<std::bad_alloc>(nth);
    if (!outcome.triggered) {
      // Fewer than nth allocations: the call went through.
      EXPECT_FALSE(outcome.threw);
      EXPECT_EQ(rig.stubAo->postedActions(), 1u);
      EXPECT_EQ(c.fake(rig).callCount(), 1u);
      break;
    }
    ++failures;
    EXPECT_TRUE(outcome.threw) << "the failed allocation did not reach the caller";
    EXPECT_EQ(rig.stubAo->postedActions(), 0u);
    EXPECT_EQ(c.fake(rig).callCount(), 0u);
    if (c.takesObject) {
      EXPECT_TRUE(outcome.releasedOnCaller);
    }
    expectArgumentsUnchanged();
  }
  const bool notification = std::string(c.name).rfind("notified", 0) == 0;
  EXPECT_GE(failures, notification ? 1u : 2u) << "the action (and for a waited call the shared state) is "
                                                 "allocated on the calling thread";
}

TEST_P(FailureBeforePostTest, RefusedPostReachesTheCallerAndRunsNothing) {
  const FailureCase& c = GetParam();
  rig.stubAo->shutdown();
  const Outcome outcome = callOnce<std::runtime_error>(0);
  EXPECT_TRUE(outcome.threw) << "postAction's exception did not reach the caller";
  EXPECT_EQ(rig.stubAo->postedActions(), 0u);
  EXPECT_EQ(c.fake(rig).callCount(), 0u);
  if (c.takesObject) {
    EXPECT_TRUE(outcome.releasedOnCaller);
  }
  expectArgumentsUnchanged();
}

INSTANTIATE_TEST_SUITE_P(OperationShapes, FailureBeforePostTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::testing
