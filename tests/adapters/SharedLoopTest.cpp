// The adapters and the wait registry: adapters over one loop count as the one thread they share,
// so a cycle through them is refused at its closing call; calls that take turns between adapters
// on different loops are never refused; and a reference active object whose last reference goes
// on a loop's thread does not wait there for its own thread, which may be waiting for the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "dispatch/CallOnActiveObject.h"
#include "tests/adapters/HostLoops.h"
#include "tests/adapters/WrappedFile.h"
#include "tests/support/Bounded.h"

namespace qel::testing::adapters {
namespace {

using iface::ao::ReferenceActiveObject;
using iface::filemanageri::IFile;

// The ways of running a loop by one thread: there two adapters share the thread.
std::vector<HostLoopCase> oneThreadLoops() {
  std::vector<HostLoopCase> cases;
  for (HostLoopCase& loopCase : hostLoopCases()) {
    if (loopCase.oneThreadRunsTheItems) cases.push_back(std::move(loopCase));
  }
  return cases;
}
// The ways of running a loop by a strand over a pool: two adapters on the strand share it, one
// item at a time, but no thread.
std::vector<HostLoopCase> strandOverPoolLoops() {
  std::vector<HostLoopCase> cases;
  for (HostLoopCase& loopCase : hostLoopCases()) {
    if (loopCase.hostHandlerIsAdaptersThread && !loopCase.oneThreadRunsTheItems) cases.push_back(std::move(loopCase));
  }
  return cases;
}

class SharedLoopTest : public ::testing::TestWithParam<HostLoopCase> {};

// X's item waits for B, whose item calls Y synchronously; Y's items can only run on X's thread.
// The call into Y is refused at once (nothing is posted to Y), and all three go on serving.
// `warmUp`: each adapter has run an item before, so the registry knows its thread; else Y has
// never run one, and the waiting loop thread is asked whether it is Y's. Over a pool, the thread
// that ran Y's last item is then kept busy with a host handler, so X's item waits on another one.
void expectCycleThroughTheLoopRefused(const HostLoopCase& loopCase, bool warmUp) {
  auto host = loopCase.make();
  auto x = host->makeAdapter();
  auto y = host->makeAdapter();
  auto b = ReferenceActiveObject::create("b");
  std::atomic<std::size_t> ranOnY{0};
  auto fileOnY = wrapped(y, [&](std::int32_t) { return ++ranOnY, true; });
  Gate releasePoolThread;
  if (warmUp) {
    std::thread::id yRanOn;
    EXPECT_EQ(callAsAWrapperDoes(*y, [&] { return yRanOn = std::this_thread::get_id(), 1; }), std::optional<int>(1));
    EXPECT_EQ(callAsAWrapperDoes(*x, [] { return 1; }), std::optional<int>(1));
    if (!loopCase.oneThreadRunsTheItems) host->occupy(yRanOn, releasePoolThread);
  }

  std::string atB;
  Gate bDone;
  auto outcome = x->callOnActiveObject([&] {
    return b
        ->callOnActiveObject([&] {
          try {
            fileOnY->checkNumberAndValue(1, 1);
            atB = "y answered";
          } catch (const std::system_error& e) {
            atB = isRefusedCycle(e) ? "refused" : e.what();
          }
          bDone.open();
          return atB;
        })
        .get();
  });
  ASSERT_TRUE(waitUntil([&] { return outcome.is_ready(); })) << "the cycle through the shared loop hung";
  ASSERT_TRUE(bDone.wait());
  // Refused at B's call, where nothing is posted to Y. X's wait for B, made at the same moment,
  // may be refused instead or as well (a cycle formed from both ends may be refused on either);
  // once X stopped waiting, B's call into Y is no cycle and runs.
  bool refusedAtX = false;
  try {
    outcome.get();
  } catch (const std::system_error& e) {
    refusedAtX = isRefusedCycle(e);
  }
  EXPECT_TRUE(refusedAtX || atB == "refused") << atB;
  const std::size_t ranBefore = atB == "refused" ? 0u : 1u;
  EXPECT_EQ(ranOnY.load(), ranBefore) << "the refused call ran";

  // All go on serving, in both directions, and calls between the adapters on the loop go through.
  EXPECT_EQ(callAsAWrapperDoes(*b, [&] { return fileOnY->checkNumberAndValue(2, 2); }), std::optional<bool>(true));
  EXPECT_EQ(callAsAWrapperDoes(*x, [&] { return fileOnY->checkNumberAndValue(3, 3); }), std::optional<bool>(true));
  EXPECT_EQ(ranOnY.load(), ranBefore + 2);

  fileOnY.reset();
  releasePoolThread.open();
  b->shutdown();
  shutDown(*x);
  shutDown(*y);
  host->destroyLoop();
}

TEST_P(SharedLoopTest, CycleThroughTwoAdaptersOnOneLoopIsRefused) {
  expectCycleThroughTheLoopRefused(GetParam(), true);
}

TEST_P(SharedLoopTest, CycleThroughAnAdapterThatRanNoItemYetIsRefused) {
  expectCycleThroughTheLoopRefused(GetParam(), false);
}

// Every way of running a loop, an asio thread pool among them, where two such loops are two (two
// hosts on the one global default GLib context would share one).
std::vector<HostLoopCase> loopsOfTheirOwn() {
  std::vector<HostLoopCase> cases;
  for (HostLoopCase& loopCase : hostLoopCases()) {
    if (loopCase.eachALoopOfItsOwn) cases.push_back(std::move(loopCase));
  }
  return cases;
}

class TakingTurnsTest : public ::testing::TestWithParam<HostLoopCase> {};

// Two adapters, each on a loop of its own, pass one synchronous call back and forth thousands of
// times; each call is made by the adapter that has just answered the one before, from its next
// item, queued before it answered. Not one is refused.

TEST_P(TakingTurnsTest, CallsThatTakeTurnsBetweenTwoLoopsAreNeverRefused) {
  constexpr std::int32_t kRounds = 3000;
  auto firstHost = GetParam().make();
  auto secondHost = GetParam().make();
  std::shared_ptr<IActiveObject> sides[2] = {firstHost->makeAdapter(), secondHost->makeAdapter()};
  std::shared_ptr<IFile> files[2];
  std::atomic<std::size_t> refused{0}, otherErrors{0};
  Gate finished;
  std::function<void(int, std::int32_t)> callOther = [&](int side, std::int32_t round) {
    try {
      files[1 - side]->checkNumberAndValue(round, 0);
    } catch (const std::system_error& e) {
      ++(isRefusedCycle(e) ? refused : otherErrors);
      finished.open();
    }
  };
  for (int side = 0; side < 2; ++side) {
    files[side] = wrapped(sides[side], [&, side](std::int32_t round) {
      if (round + 1 >= kRounds) {
        finished.open();
      } else {
        iface::ao::postOnActiveObject(*sides[side], [&, side, round] { callOther(side, round + 1); });
      }
      return true;
    });
  }
  iface::ao::postOnActiveObject(*sides[0], [&] { callOther(0, 0); });
  ASSERT_TRUE(finished.wait()) << "the turns stopped";
  EXPECT_EQ(refused.load(), 0u) << "calls that took turns were refused";
  EXPECT_EQ(otherErrors.load(), 0u);

  files[0].reset();
  files[1].reset();
  for (auto& side : sides) shutDown(*side);
  firstHost->destroyLoop();
  secondHost->destroyLoop();
}

// The stub side's reference active object waits in a call posted to the loop's adapter; that call
// drops the last reference to the reference active object, on the loop's thread. Its destructor
// must not wait there for its own thread, which waits for the loop.
TEST_P(SharedLoopTest, ReferenceActiveObjectReleasedOnTheLoopsThreadDoesNotWaitForItsThread) {
  auto host = GetParam().make();
  auto loop = host->makeAdapter();
  auto stubSide = ReferenceActiveObject::create("stub side");
  std::weak_ptr<ReferenceActiveObject> watch = stubSide;
  Gate answered, letGo;
  auto holder = std::make_shared<std::shared_ptr<ReferenceActiveObject>>(stubSide);
  ASSERT_TRUE(stubSide->postFunction([loop, holder, &answered, &letGo] {
    auto dropped = loop->callOnActiveObject([holder, &letGo] {
      EXPECT_TRUE(letGo.wait());
      holder->reset();  // the last reference: the destructor runs here, on the loop's thread
      return true;
    });
    EXPECT_TRUE(dropped.get());
    answered.open();
  }));
  stubSide.reset();
  letGo.open();
  const bool ok = answered.wait();
  EXPECT_TRUE(ok) << "the destructor on the loop's thread waited for the thread that waited for the loop";
  if (!ok) std::abort();  // both threads are stuck for good
  EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
  shutDown(*loop);
  host->destroyLoop();
}

INSTANTIATE_TEST_SUITE_P(Hosts, SharedLoopTest, ::testing::ValuesIn(oneThreadLoops()), hostLoopName);
// On a strand over a pool, where X's and Y's items ran on whichever pool thread took them: the
// waiting pool thread, inside the strand's handler for X, is asked whether it is Y's.
INSTANTIATE_TEST_SUITE_P(StrandOverPool, SharedLoopTest, ::testing::ValuesIn(strandOverPoolLoops()), hostLoopName);
INSTANTIATE_TEST_SUITE_P(Hosts, TakingTurnsTest, ::testing::ValuesIn(loopsOfTheirOwn()), hostLoopName);

}  // namespace
}  // namespace qel::testing::adapters
