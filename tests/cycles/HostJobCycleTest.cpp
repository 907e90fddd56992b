// Cycles closed between a host's own jobs: each loop thread runs a job the host queued itself (not
// an item of the library's), on threads that have run no item of the library yet, so the registry
// knows neither thread. Each job calls a wrapper on the other loop; the second call closes the
// cycle and is refused, whichever of the loop's active objects it is for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>

#include "broker/ActiveObjectInterfaceBroker.h"
#include "dispatch/WaitRegistry.h"
#include "tests/cycles/HostLoop.h"
#include "tests/support/Bounded.h"
#include "tests/support/CallingFile.h"
#include "tests/support/Refusal.h"

namespace qel::testing {
namespace {

using iface::ao::IActiveObject;

std::string outcomeOf(const std::function<void()>& call) {
  try {
    call();
    return "answered";
  } catch (const std::system_error& e) {
    return isRefusedCycle(e) ? std::string("refused") : std::string(e.what());
  } catch (const std::exception& e) {
    return e.what();
  }
}

bool someoneWaitsFor(const IActiveObject& target) {
  for (const auto& wait : iface::ao::waits::waitsInFlight()) {
    if (wait.waitsFor == &target) return true;
  }
  return false;
}

// Which active object of the first loop the closing call is for: the one whose job waits there,
// or another one sharing its thread.
enum class ClosedThrough { theWaitingOne, anotherOnItsThread };

struct Case {
  ClosedThrough through;
  bool tellsRegistry;  // the host's active objects bind a waits::LoopThread on their items
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << (c.through == ClosedThrough::theWaitingOne ? "through the waiting one" : "through another on its thread")
       << (c.tellsRegistry ? ", bound loop threads" : ", registry told nothing");
}

class HostJobCycleTest : public ::testing::TestWithParam<Case> {};

// T's job (queued on T's loop through X) waits for Y; U's job, queued before Y's item on U's loop,
// then calls X or X2 (which shares T's thread): a cycle, with neither thread known to the registry.
TEST_P(HostJobCycleTest, CycleBetweenHostJobsOnUnknownThreadsIsRefused) {
  HostLoop t;
  HostLoop u;
  t.start();
  u.start();
  auto x = std::make_shared<HostLoopActiveObject>(t, GetParam().tellsRegistry);
  auto x2 = std::make_shared<HostLoopActiveObject>(t, GetParam().tellsRegistry);
  auto y = std::make_shared<HostLoopActiveObject>(u, GetParam().tellsRegistry);
  auto fileOnY = wrapped(y, [] {});
  auto fileOnT = wrapped(GetParam().through == ClosedThrough::theWaitingOne ? x : x2, [] {});
  std::string atT = "not called";
  std::string atU = "not called";
  Gate tDone;
  Gate uDone;
  ASSERT_TRUE(y->postFunction([&] {
    if (!waitUntil([&] { return someoneWaitsFor(*y); })) {
      atU = "T's wait for Y was not listed";
    } else {
      atU = outcomeOf([&] { fileOnT->checkNumberAndValue(1, 1); });
    }
    uDone.open();
  }));
  ASSERT_TRUE(x->postFunction([&] {
    atT = outcomeOf([&] { fileOnY->checkNumberAndValue(1, 1); });
    tDone.open();
  }));
  if (!uDone.wait() || !tDone.wait()) {
    std::fprintf(stderr, "the cycle between the host's jobs hung: aborting\n");
    std::abort();
  }
  EXPECT_EQ(atU, "refused");
  EXPECT_EQ(atT, "answered");
}

INSTANTIATE_TEST_SUITE_P(Jobs, HostJobCycleTest,
                         ::testing::Values(Case{ClosedThrough::theWaitingOne, false},
                                           Case{ClosedThrough::anotherOnItsThread, false},
                                           Case{ClosedThrough::theWaitingOne, true},
                                           Case{ClosedThrough::anotherOnItsThread, true}));

}  // namespace
}  // namespace qel::testing
