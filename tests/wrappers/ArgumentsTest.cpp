// What the wrappers do with arguments and results, case by case on the stub side, with the edge
// values of each shape of argument: every operation reaches the same operation of the wrapped
// object with its arguments intact and hands its result back as the wrapped object returned it;
// strings, vectors and lists are copied on the posted path only; object pointers travel by move.
// (Every operation of every family of the family list, on both sides, is checked the same way by
// WrapperBehaviourTest.cpp; a new family needs nothing here.)
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/Fakes.h"
#include "tests/support/ManualActiveObject.h"
#include "tests/wrappers/Rig.h"

namespace qel::testing {
namespace {

using iface::filemanageri::RecoveredFile;
using ManualRig = Rig<ManualActiveObject>;

constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kBig64 = (std::int64_t{1} << 40) + 3;

enum class Path { Direct, Posted };
void PrintTo(Path path, std::ostream* out) { *out << (path == Path::Direct ? "Direct" : "Posted"); }

// One operation called with distinctive arguments.
struct OperationCase {
  std::string name;
  const char* operation;                  // what the wrapped object must see called
  FakeBase& (*fake)(ManualRig&);          // the wrapped object
  std::function<void(ManualRig&)> setup;  // caller's arguments and fake's results; may be empty
  std::function<void(ManualRig&)> call;   // the call, checking its result
  std::vector<std::int64_t> integers;     // integers and flags the wrapped object must receive
  std::function<void(ManualRig&, const FakeBase::Received&, Path)> check;  // the rest; may be empty
};

FakeBase& fileFake(ManualRig& rig) { return *rig.fileFake; }
FakeBase& managerFake(ManualRig& rig) { return *rig.managerFake; }
FakeBase& sessionFake(ManualRig& rig) { return *rig.sessionFake; }
FakeBase& objectListenerFake(ManualRig& rig) { return *rig.objectListenerFake; }
FakeBase& filesListenerFake(ManualRig& rig) { return *rig.filesListenerFake; }

// A string, vector or list argument: the caller's own object on the direct path, an equal copy on
// the posted path.
void expectCarried(const void* callers, const FakeBase::Received& received, Path path) {
  if (path == Path::Direct) {
    EXPECT_EQ(received.containerAddress, callers) << "the direct path did not pass the caller's own object";
  } else {
    EXPECT_NE(received.containerAddress, callers) << "the posted call ran on the caller's own object";
  }
}

auto textCheck = [](ManualRig& rig, const FakeBase::Received& received, Path path) {
  expectCarried(&rig.text, received, path);
  EXPECT_EQ(received.text, rig.text);
};

std::vector<OperationCase> operationCases() {
  std::vector<OperationCase> cases;
  const auto longText = [](ManualRig& rig) { rig.text = patternText(1000); };
  const auto veryFile = [](ManualRig& rig) { rig.managerFake->fileResult = rig.resultFile; };

  // IFile
  cases.push_back({"IFile_checkNumberAndValue_true",
                   "checkNumberAndValue",
                   fileFake,
                   {},
                   [](ManualRig& rig) { EXPECT_TRUE(rig.file->checkNumberAndValue(kMin32, kMax64)); },
                   {kMin32, kMax64},
                   {}});
  cases.push_back({"IFile_checkNumberAndValue_false",
                   "checkNumberAndValue",
                   fileFake,
                   [](ManualRig& rig) { rig.fileFake->boolResult = false; },
                   [](ManualRig& rig) { EXPECT_FALSE(rig.file->checkNumberAndValue(kMax32, kMin64)); },
                   {kMax32, kMin64},
                   {}});
  cases.push_back({"IFile_applyNumberToFile",
                   "applyNumberToFile",
                   fileFake,
                   {},
                   [](ManualRig& rig) { rig.file->applyNumberToFile(-1); },
                   {-1},
                   {}});

  // IFilemanager
  cases.push_back({"IFilemanager_applyText",
                   "applyText",
                   managerFake,
                   longText,
                   [](ManualRig& rig) { rig.manager->applyText(rig.text); },
                   {},
                   textCheck});
  cases.push_back({"IFilemanager_applyText_empty",
                   "applyText",
                   managerFake,
                   {},
                   [](ManualRig& rig) { rig.manager->applyText(rig.text); },
                   {},
                   textCheck});
  cases.push_back(
      {"IFilemanager_getFileByNumber",
       "getFileByNumber",
       managerFake,
       veryFile,
       [](ManualRig& rig) { EXPECT_EQ(rig.manager->getFileByNumber(7), rig.resultFile) << "not the very file"; },
       {7},
       {}});
  cases.push_back({"IFilemanager_getFileByNumber_empty",
                   "getFileByNumber",
                   managerFake,
                   {},
                   [](ManualRig& rig) { EXPECT_EQ(rig.manager->getFileByNumber(kMin32), nullptr); },
                   {kMin32},
                   {}});
  cases.push_back(
      {"IFilemanager_getFileByNumberAndValue",
       "getFileByNumberAndValue",
       managerFake,
       veryFile,
       [](ManualRig& rig) { EXPECT_EQ(rig.manager->getFileByNumberAndValue(kMax32, kMin64), rig.resultFile); },
       {kMax32, kMin64},
       {}});
  cases.push_back({"IFilemanager_getFileByNumberAndValue_empty",
                   "getFileByNumberAndValue",
                   managerFake,
                   {},
                   [](ManualRig& rig) { EXPECT_EQ(rig.manager->getFileByNumberAndValue(1, 2), nullptr); },
                   {1, 2},
                   {}});
  cases.push_back({"IFilemanager_getFileByNumberTextAndValue",
                   "getFileByNumberTextAndValue",
                   managerFake,
                   [=](ManualRig& rig) {
                     longText(rig);
                     veryFile(rig);
                   },
                   [](ManualRig& rig) {
                     EXPECT_EQ(rig.manager->getFileByNumberTextAndValue(-5, rig.text, kBig64), rig.resultFile);
                   },
                   {-5, kBig64},
                   textCheck});
  cases.push_back(
      {"IFilemanager_getFileByNumberTextAndValue_empty",
       "getFileByNumberTextAndValue",
       managerFake,
       {},
       [](ManualRig& rig) { EXPECT_EQ(rig.manager->getFileByNumberTextAndValue(0, rig.text, -1), nullptr); },
       {0, -1},
       textCheck});
  cases.push_back({"IFilemanager_getTextByNumberTextAndNumber",
                   "getTextByNumberTextAndNumber",
                   managerFake,
                   [=](ManualRig& rig) {
                     longText(rig);
                     rig.managerFake->textResult = patternText(100000);
                   },
                   [](ManualRig& rig) {
                     EXPECT_EQ(rig.manager->getTextByNumberTextAndNumber(1, rig.text, 2), patternText(100000));
                   },
                   {1, 2},
                   textCheck});
  cases.push_back(
      {"IFilemanager_getTextByNumberTextAndNumber_empty",
       "getTextByNumberTextAndNumber",
       managerFake,
       [](ManualRig& rig) { rig.managerFake->textResult.clear(); },
       [](ManualRig& rig) { EXPECT_EQ(rig.manager->getTextByNumberTextAndNumber(kMax32, rig.text, kMin32), ""); },
       {kMax32, kMin32},
       textCheck});
  cases.push_back({"IFilemanager_applyNumber",
                   "applyNumber",
                   managerFake,
                   {},
                   [](ManualRig& rig) { rig.manager->applyNumber(kMin32); },
                   {kMin32},
                   {}});
  cases.push_back({"IFilemanager_applyOtherNumber",
                   "applyOtherNumber",
                   managerFake,
                   {},
                   [](ManualRig& rig) { rig.manager->applyOtherNumber(kMax32); },
                   {kMax32},
                   {}});
  const auto numbersCheck = [](ManualRig& rig, const FakeBase::Received& received, Path path) {
    expectCarried(&rig.numbers, received, path);
    EXPECT_EQ(received.numbers, rig.numbers);
  };
  cases.push_back({"IFilemanager_applyNumbers",
                   "applyNumbers",
                   managerFake,
                   [](ManualRig& rig) {
                     rig.numbers = {0, 1, 0xFFFFFFFFu, 0x80000000u, 42};
                   },
                   [](ManualRig& rig) { rig.manager->applyNumbers(rig.numbers); },
                   {},
                   numbersCheck});
  cases.push_back({"IFilemanager_applyNumbers_empty",
                   "applyNumbers",
                   managerFake,
                   {},
                   [](ManualRig& rig) { rig.manager->applyNumbers(rig.numbers); },
                   {},
                   numbersCheck});
  cases.push_back({"IFilemanager_getText",
                   "getText",
                   managerFake,
                   [](ManualRig& rig) { rig.managerFake->textResult = patternText(100000); },
                   [](ManualRig& rig) { EXPECT_EQ(rig.manager->getText(), patternText(100000)); },
                   {},
                   {}});
  cases.push_back({"IFilemanager_getText_empty",
                   "getText",
                   managerFake,
                   [](ManualRig& rig) { rig.managerFake->textResult.clear(); },
                   [](ManualRig& rig) { EXPECT_EQ(rig.manager->getText(), ""); },
                   {},
                   {}});
  const auto objectCheck = [](ManualRig& rig, const FakeBase::Received& received, Path) {
    EXPECT_EQ(received.objects, std::vector<const void*>{rig.object.get()});
  };
  cases.push_back({"IFilemanager_applyObject",
                   "applyObject",
                   managerFake,
                   {},
                   [](ManualRig& rig) { rig.manager->applyObject(rig.object); },
                   {},
                   objectCheck});

  // IFileRecoverySession
  cases.push_back({"IFileRecoverySession_checkNumber_true",
                   "checkNumber",
                   sessionFake,
                   {},
                   [](ManualRig& rig) { EXPECT_TRUE(rig.session->checkNumber(kMin32)); },
                   {kMin32},
                   {}});
  cases.push_back({"IFileRecoverySession_checkNumber_false",
                   "checkNumber",
                   sessionFake,
                   [](ManualRig& rig) { rig.sessionFake->boolResult = false; },
                   [](ManualRig& rig) { EXPECT_FALSE(rig.session->checkNumber(kMax32)); },
                   {kMax32},
                   {}});
  cases.push_back({"IFileRecoverySession_applyNumberAndObject",
                   "applyNumberAndObject",
                   sessionFake,
                   {},
                   [](ManualRig& rig) { rig.session->applyNumberAndObject(77, rig.object); },
                   {77},
                   objectCheck});

  // The listeners
  cases.push_back({"IFileRecoveryListener_notifyObject",
                   "notifyObject",
                   objectListenerFake,
                   {},
                   [](ManualRig& rig) { rig.objectListener->notifyObject(rig.object); },
                   {},
                   objectCheck});
  const auto filesCheck = [](ManualRig& rig, const FakeBase::Received& received, Path path) {
    expectCarried(&rig.files, received, path);
    EXPECT_EQ(received.files, rig.files);
  };
  cases.push_back({"IFilesRecoveredListener_notifyRecoveredFiles",
                   "notifyRecoveredFiles",
                   filesListenerFake,
                   [](ManualRig& rig) { rig.files = recoveredFiles(5); },
                   [](ManualRig& rig) { rig.filesListener->notifyRecoveredFiles(rig.files, true, false); },
                   {1, 0},
                   filesCheck});
  cases.push_back({"IFilesRecoveredListener_notifyRecoveredFiles_empty",
                   "notifyRecoveredFiles",
                   filesListenerFake,
                   {},
                   [](ManualRig& rig) { rig.filesListener->notifyRecoveredFiles(rig.files, false, true); },
                   {0, 1},
                   filesCheck});
  return cases;
}

void PrintTo(const OperationCase& c, std::ostream* out) { *out << c.name; }

class OperationTest : public ::testing::TestWithParam<std::tuple<OperationCase, Path>> {};

TEST_P(OperationTest, ReachesTheSameOperationWithItsArgumentsAndHandsBackItsResult) {
  const auto& c = std::get<0>(GetParam());
  const Path path = std::get<1>(GetParam());
  ManualRig rig;
  if (c.setup) c.setup(rig);
  const auto call = [&] { c.call(rig); };
  if (path == Path::Direct) {
    rig.callDirect(call);
    EXPECT_EQ(rig.stubAo->postedActions(), 0u);
  } else {
    rig.callPosted(call);
    EXPECT_EQ(rig.stubAo->postedActions(), 1u);
  }

  FakeBase& target = c.fake(rig);
  for (FakeBase* other : rig.fakes()) {
    if (other != &target) {
      EXPECT_EQ(other->callCount(), 0u);
    }
  }
  const auto calls = target.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_STREQ(calls[0].operation, c.operation);
  EXPECT_TRUE(calls[0].onOwnActiveObject);
  EXPECT_FALSE(calls[0].onOtherActiveObject);
  const auto received = target.received();
  EXPECT_EQ(received.integers, c.integers);
  if (c.check) c.check(rig, received, path);
  EXPECT_EQ(rig.proxyAo->postedActions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(AllOperations, OperationTest,
                         ::testing::Combine(::testing::ValuesIn(operationCases()),
                                            ::testing::Values(Path::Direct, Path::Posted)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == Path::Direct ? "_Direct" : "_Posted");
                         });

// ---------------------------------------------------------------------------------------------
// Notifications posted from one thread reach the listener in posting order, each once, after
// the caller has returned; the caller may drop its list at once.

TEST(NotificationTest, ListenersGetPostedNotificationsInPostingOrder) {
  ManualRig rig;
  const auto first = std::make_shared<int>(1);
  const auto second = std::make_shared<int>(2);
  rig.objectListener->notifyObject(first);
  rig.filesListener->notifyRecoveredFiles(recoveredFiles(1), true, false);
  rig.objectListener->notifyObject(nullptr);
  rig.filesListener->notifyRecoveredFiles(recoveredFiles(2), false, true);
  rig.objectListener->notifyObject(second);
  rig.filesListener->notifyRecoveredFiles({}, true, true);
  EXPECT_EQ(rig.stubAo->queuedItems(), 6u);
  EXPECT_EQ(rig.objectListenerFake->callCount() + rig.filesListenerFake->callCount(), 0u);

  EXPECT_EQ(rig.stubAo->runAll(), 6u);
  EXPECT_EQ(rig.objectListenerFake->received().objects, (std::vector<const void*>{first.get(), nullptr, second.get()}));
  EXPECT_EQ(rig.filesListenerFake->received().integers, (std::vector<std::int64_t>{1, 0, 0, 1, 1, 1}));
  EXPECT_EQ(rig.objectListenerFake->callCount(), 3u);
  EXPECT_EQ(rig.filesListenerFake->callCount(), 3u);
}

TEST(NotificationTest, CallerMayDestroyItsListOnceAPostedNotificationReturns) {
  ManualRig rig;
  const auto expected = recoveredFiles(50);
  auto callers = std::make_unique<std::vector<RecoveredFile>>(expected);
  rig.filesListener->notifyRecoveredFiles(*callers, false, false);
  callers->clear();
  callers->shrink_to_fit();
  callers.reset();

  EXPECT_EQ(rig.stubAo->runAll(), 1u);
  EXPECT_EQ(rig.filesListenerFake->received().files, expected);
}

// ---------------------------------------------------------------------------------------------
// Object pointers are moved all the way: no reference is added on the way, and none is left
// behind once the wrapped operation has returned.

struct ObjectCase {
  const char* name;
  bool notification;
  void (*call)(ManualRig&, std::shared_ptr<void>);
  FakeBase& (*fake)(ManualRig&);
};

const ObjectCase kObjectCases[] = {
    {"applyObject", false,
     [](ManualRig& rig, std::shared_ptr<void> object) { rig.manager->applyObject(std::move(object)); }, managerFake},
    {"applyNumberAndObject", false,
     [](ManualRig& rig, std::shared_ptr<void> object) { rig.session->applyNumberAndObject(3, std::move(object)); },
     sessionFake},
    {"notifyObject", true,
     [](ManualRig& rig, std::shared_ptr<void> object) { rig.objectListener->notifyObject(std::move(object)); },
     objectListenerFake},
};

void PrintTo(const ObjectCase& c, std::ostream* out) { *out << c.name; }

class ObjectArgumentTest : public ::testing::TestWithParam<std::tuple<ObjectCase, Path>> {};

TEST_P(ObjectArgumentTest, IsMovedAllTheWayWithoutAnAddedReference) {
  const auto& c = std::get<0>(GetParam());
  const Path path = std::get<1>(GetParam());
  ManualRig rig;
  const auto keep = std::make_shared<int>(5);  // the test's own reference
  long afterReturn = -1;                       // references once the wrapper operation returned
  const auto call = [&] {
    std::shared_ptr<void> handedOver = keep;
    c.call(rig, std::move(handedOver));
    afterReturn = keep.use_count();
  };

  if (path == Path::Direct) {
    rig.callDirect(call);
  } else {
    BoundedThread caller(call, "posted caller");
    ASSERT_TRUE(waitUntil([&] { return rig.stubAo->queuedItems() == 1; }));
    EXPECT_EQ(keep.use_count(), 2) << "the queued action should hold the one handed-over reference";
    rig.stubAo->runAll();
  }
  const auto received = c.fake(rig).received();
  ASSERT_EQ(received.objects.size(), 1u);
  EXPECT_EQ(received.objects[0], keep.get());
  EXPECT_EQ(received.objectUseCounts[0], 2) << "a reference was added or dropped on the way";
  if (!c.notification || path == Path::Direct) {
    EXPECT_EQ(afterReturn, 1) << "a reference was left behind after the call returned";
  }
  EXPECT_EQ(keep.use_count(), 1);
}

TEST_P(ObjectArgumentTest, EmptyPointerArrivesEmpty) {
  const auto& c = std::get<0>(GetParam());
  const Path path = std::get<1>(GetParam());
  ManualRig rig;
  const auto call = [&] { c.call(rig, nullptr); };
  if (path == Path::Direct) {
    rig.callDirect(call);
  } else {
    rig.callPosted(call);
  }
  const auto received = c.fake(rig).received();
  EXPECT_EQ(received.objects, std::vector<const void*>{nullptr});
  EXPECT_EQ(received.objectUseCounts, std::vector<long>{0});
}

INSTANTIATE_TEST_SUITE_P(AllObjectOperations, ObjectArgumentTest,
                         ::testing::Combine(::testing::ValuesIn(kObjectCases),
                                            ::testing::Values(Path::Direct, Path::Posted)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Path::Direct ? "_Direct" : "_Posted");
                         });

}  // namespace
}  // namespace qel::testing
