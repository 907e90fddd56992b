// Cycles through active objects of a host's own kind, which tell the wait registry nothing about
// their threads (no LoopThread): several of them sharing one thread, and a host's own item running
// on an active object's thread. The registry knows such a thread only while it runs one of the
// library's items, so where it does not know, it asks the waiting threads; each cycle must be
// refused at once, whether or not the active object has run an item before, and never hang.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>

#include "activeobjects/ReferenceActiveObject.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "dispatch/CallOnActiveObject.h"
#include "dispatch/WaitRegistry.h"
#include "tests/support/Bounded.h"
#include "tests/support/Refusal.h"
#include "tests/support/SharedThreadActiveObject.h"

namespace qel::testing {
namespace {

using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;
using iface::filemanageri::IFile;

// A file whose check runs `body`.
class CallingFile final : public IFile {
 public:
  explicit CallingFile(std::function<bool()> body) : body_(std::move(body)) {}
  bool checkNumberAndValue(std::int32_t, std::int64_t) override { return body_(); }
  void applyNumberToFile(std::int32_t) override {}

 private:
  std::function<bool()> body_;
};

// The stub-side wrapper of a file on `activeObject`, as the stub the broker made holds it.
std::shared_ptr<IFile> wrapped(const std::shared_ptr<IActiveObject>& activeObject, std::function<bool()> body) {
  auto brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(activeObject, activeObject);
  auto stub =
      brokers->broker->makeFileStub(nullptr, 1, nullptr, brokers, std::make_shared<CallingFile>(std::move(body)));
  return brokers->broker->InterfaceBroker::getFileInstance(stub);
}

// Calls `file` and says how it ended: "answered", "refused", or another error's text.
std::string outcomeOf(IFile& file) {
  try {
    file.checkNumberAndValue(1, 1);
    return "answered";
  } catch (const std::system_error& e) {
    return isRefusedCycle(e) ? "refused" : e.what();
  }
}

// Ends the test binary when `gate` stays shut: a thread that hangs on an active object's thread
// can neither be joined nor abandoned, so the active object could not be shut down.
void waitOrAbort(const Gate& gate, const char* what) {
  if (gate.wait()) return;
  std::fprintf(stderr, "%s hung: aborting\n", what);
  std::abort();
}

// Runs an item of `activeObject` through the library and waits for it, so that the registry has
// seen its thread run one.
void runAnItem(IActiveObject& activeObject) {
  AsyncGet<int> ran(activeObject.callOnActiveObject([] { return 1; }));
  ASSERT_TRUE(ran.finishWithin());
}

struct Case {
  bool ranAnItemBefore;  // the active object closing the cycle has run an item of the library
  bool waitsByFuture;    // the first wait is a future's get() (else a wrapper's call)
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << (c.ranAnItemBefore ? "ran an item before" : "never ran an item") << ", first wait by "
       << (c.waitsByFuture ? "a future" : "a wrapper");
}

class HostKindCycleTest : public ::testing::TestWithParam<Case> {};

// X's item waits for B, whose item calls Y synchronously; Y's items can only run on X's thread,
// which waits. Refused at B's call with nothing posted to Y, or, when X's wait is a future's get()
// registered after B's call began, at X's get(); everything goes on serving after.
TEST_P(HostKindCycleTest, CycleThroughActiveObjectsSharingAThreadIsRefused) {
  auto loop = ReferenceActiveObject::create("shared loop");
  auto x = std::make_shared<SharedThreadActiveObject>(loop);
  auto y = std::make_shared<SharedThreadActiveObject>(loop);
  auto b = ReferenceActiveObject::create("b");
  auto fileOnY = wrapped(y, [] { return true; });
  if (GetParam().ranAnItemBefore) runAnItem(*y);
  std::string atB;
  std::size_t postedToYBefore = 0;
  std::size_t postedToYAfter = 0;
  const auto callY = [&] {
    postedToYBefore = y->posted.load();
    atB = outcomeOf(*fileOnY);
    postedToYAfter = y->posted.load();
    return true;
  };
  auto fileOnB = wrapped(b, callY);

  auto outcome = GetParam().waitsByFuture ? x->callOnActiveObject([&] {
    b->callOnActiveObject([&] { return callY(); }).get();
    return std::string("answered");
  })
                                          : x->callOnActiveObject([&] { return outcomeOf(*fileOnB); });
  AsyncGet<std::string> result(std::move(outcome));
  ASSERT_TRUE(result.finishWithin()) << "the cycle through the shared thread hung";
  bool refusedAtX = false;
  try {
    if (result.error()) std::rethrow_exception(result.error());
  } catch (const std::system_error& e) {
    refusedAtX = isRefusedCycle(e);
  }
  if (!GetParam().waitsByFuture) {
    EXPECT_EQ(result.result(), std::optional<std::string>("answered"));
    EXPECT_EQ(atB, "refused");
    EXPECT_EQ(postedToYAfter, postedToYBefore) << "the refused call was posted";
  } else if (!refusedAtX) {
    EXPECT_EQ(atB, "refused");
  }

  // All go on serving, both ways.
  EXPECT_EQ(y->callOnActiveObject([&] { return b->callOnActiveObject([] { return 2; }).get(); }).get(), 2);
  EXPECT_EQ(b->callOnActiveObject([&] { return outcomeOf(*fileOnY); }).get(), "answered");
  EXPECT_EQ(x->callOnActiveObject([&] { return outcomeOf(*fileOnB); }).get(), "answered");
  fileOnB.reset();
  fileOnY.reset();
  b->shutdown();
  loop->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Waits, HostKindCycleTest,
                         ::testing::Values(Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}));

class HostItemCycleTest : public ::testing::TestWithParam<bool> {};

// A host's own item on R's thread (posted with postFunction, so the registry does not see it run)
// calls B synchronously, and B's item calls R: refused at B's call, since R's thread waits.
TEST_P(HostItemCycleTest, CallBackIntoTheHostItemsActiveObjectIsRefused) {
  auto r = ReferenceActiveObject::create("r");
  auto b = ReferenceActiveObject::create("b");
  if (GetParam()) runAnItem(*r);
  auto fileOnR = wrapped(r, [] { return true; });
  std::string atB;
  auto fileOnB = wrapped(b, [&] {
    atB = outcomeOf(*fileOnR);
    return true;
  });
  std::string atR;
  Gate hostItemDone;
  ASSERT_TRUE(r->postFunction([&] {
    atR = outcomeOf(*fileOnB);
    hostItemDone.open();
  }));
  waitOrAbort(hostItemDone, "the cycle through the host's item");
  EXPECT_EQ(atR, "answered");
  EXPECT_EQ(atB, "refused");
  EXPECT_EQ(b->callOnActiveObject([&] { return outcomeOf(*fileOnR); }).get(), "answered");
  fileOnB.reset();
  fileOnR.reset();
  b->shutdown();
  r->shutdown();
}

// The same cycle closed from the other end: B's item waits for R first, and then the host's item
// on R's thread calls B. Refused at the host item's call, which is the one to close it.
TEST_P(HostItemCycleTest, HostItemsCallClosingTheCycleIsRefused) {
  auto r = ReferenceActiveObject::create("r");
  auto b = ReferenceActiveObject::create("b");
  if (GetParam()) runAnItem(*r);
  auto fileOnR = wrapped(r, [] { return true; });
  auto fileOnB = wrapped(b, [] { return true; });
  Gate go;
  std::string atR;
  ASSERT_TRUE(r->postFunction([&] {
    if (go.wait()) atR = outcomeOf(*fileOnB);
  }));
  AsyncGet<std::string> atB(b->callOnActiveObject([&] { return outcomeOf(*fileOnR); }));
  // B's thread waits for R once the registry lists it.
  const auto bWaitsForR = [&] {
    for (const auto& wait : iface::ao::waits::waitsInFlight()) {
      if (wait.waitsFor == r.get() && wait.runsItemsOf == b.get()) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitUntil(bWaitsForR));
  go.open();
  ASSERT_TRUE(atB.finishWithin()) << "the cycle through the host's item hung";
  EXPECT_EQ(atR, "refused");
  EXPECT_EQ(atB.result(), std::optional<std::string>("answered"));
  fileOnB.reset();
  fileOnR.reset();
  b->shutdown();
  r->shutdown();
}

INSTANTIATE_TEST_SUITE_P(RanAnItemBefore, HostItemCycleTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("ranAnItemBefore") : std::string("neverRanAnItem");
                         });

}  // namespace
}  // namespace qel::testing
