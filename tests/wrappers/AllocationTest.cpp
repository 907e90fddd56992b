// What a wrapper call allocates, and what happens when an allocation or the post fails. Built
// with the counting allocator; the active object is a ManualActiveObject, whose queue allocates
// nothing while few items wait, so every count and every injected failure is the wrapper's own.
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

// One operation, called without assertions inside (they could allocate).
struct AllocationCase {
  const char* name;
  void (*setup)(AllocRig&);
  void (*call)(AllocRig&);
  std::size_t (*copyAllocations)(const AllocRig&);  // what copying its string/vector/list costs
};

void noSetup(AllocRig&) {}
std::size_t noCopy(const AllocRig&) { return 0; }
void longText(AllocRig& rig) { rig.text = patternText(1000); }

const AllocationCase kAllocationCases[] = {
    {"IFile_checkNumberAndValue", noSetup, [](AllocRig& rig) { rig.file->checkNumberAndValue(1, 2); }, noCopy},
    {"IFile_applyNumberToFile", noSetup, [](AllocRig& rig) { rig.file->applyNumberToFile(1); }, noCopy},
    {"IFilemanager_applyText", longText, [](AllocRig& rig) { rig.manager->applyText(rig.text); },
     [](const AllocRig& rig) { return allocationsOfACopy(rig.text); }},
    {"IFilemanager_getFileByNumber", noSetup, [](AllocRig& rig) { rig.manager->getFileByNumber(1); }, noCopy},
    {"IFilemanager_getFileByNumberAndValue", noSetup, [](AllocRig& rig) { rig.manager->getFileByNumberAndValue(1, 2); },
     noCopy},
    {"IFilemanager_getFileByNumberTextAndValue", longText,
     [](AllocRig& rig) { rig.manager->getFileByNumberTextAndValue(1, rig.text, 2); },
     [](const AllocRig& rig) { return allocationsOfACopy(rig.text); }},
    {"IFilemanager_getTextByNumberTextAndNumber", longText,
     [](AllocRig& rig) { rig.manager->getTextByNumberTextAndNumber(1, rig.text, 2); },
     [](const AllocRig& rig) { return allocationsOfACopy(rig.text); }},
    {"IFilemanager_applyNumber", noSetup, [](AllocRig& rig) { rig.manager->applyNumber(1); }, noCopy},
    {"IFilemanager_applyOtherNumber", noSetup, [](AllocRig& rig) { rig.manager->applyOtherNumber(1); }, noCopy},
    {"IFilemanager_applyNumbers", [](AllocRig& rig) { rig.numbers.assign(100, 7u); },
     [](AllocRig& rig) { rig.manager->applyNumbers(rig.numbers); },
     [](const AllocRig& rig) { return allocationsOfACopy(rig.numbers); }},
    {"IFilemanager_getText", noSetup, [](AllocRig& rig) { rig.manager->getText(); }, noCopy},
    {"IFilemanager_applyObject", noSetup, [](AllocRig& rig) { rig.manager->applyObject(rig.object); }, noCopy},
    {"IFileRecoverySession_checkNumber", noSetup, [](AllocRig& rig) { rig.session->checkNumber(1); }, noCopy},
    {"IFileRecoverySession_applyNumberAndObject", noSetup,
     [](AllocRig& rig) { rig.session->applyNumberAndObject(1, rig.object); }, noCopy},
    {"IFileRecoveryListener_notifyObject", noSetup, [](AllocRig& rig) { rig.objectListener->notifyObject(rig.object); },
     noCopy},
    {"IFilesRecoveredListener_notifyRecoveredFiles", [](AllocRig& rig) { rig.files = recoveredFiles(3); },
     [](AllocRig& rig) { rig.filesListener->notifyRecoveredFiles(rig.files, true, false); },
     [](const AllocRig& rig) { return allocationsOfACopy(rig.files); }},
};

void PrintTo(const AllocationCase& c, std::ostream* out) { *out << c.name; }

class AllocationTest : public ::testing::TestWithParam<AllocationCase> {};

// The shared state and the action, plus one copy of a string, vector or list argument; results
// come back by move, so nothing more.
TEST_P(AllocationTest, PostedCallAllocatesStateActionAndOneCopyOnTheCallingThread) {
  const AllocationCase& c = GetParam();
  AllocRig rig;
  c.setup(rig);
  rig.managerFake->textResult = patternText(1000);  // allocated on the active object's thread only
  std::size_t counted = 0;
  rig.callPosted([&] {
    AllocationCount count;
    c.call(rig);
    counted = count.onThisThread();
  });
  EXPECT_EQ(rig.stubAo->postedActions(), 1u);
  // A notification posts its action alone: nobody waits for it, so it needs no shared state.
  const std::size_t own = std::string(c.name).find("_notify") != std::string::npos ? 1 : 2;
  EXPECT_EQ(counted, own + c.copyAllocations(rig));
}

TEST_P(AllocationTest, DirectCallAllocatesNothing) {
  const AllocationCase& c = GetParam();
  AllocRig rig;
  c.setup(rig);
  for (FakeBase* fake : rig.fakes()) fake->copyArguments(false);
  rig.managerFake->textResult = "short";  // handing back a long one would be the fake's allocation
  std::size_t counted = 99;
  rig.callDirect([&] {
    AllocationCount count;
    c.call(rig);
    counted = count.onThisThread();
  });
  EXPECT_EQ(rig.stubAo->postedActions(), 0u);
  std::size_t calls = 0;
  for (FakeBase* fake : rig.fakes()) calls += fake->callCount();
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(counted, 0u);
}

INSTANTIATE_TEST_SUITE_P(AllOperations, AllocationTest, ::testing::ValuesIn(kAllocationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A failure before the post reaches the caller: nothing is posted, the wrapped object is not
// called, the caller's arguments are as they were and a handed-over object is released on the
// calling thread. One case per shape of operation.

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
