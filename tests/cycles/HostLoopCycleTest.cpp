// Cycles of synchronous calls through a host's own event loop, as a stranger writes one (HostLoop.h):
// several active objects over one loop, the loop's thread replaced by a new one (which may get the
// ended thread's place in the registry), and an active object destroyed and another made at its
// address on another loop. Each true cycle is refused at its closing call and never hangs; calls
// both ways at different times are never refused.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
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
#include "external/ConnectionHandler.h"
#include "tests/cycles/HostLoop.h"
#include "tests/support/Bounded.h"
#include "tests/support/CallingFile.h"
#include "tests/support/Refusal.h"

namespace qel::testing {
namespace {

using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;
using iface::filemanageri::IFile;

// What `future` hands back, waited for with a bound; a hang ends the binary, since a thread stuck
// on an active object's thread can neither be joined nor abandoned.
std::string boundedGet(proglibs::threading::future<std::string> future, const char* what) {
  AsyncGet<std::string> get(std::move(future));
  if (!get.finishWithin()) {
    std::fprintf(stderr, "%s hung: aborting\n", what);
    std::abort();
  }
  if (get.result()) return *get.result();
  return outcomeOf([&] { std::rethrow_exception(get.error()); });
}

// Whether a thread waits for `target`, as the registry lists the waits.
bool loopWaitsFor(const IActiveObject& target) {
  for (const auto& wait : iface::ao::waits::waitsInFlight()) {
    if (wait.waitsFor == &target) return true;
  }
  return false;
}

// Lets every item queued on `on` so far run, releases of dropped wrappers included.
void drain(IActiveObject& on) {
  Gate ran;
  ASSERT_TRUE(on.postFunction([&] { ran.open(); }));
  ASSERT_TRUE(ran.wait());
}

// How the call that closes the cycle waits: through a wrapper, or in a future's get().
enum class Closing { byWrapper, byFuture };

// The cycle of the tests below: W's item waits for B, and B's item, once W's thread is listed as
// waiting for it, calls X, whose items run on W's thread. Returns what B's call came to, and
// whether W's wait came back with B's answer.
std::string closeCycle(IActiveObject& w, const std::shared_ptr<IActiveObject>& x, ReferenceActiveObject& b,
                       Closing closing) {
  auto fileOnX = wrapped(x, [] {});
  std::string atB;
  auto result = w.callOnActiveObject([&] {
    return b
        .callOnActiveObject([&] {
          if (!waitUntil([&] { return loopWaitsFor(b); })) return std::string("W's wait for B was not listed");
          atB = outcomeOf([&] {
            if (closing == Closing::byWrapper) {
              fileOnX->checkNumberAndValue(1, 1);
            } else {
              x->callOnActiveObject([] {}).get();
            }
          });
          return std::string("B answered");
        })
        .get();
  });
  const std::string atW = boundedGet(std::move(result), "the cycle through the host's loop");
  EXPECT_EQ(atW, "B answered");
  fileOnX.reset();
  drain(*x);
  return atB;
}

// The calls of the cycle, each made at a different time: W's item waits for B, then B's item waits
// for X, then X's item waits for B. None is refused.
void takeTurns(IActiveObject& w, const std::shared_ptr<IActiveObject>& x, const std::shared_ptr<IActiveObject>& b) {
  auto fileOnX = wrapped(x, [] {});
  auto fileOnB = wrapped(b, [] {});
  const auto through = [](IActiveObject& on, const std::shared_ptr<IFile>& file) {
    return boundedGet(on.callOnActiveObject([&] { return outcomeOf([&] { file->checkNumberAndValue(1, 1); }); }),
                      "a call taking its turn");
  };
  EXPECT_EQ(through(w, fileOnB), "answered");
  EXPECT_EQ(through(*b, fileOnX), "answered");
  EXPECT_EQ(through(*x, fileOnB), "answered");
  EXPECT_EQ(boundedGet(b->callOnActiveObject([&] { return outcomeOf([&] { x->callOnActiveObject([] {}).get(); }); }),
                       "a future taking its turn"),
            "answered");
  fileOnX.reset();
  fileOnB.reset();
  drain(*x);
}

struct Case {
  bool tellsRegistry;  // the host's active objects keep a waits::LoopThread, as the adapters do
  Closing closing;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << (c.tellsRegistry ? "bound loop thread" : "registry told nothing") << ", closed by "
       << (c.closing == Closing::byWrapper ? "a wrapper" : "a future");
}

std::string nameOf(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.tellsRegistry ? "Bound" : "Untold") +
         (info.param.closing == Closing::byWrapper ? "ByWrapper" : "ByFuture");
}

// A future's get() is asked about an active object whose thread the registry does not know only
// through the threads it knows (see waits::beginWait), so the untold loop is closed by a wrapper.
const auto kCases =
    ::testing::Values(Case{true, Closing::byWrapper}, Case{true, Closing::byFuture}, Case{false, Closing::byWrapper});

class LoopThreadReplacedTest : public ::testing::TestWithParam<Case> {};

// The loop's thread ends and a new one takes over its queue, several times (the new thread most
// often gets the ended one's place in the registry, and often its std::thread::id): after each,
// the cycle through the loop is refused at B's call, and the same calls made at different times
// are answered.
TEST_P(LoopThreadReplacedTest, CycleThroughTheNewThreadIsRefused) {
  auto b = ReferenceActiveObject::create("b");
  HostLoop loop;
  auto w = std::make_shared<HostLoopActiveObject>(loop, GetParam().tellsRegistry);
  auto x = std::make_shared<HostLoopActiveObject>(loop, GetParam().tellsRegistry);
  for (int round = 0; round < 4; ++round) {
    loop.start();
    drain(*w);
    drain(*x);
    SCOPED_TRACE("thread " + std::to_string(round));
    EXPECT_EQ(closeCycle(*w, x, *b, GetParam().closing), "refused");
    takeTurns(*w, x, b);
    loop.stop();
  }
  b->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Loops, LoopThreadReplacedTest, kCases, nameOf);

class AddressReusedTest : public ::testing::TestWithParam<Case> {};

// X ran items on one loop and was destroyed; X', made at its address, serves another loop beside
// W and has run no item yet: the cycle through X' is refused, before and after X' ran items, and
// the calls made at different times are answered. The host's active objects forget their names
// when destroyed, as the library's own and the adapters do, which tells the registry that what it
// saw of the address's items is past; an active object that tells the registry nothing leaves a
// trace of its last item's thread to the next one at its address (see waits::forgetName).
TEST_P(AddressReusedTest, CycleThroughTheNewActiveObjectIsRefused) {
  auto b = ReferenceActiveObject::create("b");
  HostLoop first;
  HostLoop second;
  first.start();
  second.start();
  auto w = std::make_shared<HostLoopActiveObject>(second, GetParam().tellsRegistry);
  SameAddress place;
  {
    std::shared_ptr<IActiveObject> x = place.make(first, GetParam().tellsRegistry);
    takeTurns(*w, x, b);
  }
  for (int life = 0; life < 3; ++life) {
    SCOPED_TRACE("life " + std::to_string(life));
    std::shared_ptr<IActiveObject> again = place.make(life % 2 == 0 ? second : first, GetParam().tellsRegistry);
    if (life % 2 == 0) {
      // A future's get() asks nobody about an active object whose thread the registry does not
      // know (see waits::beginWait), so only a wrapper's call is refused before X' ran an item.
      if (GetParam().closing == Closing::byWrapper) {
        EXPECT_EQ(closeCycle(*w, again, *b, GetParam().closing), "refused") << "before its first item";
      }
      EXPECT_EQ(boundedGet(again->callOnActiveObject([] { return std::string("ran"); }), "an item of X'"), "ran");
      EXPECT_EQ(closeCycle(*w, again, *b, GetParam().closing), "refused") << "after items ran";
    }
    takeTurns(*w, again, b);
  }
  b->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Loops, AddressReusedTest,
                         ::testing::Values(Case{true, Closing::byWrapper}, Case{true, Closing::byFuture}), nameOf);

// Where B's thread makes the call that closes the cycle through the loop, and how W's item waits
// for B meanwhile: in the very item W waits for (a future's or a wrapper's), or in what runs on
// B's thread before the item W waits for: a host's own item there (posted with postFunction, so
// the registry does not see it run), or a continuation that B's earlier item runs on finishing.
enum class From { futuresItem, wrappersItem, hostItem, continuation };

struct Closer {
  bool tellsRegistry;
  From from;
  bool wWaitsByWrapper;   // for a host item and a continuation; the items decide it for the others
  bool otherIsB = false;  // the wrapper of X that B's thread calls has B as its other active object
};

void PrintTo(const Closer& c, std::ostream* out) {
  static const char* const kFrom[] = {"a future's item", "a wrapper's item", "a host item", "a continuation"};
  *out << (c.tellsRegistry ? "bound loop thread" : "registry told nothing") << ", closed from "
       << kFrom[static_cast<int>(c.from)] << ", W waiting by " << (c.wWaitsByWrapper ? "a wrapper" : "a future")
       << (c.otherIsB ? ", X's wrapper naming B" : "");
}

std::string closerName(const ::testing::TestParamInfo<Closer>& info) {
  static const char* const kFrom[] = {"FuturesItem", "WrappersItem", "HostItem", "Continuation"};
  return std::string(info.param.tellsRegistry ? "Bound" : "Untold") + kFrom[static_cast<int>(info.param.from)] +
         (info.param.wWaitsByWrapper ? "WaitedByWrapper" : "WaitedByFuture") + (info.param.otherIsB ? "NamingB" : "");
}

// A host item on B's thread whose wrapper names neither B nor another active object the registry
// knows a thread of leaves B's thread unknown while W waits for B by a future: that cycle hangs
// (see waits::beginWait), so the host item's case waited for by a future calls a wrapper naming B.
class ClosingCallTest : public ::testing::TestWithParam<Closer> {};

// W and X share the loop and have both run items; W's item waits for B while B's thread, in one of
// the ways above, calls X through a wrapper: refused there, and W's wait then gets its answer.
TEST_P(ClosingCallTest, CycleClosedOnTheWaitedForThreadIsRefused) {
  const Closer c = GetParam();
  auto b = ReferenceActiveObject::create("b");
  HostLoop loop;
  loop.start();
  auto w = std::make_shared<HostLoopActiveObject>(loop, c.tellsRegistry);
  auto x = std::make_shared<HostLoopActiveObject>(loop, c.tellsRegistry);
  takeTurns(*w, x, b);
  auto fileOnX = wrapped(
      x, [] {}, c.otherIsB ? b : nullptr);
  std::string atB = "not called";
  const auto closeIt = [&] {
    if (!waitUntil([&] { return loopWaitsFor(*b); })) {
      atB = "W's wait for B was not listed";
      return;
    }
    atB = outcomeOf([&] { fileOnX->checkNumberAndValue(1, 1); });
  };
  auto closingFile = wrapped(b, closeIt);
  auto plainFile = wrapped(b, [] {});

  Gate go;
  proglibs::threading::future<void> earlier;
  if (c.from == From::hostItem) {
    ASSERT_TRUE(b->postFunction(closeIt));
  } else if (c.from == From::continuation) {
    earlier = b->callOnActiveObject([&] { go.wait(); });
    earlier.then([&] { closeIt(); });
    go.open();
  }
  auto atW = w->callOnActiveObject([&] {
    return outcomeOf([&] {
      switch (c.from) {
        case From::futuresItem:
          b->callOnActiveObject([&] { closeIt(); }).get();
          break;
        case From::wrappersItem:
          closingFile->checkNumberAndValue(1, 1);
          break;
        default:
          if (c.wWaitsByWrapper) {
            plainFile->checkNumberAndValue(1, 1);
          } else {
            b->callOnActiveObject([] {}).get();
          }
      }
    });
  });
  EXPECT_EQ(boundedGet(std::move(atW), "the cycle closed on B's thread"), "answered");
  EXPECT_EQ(atB, "refused");
  closingFile.reset();
  plainFile.reset();
  fileOnX.reset();
  takeTurns(*w, x, b);
  b->shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Loops, ClosingCallTest,
    ::testing::Values(Closer{true, From::futuresItem, false}, Closer{true, From::wrappersItem, true},
                      Closer{true, From::hostItem, false, true}, Closer{true, From::hostItem, true},
                      Closer{true, From::continuation, false}, Closer{true, From::continuation, true},
                      Closer{false, From::futuresItem, false}, Closer{false, From::wrappersItem, true},
                      Closer{false, From::hostItem, false, true}, Closer{false, From::hostItem, true},
                      Closer{false, From::continuation, false}, Closer{false, From::continuation, true}),
    closerName);

// What `call` came to, made from an item of `on`.
std::string fromItemOf(IActiveObject& on, const std::function<void()>& call) {
  return boundedGet(on.callOnActiveObject([&] { return outcomeOf(call); }), "a call from an item");
}

// Strands over a pool of three threads, whose items run on whichever pool thread is free: calls
// both ways at different times between two strands and B, and chains through all three, many
// rounds, are answered wherever each strand's last item ran; a strand's own cycle (S1's item waits
// for B, and B's item calls S1) is refused.
TEST(StrandOverPoolTest, CallsBothWaysAreAnsweredAndAStrandsOwnCycleIsRefused) {
  auto b = ReferenceActiveObject::create("b");
  HostPool pool(3);
  auto s1 = std::make_shared<HostStrand>(pool);
  auto s2 = std::make_shared<HostStrand>(pool);
  auto fileOnS1 = wrapped(s1, [] {});
  auto fileOnS2 = wrapped(s2, [] {});
  auto fileOnB = wrapped(b, [] {});
  auto bThenS2 = wrapped(b, [&] { fileOnS2->checkNumberAndValue(1, 1); });
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(fromItemOf(*s1, [&] { bThenS2->checkNumberAndValue(1, 1); }), "answered");   // S1 > B > S2
    ASSERT_EQ(fromItemOf(*s2, [&] { fileOnB->checkNumberAndValue(1, 1); }), "answered");   // S2 > B
    ASSERT_EQ(fromItemOf(*b, [&] { s1->callOnActiveObject([] {}).get(); }), "answered");   // B > S1
    ASSERT_EQ(fromItemOf(*s2, [&] { fileOnS1->checkNumberAndValue(1, 1); }), "answered");  // S2 > S1
    ASSERT_EQ(fromItemOf(*b, [&] { fileOnS2->checkNumberAndValue(1, 1); }), "answered");   // B > S2
  }
  std::string atB;
  auto backIntoS1 = wrapped(b, [&] { atB = outcomeOf([&] { fileOnS1->checkNumberAndValue(1, 1); }); });
  EXPECT_EQ(fromItemOf(*s1, [&] { backIntoS1->checkNumberAndValue(1, 1); }), "answered");
  EXPECT_EQ(atB, "refused");
  b->shutdown();
}

// Two hosts over one loopback connection, each with one loop for both its stub and its proxy
// active object (two active objects sharing its thread), and a third host whose proxy active
// object is a reference one. A's file calls B's through A's proxy, and at other times B's file
// calls A's through B's proxy, each started by a client of the third host: many rounds, none
// refused. Then both at once (B's file calls A's, which calls B's while B's loop waits), a true
// cycle: refused at A's call, and the client gets B's answer.
TEST(LoopbackTakingTurnsTest, HostsCallingEachOtherAtDifferentTimesAreNeverRefused) {
  using proglibs::ipc2::ConnectionHandler;
  HostLoop loopA;
  HostLoop loopB;
  loopA.start();
  loopB.start();
  auto stubA = std::make_shared<HostLoopActiveObject>(loopA, true);
  auto proxyA = std::make_shared<HostLoopActiveObject>(loopA, false);
  auto stubB = std::make_shared<HostLoopActiveObject>(loopB, false);
  auto proxyB = std::make_shared<HostLoopActiveObject>(loopB, true);
  auto proxyC = ReferenceActiveObject::create("proxy c");
  auto brokersA = iface::filemanageri::MakeActiveObjectInterfaceBrokers(stubA, proxyA);
  auto brokersB = iface::filemanageri::MakeActiveObjectInterfaceBrokers(stubB, proxyB);
  auto brokersC = iface::filemanageri::MakeActiveObjectInterfaceBrokers(proxyC, proxyC);
  auto connection = std::make_shared<ConnectionHandler>();
  enum Calling { none, aCallsB, bCallsA, both };
  std::atomic<int> calling{none};
  std::shared_ptr<IFile> bFromA;
  std::shared_ptr<IFile> aFromB;
  std::string atA;
  std::string atB;
  auto fileA = std::make_shared<CallingFile>([&] {
    if (calling.load() == aCallsB || calling.load() == both)
      atA = outcomeOf([&] { bFromA->checkNumberAndValue(1, 1); });
  });
  auto fileB = std::make_shared<CallingFile>([&] {
    if (calling.load() == bCallsA || calling.load() == both)
      atB = outcomeOf([&] { aFromB->checkNumberAndValue(1, 1); });
  });
  auto stubOfA = brokersA->broker->makeFileStub(nullptr, 1, connection, brokersA, fileA);
  auto stubOfB = brokersB->broker->makeFileStub(nullptr, 2, connection, brokersB, fileB);
  bFromA = std::dynamic_pointer_cast<IFile>(brokersA->broker->makeFileProxy(2, connection, brokersA));
  aFromB = std::dynamic_pointer_cast<IFile>(brokersB->broker->makeFileProxy(1, connection, brokersB));
  auto aFromC = std::dynamic_pointer_cast<IFile>(brokersC->broker->makeFileProxy(1, connection, brokersC));
  auto bFromC = std::dynamic_pointer_cast<IFile>(brokersC->broker->makeFileProxy(2, connection, brokersC));
  ASSERT_TRUE(bFromA && aFromB && aFromC && bFromC);
  const auto client = [&](const std::shared_ptr<IFile>& file) {
    std::string outcome;
    BoundedThread thread([&] { outcome = outcomeOf([&] { file->checkNumberAndValue(1, 1); }); }, "a loopback client");
    if (!thread.finishWithin()) {
      std::fprintf(stderr, "a loopback call hung: aborting\n");
      std::abort();
    }
    return outcome;
  };
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    calling = aCallsB;
    ASSERT_EQ(client(aFromC), "answered");  // C > A's loop > B's loop
    ASSERT_EQ(atA, "answered");
    calling = bCallsA;
    ASSERT_EQ(client(bFromC), "answered");  // C > B's loop > A's loop
    ASSERT_EQ(atB, "answered");
  }
  calling = both;
  EXPECT_EQ(client(bFromC), "answered");  // C > B's loop > A's loop > B's loop, refused
  EXPECT_EQ(atA, "refused");
  EXPECT_EQ(atB, "answered");

  bFromA.reset();
  aFromB.reset();
  aFromC.reset();
  bFromC.reset();
  connection->unregisterStub(1);
  connection->unregisterStub(2);
  stubOfA.reset();
  stubOfB.reset();
  drain(*stubA);
  drain(*stubB);
  loopA.stop();
  loopB.stop();
  proxyC->shutdown();
}

}  // namespace
}  // namespace qel::testing
