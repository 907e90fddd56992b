// What the wrappers do with arguments and results, operation by operation on the stub side (the
// rig of tests/wrappers/Rig.h), with the edge values of every argument and result type: every
// operation reaches the same operation of the wrapped object with its arguments intact and hands
// its result back as the wrapped object returned it; what a parameter takes by reference is the
// caller's own object on the direct path and a copy on the posted one; object pointers travel by
// move; a posted notification keeps nothing of its caller's. The rows are every operation of every
// family of the family list (tests/wrappers/Families.h), each with the least and the greatest
// samples of its types (tests/support/Samples.h): a new family or a new type needs nothing here.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tests/support/Fakes.h"
#include "tests/support/ManualActiveObject.h"
#include "tests/wrappers/Families.h"
#include "tests/wrappers/Rig.h"

namespace qel::testing {
namespace {

using families::Arguments;
using families::OperationEntry;
using ManualRig = Rig<ManualActiveObject>;

enum class Path { Direct, Posted };
void PrintTo(Path path, std::ostream* out) { *out << (path == Path::Direct ? "Direct" : "Posted"); }

// Makes `call` on the rig's stub active object: directly or posted, checking what each posts.
void callOn(ManualRig& rig, Path path, const std::function<void()>& call) {
  if (path == Path::Direct) {
    rig.callDirect(call);
    EXPECT_EQ(rig.stubAo->postedActions(), 0u);
  } else {
    rig.callPosted(call);
    EXPECT_EQ(rig.stubAo->postedActions(), 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Every operation with the edges of its types: the least (zero-length strings and lists, the
// least integers, false, empty pointers) and the greatest (long strings and lists, the greatest
// integers, true, objects), as arguments and as results.

struct EdgeCase {
  OperationEntry operation;
  Sample edge;
};

std::vector<EdgeCase> edgeCases() {
  std::vector<EdgeCase> cases;
  for (const auto& operation : families::allOperations()) {
    for (const Sample edge : {Sample::kLeast, Sample::kMost}) cases.push_back({operation, edge});
  }
  return cases;
}

void PrintTo(const EdgeCase& c, std::ostream* out) { *out << c.operation.name << "_" << nameOf(c.edge); }

class OperationTest : public ::testing::TestWithParam<std::tuple<EdgeCase, Path>> {};

TEST_P(OperationTest, ReachesTheSameOperationWithItsArgumentsAndHandsBackItsResult) {
  const EdgeCase& c = std::get<0>(GetParam());
  const Path path = std::get<1>(GetParam());
  families::visit(c.operation, [&](auto* family, const auto& operation) {
    using F = std::remove_pointer_t<decltype(family)>;
    ManualRig rig;
    FakeBase& target = rig.fake<F>();
    const Arguments arguments(c.edge, c.edge);
    families::handBack<F>(arguments, target);
    auto prepared = operation.prepare(arguments);
    callOn(rig, path, [&] { prepared.call(rig.wrapper<F>()); });

    for (FakeBase* other : rig.fakes()) {
      if (other != &target) {
        EXPECT_EQ(other->callCount(), 0u);
      }
    }
    const auto calls = target.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_STREQ(calls[0].operation, operation.name);
    EXPECT_TRUE(calls[0].onOwnActiveObject);
    EXPECT_FALSE(calls[0].onOtherActiveObject);
    const auto received = target.received();
    EXPECT_EQ(received.integers, operation.integers(arguments));
    operation.check(received, arguments);
    // What a parameter takes by reference: the caller's own object, or on the posted path a copy.
    for (const std::size_t position : operation.byReference) {
      const void* callers = operation.argumentAt(arguments, position);
      if (path == Path::Direct) {
        EXPECT_EQ(received.addresses[position], callers)
            << "the direct path did not pass the caller's own argument " << position;
      } else {
        EXPECT_NE(received.addresses[position], callers)
            << "the posted call ran on the caller's own argument " << position;
      }
    }
    EXPECT_EQ(rig.proxyAo->postedActions(), 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(AllOperations, OperationTest,
                         ::testing::Combine(::testing::ValuesIn(edgeCases()),
                                            ::testing::Values(Path::Direct, Path::Posted)),
                         [](const auto& info) {
                           const EdgeCase& c = std::get<0>(info.param);
                           return c.operation.name + "_" + nameOf(c.edge) +
                                  (std::get<1>(info.param) == Path::Direct ? "_Direct" : "_Posted");
                         });

// ---------------------------------------------------------------------------------------------
// Notifications posted from one thread reach the listener in posting order, each once, after the
// caller has returned; and what a posted notification runs with is its own: the caller may
// overwrite and destroy its arguments as soon as the call returned. (A posted call that kept a
// reference to an argument would see the overwritten value here, and under AddressSanitizer read
// freed memory.)

std::vector<OperationEntry> notifications() {
  std::vector<OperationEntry> found;
  for (const auto& entry : families::allOperations()) {
    families::visit(entry, [&](auto*, const auto& operation) {
      if (operation.notification) found.push_back(entry);
    });
  }
  return found;
}

class NotificationTest : public ::testing::TestWithParam<OperationEntry> {};

TEST_P(NotificationTest, PostedNotificationsArriveInPostingOrderAfterTheCallerReturned) {
  families::visit(GetParam(), [&](auto* family, const auto& operation) {
    using F = std::remove_pointer_t<decltype(family)>;
    ManualRig rig;
    const std::vector<Arguments> posted{Arguments(Sample::kLeast), Arguments(Sample::kDefault),
                                        Arguments(Sample::kMost)};
    for (const auto& arguments : posted) operation.call(rig.wrapper<F>(), arguments);
    EXPECT_EQ(rig.stubAo->queuedItems(), posted.size());
    EXPECT_EQ(rig.fake<F>().callCount(), 0u) << "a notification ran before the active object ran it";

    EXPECT_EQ(rig.stubAo->runAll(), posted.size());
    EXPECT_EQ(rig.fake<F>().callCount(), posted.size());
    const auto received = rig.fake<F>().received();
    std::vector<std::int64_t> integers;
    for (const auto& arguments : posted) {
      const auto once = operation.integers(arguments);
      integers.insert(integers.end(), once.begin(), once.end());
    }
    EXPECT_EQ(received.integers, integers);
    for (std::size_t i = 0; i < posted.size(); ++i) {
      SCOPED_TRACE("notification " + std::to_string(i + 1) + " of " + std::to_string(posted.size()));
      operation.check(received, posted[i], posted.size() - 1 - i);
    }
  });
}

// Every notification of the list, interleaved from one thread on one stub active object: each
// listener gets its own in posting order, and none runs before the active object runs it.
TEST(NotificationOrderTest, NotificationsOfEveryListenerInterleavedArriveInPostingOrder) {
  ManualRig rig;
  const std::vector<Arguments> rounds{Arguments(Sample::kLeast), Arguments(Sample::kDefault), Arguments(Sample::kMost)};
  const auto all = notifications();
  for (const auto& arguments : rounds) {
    for (const auto& entry : all) {
      families::visit(entry, [&](auto* family, const auto& operation) {
        operation.call(rig.wrapper<std::remove_pointer_t<decltype(family)>>(), arguments);
      });
    }
  }
  EXPECT_EQ(rig.stubAo->queuedItems(), rounds.size() * all.size());
  for (const FakeBase* fake : rig.fakes()) EXPECT_EQ(fake->callCount(), 0u) << "a notification ran before its turn";

  EXPECT_EQ(rig.stubAo->runAll(), rounds.size() * all.size());
  for (const auto& entry : all) {
    families::visit(entry, [&](auto* family, const auto& operation) {
      SCOPED_TRACE(entry.name);
      const FakeBase& fake = rig.fake<std::remove_pointer_t<decltype(family)>>();
      std::vector<std::string> expected, logged;
      std::vector<std::int64_t> integers;
      for (const auto& arguments : rounds) {
        for (const auto& other : all) {
          if (other.family == entry.family) expected.push_back(other.name.substr(other.name.find('_') + 1));
        }
        const auto once = operation.integers(arguments);
        integers.insert(integers.end(), once.begin(), once.end());
      }
      for (const auto& call : fake.calls()) logged.emplace_back(call.operation);
      EXPECT_EQ(logged, expected);
      if (expected.size() != rounds.size()) return;  // the family has other notifications too
      const auto received = fake.received();
      EXPECT_EQ(received.integers, integers);
      for (std::size_t i = 0; i < rounds.size(); ++i) operation.check(received, rounds[i], rounds.size() - 1 - i);
    });
  }
}

TEST_P(NotificationTest, CallerMayOverwriteAndDestroyItsArgumentsOnceThePostedCallReturns) {
  families::visit(GetParam(), [&](auto* family, const auto& operation) {
    using F = std::remove_pointer_t<decltype(family)>;
    ManualRig rig;
    auto callers = std::make_unique<Arguments>(Sample::kMost);
    operation.make(*callers);
    const Arguments passed = *callers;
    {
      auto prepared = operation.prepare(*callers);
      prepared.call(rig.wrapper<F>());
      ASSERT_EQ(rig.stubAo->queuedItems(), 1u);
      prepared.release();
    }
    const Arguments other(Sample::kLeast);
    operation.make(other);
    callers->overwriteArgumentsFrom(other);
    callers.reset();

    EXPECT_EQ(rig.stubAo->runAll(), 1u);
    SCOPED_TRACE(
        "the caller overwrote, then destroyed, its arguments once the notification returned; a posted "
        "call that keeps a reference to an argument sees the change");
    EXPECT_EQ(rig.fake<F>().received().integers, operation.integers(passed));
    operation.check(rig.fake<F>().received(), passed);
  });
}

INSTANTIATE_TEST_SUITE_P(AllNotifications, NotificationTest, ::testing::ValuesIn(notifications()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Object pointers are moved all the way: no reference is added on the way, and none is left
// behind once the wrapped operation has returned. Every operation that takes an object.

std::vector<OperationEntry> objectTakers() {
  std::vector<OperationEntry> found;
  for (const auto& entry : families::allOperations()) {
    families::visit(entry, [&](auto*, const auto& operation) {
      if (!operation.objects.empty()) found.push_back(entry);
    });
  }
  return found;
}

class ObjectArgumentTest : public ::testing::TestWithParam<std::tuple<OperationEntry, Path>> {};

TEST_P(ObjectArgumentTest, IsMovedAllTheWayWithoutAnAddedReference) {
  const Path path = std::get<1>(GetParam());
  families::visit(std::get<0>(GetParam()), [&](auto* family, const auto& operation) {
    using F = std::remove_pointer_t<decltype(family)>;
    ManualRig rig;
    const Arguments arguments;  // holds one reference to each object: the test's own
    operation.make(arguments);
    std::vector<const std::shared_ptr<void>*> kept;
    for (const std::size_t position : operation.objects) {
      kept.push_back(&arguments.argument<std::shared_ptr<void>>(position));
    }
    std::vector<long> afterReturn;  // references once the wrapper operation returned
    const auto call = [&] {
      operation.prepare(arguments).call(rig.wrapper<F>());  // the caller's copy is handed over
      for (const auto* object : kept) afterReturn.push_back(object->use_count());
    };

    if (path == Path::Direct) {
      rig.callDirect(call);
    } else {
      BoundedThread caller(call, "posted caller");
      ASSERT_TRUE(waitUntil([&] { return rig.stubAo->queuedItems() == 1; }));
      for (const auto* object : kept) {
        EXPECT_EQ(object->use_count(), 2) << "the queued action should hold the one handed-over reference";
      }
      rig.stubAo->runAll();
    }
    const auto received = rig.fake<F>().received();
    ASSERT_EQ(received.objects.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(received.objects[i], kept[i]->get());
      EXPECT_EQ(received.objectUseCounts[i], 2) << "a reference was added or dropped on the way";
      if (!operation.notification || path == Path::Direct) {
        ASSERT_EQ(afterReturn.size(), kept.size());
        EXPECT_EQ(afterReturn[i], 1) << "a reference was left behind after the call returned";
      }
      EXPECT_EQ(kept[i]->use_count(), 1);
    }
  });
}

TEST_P(ObjectArgumentTest, EmptyPointerArrivesEmpty) {
  const Path path = std::get<1>(GetParam());
  families::visit(std::get<0>(GetParam()), [&](auto* family, const auto& operation) {
    using F = std::remove_pointer_t<decltype(family)>;
    ManualRig rig;
    const Arguments arguments;
    operation.make(arguments);
    for (const std::size_t position : operation.objects) arguments.argument<std::shared_ptr<void>>(position).reset();
    const auto call = [&] { operation.call(rig.wrapper<F>(), arguments); };
    if (path == Path::Direct) {
      rig.callDirect(call);
    } else {
      rig.callPosted(call);
    }
    const auto received = rig.fake<F>().received();
    EXPECT_EQ(received.objects, std::vector<const void*>(operation.objects.size(), nullptr));
    EXPECT_EQ(received.objectUseCounts, std::vector<long>(operation.objects.size(), 0));
  });
}

INSTANTIATE_TEST_SUITE_P(AllObjectOperations, ObjectArgumentTest,
                         ::testing::Combine(::testing::ValuesIn(objectTakers()),
                                            ::testing::Values(Path::Direct, Path::Posted)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == Path::Direct ? "_Direct" : "_Posted");
                         });

}  // namespace
}  // namespace qel::testing
