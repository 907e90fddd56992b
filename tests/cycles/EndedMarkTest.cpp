// A thread counts as an active object's only while a mark of it is in force (RunningItem): the
// binding an ended mark leaves behind for the thread's next item binds nothing, nested marks keep
// the outer one's binding, and bindings left by ended marks never keep a mark of another active
// object out of the registry's table.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dispatch/WaitRegistry.h"
#include "tests/support/Bounded.h"
#include "tests/support/ManualActiveObject.h"

namespace qel::testing {
namespace {

namespace waits = iface::ao::waits;
using iface::ao::IActiveObject;

// Registers a wait of the calling thread for `target` and leaves it at once; true when the
// registry refused it as closing a cycle.
bool refusesWaitFor(const IActiveObject* target) {
  try {
    waits::leaveWait(waits::beginWait(target, nullptr, "EndedMarkTest"));
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::resource_deadlock_would_occur) return true;
    throw;
  }
  return false;
}

// The active object whose items the calling thread runs, as the snapshot lists it while the
// thread waits for `target`.
const IActiveObject* listedAsRunning(const IActiveObject* target) {
  waits::Waiting wait(target, nullptr, "EndedMarkTest");
  for (const waits::WaitInFlight& listed : waits::waitsInFlight()) {
    if (listed.thread == std::this_thread::get_id()) return listed.runsItemsOf;
  }
  ADD_FAILURE() << "the wait is not listed";
  return nullptr;
}

// A wait for the active object whose item the thread runs is refused: the mark binds. One thread,
// so every step is in a fixed order.
TEST(EndedMarkTest, BindsOnlyWhileAMarkIsInForce) {
  ManualActiveObject x;
  ManualActiveObject y;
  { waits::RunningItem first(&x); }
  {
    waits::RunningItem mark(&y);
    EXPECT_FALSE(refusesWaitFor(&x)) << "x's ended mark still binds the thread";
    EXPECT_EQ(listedAsRunning(&x), &y);
  }
  {
    waits::RunningItem again(&x);  // the binding x's first mark left, taken back
    EXPECT_TRUE(refusesWaitFor(&x));
    {
      waits::RunningItem nested(&x);
      EXPECT_TRUE(refusesWaitFor(&x));
    }
    EXPECT_TRUE(refusesWaitFor(&x)) << "the nested mark's end unbound the outer one";
    {
      waits::RunningItem other(&y);
      EXPECT_TRUE(refusesWaitFor(&y));
    }
    EXPECT_TRUE(refusesWaitFor(&x)) << "a nested mark of another active object unbound the outer one";
    EXPECT_FALSE(refusesWaitFor(&y));
  }
  EXPECT_FALSE(refusesWaitFor(&x));
  EXPECT_FALSE(refusesWaitFor(&y));
}

// Keys of active objects that share one line of the registry's table: the table puts a key (an
// address) in line (key * 0x9E3779B97F4A7C15) >> 54 of 1024, eight entries to a line. The test
// checks that they do share it before it relies on that. The registry only compares the
// addresses, so places in a buffer stand in for the active objects.
std::vector<const IActiveObject*> keysSharingALine(std::size_t count) {
  static unsigned char places[1 << 20];
  const auto lineOf = [](const void* place) {
    return (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(place)) * 0x9E3779B97F4A7C15ULL) >> 54;
  };
  std::vector<const IActiveObject*> keys;
  for (std::size_t offset = 0; offset < sizeof(places) && keys.size() < count; offset += 8) {
    if (lineOf(places + offset) == lineOf(places)) {
      keys.push_back(reinterpret_cast<const IActiveObject*>(places + offset));
    }
  }
  return keys;
}

// Eight threads end their marks of eight active objects of one line and live on, each leaving its
// binding behind for its next item: a mark of a ninth active object of that line still binds.
TEST(EndedMarkTest, BindingsLeftByEndedMarksMakeRoomForANewMark) {
  constexpr std::size_t kWays = 8;
  const std::vector<const IActiveObject*> keys = keysSharingALine(kWays + 1);
  ASSERT_EQ(keys.size(), kWays + 1);
  Gate marked;
  Gate finish;
  std::vector<std::unique_ptr<Gate>> markedEach;
  std::vector<std::unique_ptr<Gate>> endedEach;
  for (std::size_t i = 0; i < kWays; ++i) {
    markedEach.push_back(std::make_unique<Gate>());
    endedEach.push_back(std::make_unique<Gate>());
  }
  std::vector<std::unique_ptr<BoundedThread>> threads;
  // Lets the threads finish however the test leaves, before they are joined.
  struct Opener {
    Gate& marked;
    Gate& finish;
    ~Opener() {
      marked.open();
      finish.open();
    }
  } opener{marked, finish};
  for (std::size_t i = 0; i < kWays; ++i) {
    threads.push_back(std::make_unique<BoundedThread>([&, i] {
      {
        waits::RunningItem mark(keys[i]);
        markedEach[i]->open();
        if (!marked.wait()) return;
      }
      endedEach[i]->open();
      finish.wait();
    }));
  }
  for (auto& gate : markedEach) ASSERT_TRUE(gate->wait());
  {
    // Eight marks in force fill the line: the ninth is not bound, so its cycles go unseen.
    waits::RunningItem mark(keys[kWays]);
    const bool bound = refusesWaitFor(keys[kWays]);
    marked.open();
    ASSERT_FALSE(bound) << "the keys do not share a line of the registry's table: update keysSharingALine";
  }
  for (auto& gate : endedEach) ASSERT_TRUE(gate->wait());
  {
    waits::RunningItem mark(keys[kWays]);
    EXPECT_TRUE(refusesWaitFor(keys[kWays])) << "the bindings of ended marks kept a new mark out";
  }
  finish.open();
  for (auto& thread : threads) EXPECT_TRUE(thread->finishWithin());
}

}  // namespace
}  // namespace qel::testing
