// The reference active object's waiting: under every waiting policy a post reaches a thread that
// went to sleep (no lost wake-up), concurrent posts all run, and queuedItems() counts what is
// queued and not yet taken. Real threads, since the sleeping and the waking are the point.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "tests/support/Bounded.h"

namespace {

using qel::iface::ao::ReferenceActiveObject;
using qel::testing::BoundedThread;
using qel::testing::Gate;
using qel::testing::kWaitBound;

struct Policy {
  const char* name;
  std::chrono::microseconds spin;
  bool adaptive;
};

std::ostream& operator<<(std::ostream& out, const Policy& policy) { return out << policy.name; }

class WaitingPolicy : public ::testing::TestWithParam<Policy> {
 protected:
  std::shared_ptr<ReferenceActiveObject> make() {
    auto activeObject = std::make_shared<ReferenceActiveObject>(GetParam().name);
    activeObject->setSpinBeforeSleep(GetParam().spin);
    activeObject->setAdaptiveSpin(GetParam().adaptive);
    activeObject->start();
    return activeObject;
  }
};

// A counter the test waits on with a bound.
class Counter {
 public:
  void add() {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    cond.notify_all();
  }
  bool waitFor(int target) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, kWaitBound, [&] { return count >= target; });
  }

 private:
  std::mutex mutex;
  std::condition_variable cond;
  int count = 0;
};

// One post at a time, each waited for before the next: the thread runs out of work after every
// item, spins or not as its policy says and goes to sleep, so every post after the first may
// have to wake it. A lost wake-up leaves the wait to run out.
TEST_P(WaitingPolicy, EveryPostReachesAThreadThatRanOutOfWork) {
  auto activeObject = make();
  Counter done;
  constexpr int kRounds = 3000;
  for (int i = 1; i <= kRounds; ++i) {
    ASSERT_TRUE(activeObject->postFunction([&done] { done.add(); }));
    ASSERT_TRUE(done.waitFor(i)) << "item " << i << " was posted but never ran";
  }
  EXPECT_EQ(activeObject->queuedItems(), 0u);
}

// Several threads post at once, while the active object alternates between running, spinning
// and sleeping: every item runs, and nothing is left counted as queued.
TEST_P(WaitingPolicy, ConcurrentPostsAllRun) {
  auto activeObject = make();
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  Counter done;
  std::vector<std::unique_ptr<BoundedThread>> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.push_back(std::make_unique<BoundedThread>([&] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(activeObject->postFunction([&done] { done.add(); }));
        // Now and then let the queue drain, so that the thread runs dry and goes to sleep.
        if (i % 256 == 255) {
          EXPECT_TRUE(qel::testing::waitUntil([&] { return activeObject->queuedItems() == 0; }));
        }
      }
    }));
  }
  posters.clear();  // joins, with a bound
  ASSERT_TRUE(done.waitFor(kThreads * kEach));
  ASSERT_TRUE(qel::testing::waitUntil([&] { return activeObject->queuedItems() == 0; }));
}

// While an item blocks the thread, the items posted behind it are counted as queued; the running
// one is not. Once they ran the count is back to zero.
TEST_P(WaitingPolicy, QueuedItemsCountsWhatIsWaiting) {
  auto activeObject = make();
  Gate running;
  Gate release;
  Counter done;
  ASSERT_TRUE(activeObject->postFunction([&] {
    running.open();
    release.wait();
  }));
  ASSERT_TRUE(running.wait());
  constexpr int kBehind = 5;
  for (int i = 0; i < kBehind; ++i) ASSERT_TRUE(activeObject->postFunction([&done] { done.add(); }));
  EXPECT_EQ(activeObject->queuedItems(), static_cast<std::size_t>(kBehind));
  release.open();
  ASSERT_TRUE(done.waitFor(kBehind));
  ASSERT_TRUE(qel::testing::waitUntil([&] { return activeObject->queuedItems() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(ReferenceActiveObject, WaitingPolicy,
                         ::testing::Values(Policy{"SleepAtOnce", std::chrono::microseconds(0), true},
                                           Policy{"FixedSpin", std::chrono::microseconds(50), false},
                                           Policy{"AdaptiveSpin", std::chrono::microseconds(50), true},
                                           Policy{"AdaptiveShortSpin", std::chrono::microseconds(1), true}),
                         [](const ::testing::TestParamInfo<Policy>& info) { return std::string(info.param.name); });

}  // namespace
