// Cycles closed between a host's own jobs: each loop thread runs a job the host queued itself (not
// an item of the library's), on threads that have run no item of the library yet, so the registry
// knows none of them. Each job calls a wrapper on the next loop of a ring; the call that closes the
// ring is refused, whichever of the first loop's active objects it is for, however long the ring,
// whether or not the loops bind a waits::LoopThread.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "broker/ActiveObjectInterfaceBroker.h"
#include "dispatch/WaitRegistry.h"
#include "tests/cycles/HostLoop.h"
#include "tests/support/Bounded.h"
#include "tests/support/CallingFile.h"
#include "tests/support/Refusal.h"

namespace qel::testing {
namespace {

using iface::ao::IActiveObject;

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
  int loops;  // in the ring
  ClosedThrough through;
  bool tellsRegistry;  // the host's active objects bind a waits::LoopThread on their items
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.loops << " loops, "
       << (c.through == ClosedThrough::theWaitingOne ? "through the waiting one" : "through another on its thread")
       << (c.tellsRegistry ? ", bound loop threads" : ", registry told nothing");
}

// A ring of loops, each with an active object of the host's; the first has a second one sharing
// its thread. The job on loop i (queued through its active object) waits for the active object of
// loop i + 1, once loop i + 1's wait is listed; loop i + 1's job was queued before the item it waits
// for. The last loop's job closes the ring with a call to the first loop's active object, or to
// the second one on its thread: refused there; every other call is then answered.
void expectRingRefused(const Case& c) {
  const auto n = static_cast<std::size_t>(c.loops);
  std::vector<std::unique_ptr<HostLoop>> loops;
  std::vector<std::shared_ptr<IActiveObject>> on;
  for (std::size_t i = 0; i < n; ++i) {
    loops.push_back(std::make_unique<HostLoop>());
    loops.back()->start();
    on.push_back(std::make_shared<HostLoopActiveObject>(*loops.back(), c.tellsRegistry));
  }
  auto sharing = std::make_shared<HostLoopActiveObject>(*loops.front(), c.tellsRegistry);
  std::vector<std::shared_ptr<iface::filemanageri::IFile>> files;  // files[i] runs on loop i
  for (std::size_t i = 0; i < n; ++i) {
    files.push_back(wrapped(i == 0 && c.through == ClosedThrough::anotherOnItsThread ? sharing : on[i], [] {}));
  }
  std::vector<std::string> outcomes(n, "not called");
  std::vector<std::unique_ptr<Gate>> done;
  for (std::size_t i = 0; i < n; ++i) done.push_back(std::make_unique<Gate>());
  // Queued from the last loop to the first, so each job is ahead of the item that waits for it.
  for (std::size_t i = n; i-- > 0;) {
    const bool closes = i == n - 1;
    const std::shared_ptr<iface::filemanageri::IFile> next = closes ? files[0] : files[i + 1];
    IActiveObject* const waitedFor = i == 0 ? nullptr : on[i].get();
    ASSERT_TRUE(on[i]->postFunction([&, i, next, waitedFor] {
      if (waitedFor != nullptr && !waitUntil([&] { return someoneWaitsFor(*waitedFor); })) {
        outcomes[i] = "the wait for this loop was not listed";
      } else {
        outcomes[i] = outcomeOf([&] { next->checkNumberAndValue(1, 1); });
      }
      done[i]->open();
    }));
  }
  for (auto& gate : done) {
    if (!gate->wait()) {
      std::fprintf(stderr, "the cycle between the host's jobs hung: aborting\n");
      std::abort();
    }
  }
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(outcomes[i], i == n - 1 ? "refused" : "answered") << "loop " << i;
  // The wrappers' releases run on the loops, and refer to the active objects: they go first.
  files.clear();
  for (const auto& activeObject : on) {
    Gate drained;
    ASSERT_TRUE(activeObject->postFunction([&] { drained.open(); }));
    ASSERT_TRUE(drained.wait());
  }
}

class HostJobCycleTest : public ::testing::TestWithParam<Case> {};

TEST_P(HostJobCycleTest, CycleBetweenHostJobsOnUnknownThreadsIsRefused) { expectRingRefused(GetParam()); }

// Rings of two to six threads, the closing call through the waiting active object or another one
// on its thread, with or without the loops telling the registry their threads.
INSTANTIATE_TEST_SUITE_P(
    Jobs, HostJobCycleTest,
    ::testing::Values(Case{2, ClosedThrough::theWaitingOne, false}, Case{2, ClosedThrough::anotherOnItsThread, false},
                      Case{2, ClosedThrough::anotherOnItsThread, true}, Case{3, ClosedThrough::theWaitingOne, false},
                      Case{3, ClosedThrough::anotherOnItsThread, true},
                      Case{4, ClosedThrough::anotherOnItsThread, false},
                      Case{4, ClosedThrough::anotherOnItsThread, true}, Case{6, ClosedThrough::theWaitingOne, false},
                      Case{6, ClosedThrough::anotherOnItsThread, false}));

// Threads that wait, each in a job of the host's on a loop of its own, for loops whose jobs are
// busy: acyclic waits in flight that a ring's search meets too.
struct Crowd {
  int waiting;    // threads waiting
  int busyLoops;  // the loops they wait for, shared out among them
};

void PrintTo(const Crowd& c, std::ostream* out) {
  *out << c.waiting << " waiting for " << c.busyLoops << " busy loops";
}

class HostJobCycleInACrowdTest : public ::testing::TestWithParam<Crowd> {};

// However many other threads wait meanwhile for loops nobody is known to run, the ring of three
// is refused and every other call answered; the crowd's calls are answered once the busy loops
// are let go.
TEST_P(HostJobCycleInACrowdTest, CycleIsRefusedBesideOtherWaits) {
  const Crowd crowd = GetParam();
  const auto busyCount = static_cast<std::size_t>(crowd.busyLoops);
  const auto waitingCount = static_cast<std::size_t>(crowd.waiting);
  Gate letGo;
  std::vector<std::unique_ptr<HostLoop>> busyLoops;
  std::vector<std::shared_ptr<IActiveObject>> busy;
  for (std::size_t i = 0; i < busyCount; ++i) {
    busyLoops.push_back(std::make_unique<HostLoop>());
    busyLoops.back()->start();
    busy.push_back(std::make_shared<HostLoopActiveObject>(*busyLoops.back(), false));
    ASSERT_TRUE(busy.back()->postFunction([&] { EXPECT_TRUE(letGo.wait()); }));
  }
  std::vector<std::unique_ptr<HostLoop>> waitingLoops;
  std::vector<std::shared_ptr<IActiveObject>> waiting;
  std::vector<std::shared_ptr<iface::filemanageri::IFile>> files;
  std::vector<std::string> outcomes(waitingCount, "not called");
  std::vector<std::unique_ptr<Gate>> done;
  for (std::size_t i = 0; i < waitingCount; ++i) {
    waitingLoops.push_back(std::make_unique<HostLoop>());
    waitingLoops.back()->start();
    waiting.push_back(std::make_shared<HostLoopActiveObject>(*waitingLoops.back(), false));
    files.push_back(wrapped(busy[i % busyCount], [] {}));
    done.push_back(std::make_unique<Gate>());
  }
  for (std::size_t i = 0; i < waitingCount; ++i) {
    ASSERT_TRUE(waiting[i]->postFunction([&, i] {
      outcomes[i] = outcomeOf([&] { files[i]->checkNumberAndValue(1, 1); });
      done[i]->open();
    }));
  }
  ASSERT_TRUE(waitUntil([&] { return iface::ao::waits::waitsInFlight().size() == waitingCount; }));
  expectRingRefused(Case{3, ClosedThrough::theWaitingOne, false});
  letGo.open();
  for (std::size_t i = 0; i < waitingCount; ++i) {
    ASSERT_TRUE(done[i]->wait());
    EXPECT_EQ(outcomes[i], "answered") << "waiting thread " << i;
  }
  files.clear();
  for (auto* activeObjects : {&busy, &waiting}) {
    for (const auto& activeObject : *activeObjects) {
      Gate drained;
      ASSERT_TRUE(activeObject->postFunction([&] { drained.open(); }));
      ASSERT_TRUE(drained.wait());
    }
  }
}

// One busy loop that all wait for, and as many busy loops as waiting threads.
INSTANTIATE_TEST_SUITE_P(Crowds, HostJobCycleInACrowdTest,
                         ::testing::Values(Crowd{16, 1}, Crowd{20, 20}, Crowd{64, 4}));

class HostJobCycleAmongClientsTest : public ::testing::TestWithParam<int> {};

// Many threads (loops of their own that have run items of the library's for a while) wait for
// another active object on loop B, behind B's job; A's job waits for B, and B's job closes the ring
// with a call to A: refused, however many clients wait for B's thread meanwhile. A's call and the
// clients' calls are answered.
TEST_P(HostJobCycleAmongClientsTest, CycleIsRefusedWhileManyWaitForTheClosingThread) {
  const auto count = static_cast<std::size_t>(GetParam());
  std::vector<std::unique_ptr<HostLoop>> clientLoops;
  std::vector<std::shared_ptr<IActiveObject>> clients;
  for (std::size_t i = 0; i < count; ++i) {
    clientLoops.push_back(std::make_unique<HostLoop>());
    clientLoops.back()->start();
    clients.push_back(std::make_shared<HostLoopActiveObject>(*clientLoops.back(), false));
    auto ran = clients.back()->callOnActiveObject([] {});
    Gate drained;
    ASSERT_TRUE(clients.back()->postFunction([&] { drained.open(); }));
    ASSERT_TRUE(drained.wait());
  }
  HostLoop loopA;
  HostLoop loopB;
  loopA.start();
  loopB.start();
  auto a = std::make_shared<HostLoopActiveObject>(loopA, false);
  auto b = std::make_shared<HostLoopActiveObject>(loopB, false);
  auto alsoOnB = std::make_shared<HostLoopActiveObject>(loopB, false);
  auto toA = wrapped(a, [] {});
  auto toB = wrapped(b, [] {});
  auto toAlsoOnB = wrapped(alsoOnB, [] {});
  const auto waitsFor = [](const IActiveObject& target) {
    std::size_t waiting = 0;
    for (const auto& wait : iface::ao::waits::waitsInFlight()) waiting += wait.waitsFor == &target ? 1u : 0u;
    return waiting;
  };
  std::string outcomeA = "not called";
  std::string outcomeB = "not called";
  Gate doneA;
  Gate doneB;
  ASSERT_TRUE(b->postFunction([&] {
    if (!waitUntil([&] { return waitsFor(*b) == 1 && waitsFor(*alsoOnB) == count; })) {
      outcomeB = "the waits for B were not listed";
    } else {
      outcomeB = outcomeOf([&] { toA->checkNumberAndValue(1, 1); });
    }
    doneB.open();
  }));
  std::vector<std::string> outcomes(count, "not called");
  std::vector<std::unique_ptr<Gate>> done;
  for (std::size_t i = 0; i < count; ++i) done.push_back(std::make_unique<Gate>());
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(clients[i]->postFunction([&, i] {
      outcomes[i] = outcomeOf([&] { toAlsoOnB->checkNumberAndValue(1, 1); });
      done[i]->open();
    }));
  }
  ASSERT_TRUE(a->postFunction([&] {
    outcomeA = outcomeOf([&] { toB->checkNumberAndValue(1, 1); });
    doneA.open();
  }));
  if (!doneB.wait() || !doneA.wait()) {
    std::fprintf(stderr, "the cycle between A's and B's jobs hung: aborting\n");
    std::abort();
  }
  EXPECT_EQ(outcomeB, "refused");
  EXPECT_EQ(outcomeA, "answered");
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(done[i]->wait());
    EXPECT_EQ(outcomes[i], "answered") << "client " << i;
  }
  // The wrappers' releases run on the loops, and refer to the active objects: they go first.
  toA.reset();
  toB.reset();
  toAlsoOnB.reset();
  for (auto* activeObject : {&a, &b, &alsoOnB}) {
    Gate drained;
    ASSERT_TRUE((*activeObject)->postFunction([&] { drained.open(); }));
    ASSERT_TRUE(drained.wait());
  }
}

// More clients than a search keeps threads that lead back to the caller.
INSTANTIATE_TEST_SUITE_P(Clients, HostJobCycleAmongClientsTest, ::testing::Values(60, 150));

}  // namespace
}  // namespace qel::testing
