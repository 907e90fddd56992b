// Cases the random chains (RandomChainTest) found, each made small and deterministic.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "activeobjects/ReferenceActiveObject.h"
#include "dispatch/CallOnActiveObject.h"
#include "tests/cycles/HostLoop.h"
#include "tests/support/Bounded.h"
#include "tests/support/CallingFile.h"
#include "tests/support/Refusal.h"

namespace qel::testing {
namespace {

using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;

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

// Runs `body` as the host's own item on `on` and waits for it; a hang ends the binary, since the
// loop's thread can neither be joined nor abandoned.
void hostItem(IActiveObject& on, const std::function<void()>& body, const char* what) {
  Gate done;
  ASSERT_TRUE(on.postFunction([&] {
    body();
    done.open();
  }));
  if (!done.wait()) {
    std::fprintf(stderr, "%s hung: aborting\n", what);
    std::abort();
  }
}

// H, a host's active object over loop 1 that tells the registry nothing, sits at the address of
// one that ran an item of the library's on loop 0 (whose thread lives on), and has run one on loop
// 1 since: loop 1's thread is where its last item ran. Then a host's own item on loop 1 calls a
// wrapper whose other active object is H (H answers isCurrentThread() there, so the registry
// counts loop 1's thread as H's for that call). Afterwards, a cycle through H (a wrapper's call
// into G on loop 1 calls R, whose item calls H) must still be refused at R's call: H's items can
// only run on loop 1's thread, which waits.
TEST(RandomFoundCycleTest, HostItemAskingItsNeighbourLeavesTheCycleThroughItSeen) {
  auto r = ReferenceActiveObject::create("r");
  HostLoop zero;
  HostLoop one;
  zero.start();
  one.start();
  SameAddress place;
  {
    std::shared_ptr<IActiveObject> before = place.make(zero, false);
    before->callOnActiveObject([] {}).get();
  }
  std::shared_ptr<IActiveObject> h = place.make(one, false);
  auto g = std::make_shared<HostLoopActiveObject>(one, false);
  h->callOnActiveObject([] {}).get();

  auto fileOnRAskingH = wrapped(
      r, [] {}, h);
  std::string fromHostItem;
  hostItem(
      *g, [&] { fromHostItem = outcomeOf([&] { fileOnRAskingH->checkNumberAndValue(1, 1); }); }, "the host's item");
  EXPECT_EQ(fromHostItem, "answered");

  auto fileOnH = wrapped(h, [] {});
  std::string atR;
  auto fileOnR = wrapped(r, [&] { atR = outcomeOf([&] { fileOnH->checkNumberAndValue(1, 1); }); });
  auto fileOnG = wrapped(g, [&] { fileOnR->checkNumberAndValue(1, 1); });
  BoundedThread client([&] { fileOnG->checkNumberAndValue(1, 1); }, "the cycle through H");
  if (!client.finishWithin()) {
    std::fprintf(stderr, "the cycle through H hung: aborting\n");
    std::abort();
  }
  EXPECT_EQ(atR, "refused");

  fileOnG.reset();
  fileOnR.reset();
  fileOnH.reset();
  fileOnRAskingH.reset();
  r->shutdown();
  hostItem(
      *g, [] {}, "the last items on loop 1");
}

}  // namespace
}  // namespace qel::testing
