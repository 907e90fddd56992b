// The contract the broker relies on from every active object, as one typed GoogleTest suite that
// a host instantiates for its own active object:
//
//   #include "testing/ActiveObjectContract.h"
//   using namespace qel::iface::ao::contract;
//   INSTANTIATE_TYPED_TEST_SUITE_P(MyLoop, ActiveObjectContract, ::testing::Types<MyLoop>, LoopIndex);
//
// (LoopIndex names the instances 0, 1, ...; it is there because clang's -Wpedantic rejects the
// macro without its last argument.)
//
// The type parameter (`MyLoop` above) sets up one running active object for one test:
// - `MyLoop()` makes the host's loop and the active object on it and gets the loop running (on a
//   thread of its own, or several), so that items posted from then on run;
// - `std::shared_ptr<qel::iface::ao::IActiveObject> activeObject() const` returns it;
// - `~MyLoop()` ends the loop and joins its threads. The suite has shut the active object down
//   and dropped its references by then.
// A test may make two of them at once. Every wait in the suite is bounded (20 s, and 2 s for each
// of the thousands of items of the two cases that post them one after the other), so an active
// object that loses an item or deadlocks fails the test instead of hanging it.
//
// The cases:
// - RunsEveryItemOnceInOrderOnItsOwnThread: functions and actions run once each, in posting order,
//   one at a time, where isCurrentThread() is true; queuedItems() counts those not yet run.
// - PostingFromItsOwnThreadQueuesTheItem: an item posted from within an item runs after it and
//   after what was queued before, never at once.
// - IsCurrentThreadExactlyOnItsOwnThread: true in its items, false on any other thread, also on
//   a second active object's.
// - DestroysWhatAnItemHoldsOnItsOwnThread: what a function, a callable and an action hold is
//   destroyed on the thread that ran it, also when the caller's full expression outlasts the run
//   (postAction moves its parameter instead of copying it).
// - DestroysQuickItemsOnTheThreadThatRanThem: so too for thousands of items that four threads post
//   and the loop takes about as soon as they are queued, perhaps before their post has returned:
//   a poster never ends up with the last share of one.
// - NeverStrandsAPostToAnIdleLoop: every one of thousands of posts to an idle loop, each at its
//   own moment after the item before, many about when the loop falls asleep, runs within 2 s.
// - AnExceptionOfAnyTypeLeavesTheLoopRunning: whatever an item throws, the loop goes on, a
//   callable's exception reaches its caller, and a throwing action is destroyed where it ran.
// - ShutdownStillRunsQueuedFunctions: shut-down with work queued still runs the functions (and
//   settles the actions) on the loop's thread, and a function posted from there meanwhile is
//   refused or run as well; nothing is left queued once shutdown() has returned.
// - ShutdownWhileThreadsPostRunsAllItAccepted: every function accepted while threads post during
//   shut-down runs before shutdown() returns, and from some moment on every post is refused.
// - RefusesWorkAfterShutdown: after shut-down postFunction returns false and keeps nothing, and
//   postAction throws or settles the action.
// - AcceptsPostsFromManyThreadsAtOnce: items from many threads at once run once each, one at a
//   time, each thread's in its order.
// Where a case checks on which thread something was destroyed, it compares the ids of the threads
// that ran and destroyed it; it does not ask isCurrentThread(), which is under test itself. The
// two cases of thousands of items take up to a second or so each; they meet the races they look
// for best when the posting threads and the loop are not short of processors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../dispatch/Action.h"
#include "../dispatch/CallOnActiveObject.h"
#include "../dispatch/SharedState.h"
#include "../external/IActiveObject.h"

namespace qel::iface::ao::contract {
namespace detail {

// The bound of every wait: generous, since it only runs out when something is wrong.
inline constexpr std::chrono::seconds kBound{20};
// The bound of a wait for one item posted to an idle loop, where thousands are waited for one
// after the other and a lost one should fail the test at once.
inline constexpr std::chrono::seconds kShortBound{2};

// A one-shot latch with a bounded wait. Any thread may open it or wait on it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  // Blocks until open; false when the bound ran out first.
  bool wait() const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, kBound, [this] { return open_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  bool open_ = false;  // guarded by mutex_
};

// Polls `condition` until it holds, at most for the bound.
template <class Condition>
bool eventually(Condition&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Polls `condition` without sleeping until it holds, at most for the short bound: for a test that
// posts thousands of items one after the other and must post the next the moment one is done,
// which a wake-up through a latch would blur by the time the waiting thread takes to be scheduled.
template <class Condition>
bool promptly(Condition&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kShortBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Keeps the calling thread busy for `duration`, to place what it does next at a chosen moment.
inline void spinFor(std::chrono::nanoseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Runs `body` on a thread of its own; finish() waits for it with the bound. A body that does not
// return within it aborts the binary (it refers to the test's locals and cannot be abandoned).
class Worker {
 public:
  explicit Worker(std::function<void()> body, const char* what)
      : what_(what), done_(std::make_shared<Gate>()), thread_([body = std::move(body), done = done_] {
          body();
          done->open();
        }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { finish(); }
  void finish() {
    if (!thread_.joinable()) return;
    if (!done_->wait()) {
      std::fprintf(stderr, "%s did not return within %lld s: aborting\n", what_,
                   static_cast<long long>(kBound.count()));
      std::abort();
    }
    thread_.join();
  }

 private:
  const char* what_;
  std::shared_ptr<Gate> done_;
  std::thread thread_;
};

// Where the items of a test ran and where what they held was destroyed, by the ids of the threads
// that did it. Any thread may use it; it blocks only on its own short lock. The probes share it,
// so it outlives an item that a broken loop keeps past the end of its test.
class Whereabouts {
 public:
  // A new item; its number.
  std::size_t add() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.emplace_back();
    return items_.size() - 1;
  }
  // Notes that `item` runs on the calling thread.
  void ran(std::size_t item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_[item].ranOn = std::this_thread::get_id();
  }
  // Notes that what `item` held is destroyed on the calling thread.
  void destroyed(std::size_t item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_[item].destroyedOn = std::this_thread::get_id();
    items_[item].destroyed = true;
    destroyedItems_.fetch_add(1);
  }
  std::size_t destroyedItems() const { return destroyedItems_.load(); }
  // The items destroyed where they do not belong: on another thread than the one that ran them
  // or, destroyed unrun, on a thread that ran none of the items. Describes the first in `first`.
  std::size_t misplaced(std::string& first) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const Item& item = items_[i];
      if (!item.destroyed || item.destroyedOn == item.ranOn || (item.ranOn == std::thread::id() && ranAny(item))) {
        continue;
      }
      if (count++ == 0) {
        std::ostringstream text;
        text << "item " << i << " of " << items_.size() << ", run on thread " << item.ranOn
             << ", was destroyed on thread " << item.destroyedOn;
        first = text.str();
      }
    }
    return count;
  }

 private:
  struct Item {
    std::thread::id ranOn;  // no thread: not run
    std::thread::id destroyedOn;
    bool destroyed = false;
  };
  // Whether `unrun` was destroyed on a thread that ran an item.
  bool ranAny(const Item& unrun) const {
    for (const Item& item : items_) {
      if (item.ranOn != std::thread::id() && item.ranOn == unrun.destroyedOn) return true;
    }
    return false;
  }

  mutable std::mutex mutex_;
  std::vector<Item> items_;  // guarded by mutex_
  std::atomic<std::size_t> destroyedItems_{0};
};

// Held by an item (shared by the copies of a function that captures it): notes in the whereabouts
// that the item ran, when the item tells it so on the thread running it, and, when destroyed, on
// which thread that happened. It shares the whereabouts.
class Probe {
 public:
  explicit Probe(std::shared_ptr<Whereabouts> whereabouts)
      : whereabouts_(std::move(whereabouts)), item_(whereabouts_->add()) {}
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() { whereabouts_->destroyed(item_); }
  void ran() const { whereabouts_->ran(item_); }

 private:
  std::shared_ptr<Whereabouts> whereabouts_;
  std::size_t item_;
};

// An action of its own, not made by callOnActiveObject: notes that it ran, runs `body`, and is
// itself a probe.
class ProbeAction final : public IAction {
 public:
  ProbeAction(std::shared_ptr<Whereabouts> whereabouts, std::function<void()> body)
      : probe_(std::move(whereabouts)), body_(std::move(body)) {}
  void execute() override {
    probe_.ran();
    body_();
  }

 private:
  Probe probe_;
  std::function<void()> body_;
};

// Something thrown that is no std::exception.
struct NotAnException {};

}  // namespace detail

// Names the instances of the suite by their index in the type list, as GoogleTest does by default.
struct LoopIndex {
  template <class Loop>
  static std::string GetName(int index) {
    return std::to_string(index);
  }
};

// The fixture: one running active object of the host's kind, shut down (with a bound) at the end.
template <class Loop>
class ActiveObjectContract : public ::testing::Test {
 protected:
  ActiveObjectContract() : loop_(std::make_unique<Loop>()), activeObject_(loop_->activeObject()) {}
  ~ActiveObjectContract() override {
    if (hold_) hold_->open();  // a test that failed before releasing the loop
    shutDown();
    activeObject_.reset();
    loop_.reset();
  }

  IActiveObject& activeObject() { return *activeObject_; }

  // Shuts the active object down, with the bound: from then on none of its items runs. A test whose
  // items refer to its locals calls it before it leaves with items queued.
  void shutDown() {
    detail::Worker shutdown([this] { activeObject_->shutdown(); }, "shutdown() of the test's active object");
  }

  // Posts an item that blocks the active object's thread until releaseTheLoop() (or the end of the
  // test); returns once it runs, so that whatever is posted next is queued behind it.
  void holdTheLoop() {
    auto running = std::make_shared<detail::Gate>();
    hold_ = std::make_shared<detail::Gate>();
    ASSERT_TRUE(activeObject_->postFunction([running, hold = hold_] {
      running->open();
      EXPECT_TRUE(hold->wait()) << "the test never released the loop";
    }));
    ASSERT_TRUE(running->wait()) << "a posted function never ran";
  }
  void releaseTheLoop() { hold_->open(); }

  // Posts a function that opens `done`, and waits for it: everything posted before has run.
  void waitForWhatWasPosted() {
    auto done = std::make_shared<detail::Gate>();
    ASSERT_TRUE(activeObject_->postFunction([done] { done->open(); }));
    ASSERT_TRUE(done->wait()) << "a posted function never ran";
  }

 private:
  std::unique_ptr<Loop> loop_;
  std::shared_ptr<IActiveObject> activeObject_;
  std::shared_ptr<detail::Gate> hold_;
};

TYPED_TEST_SUITE_P(ActiveObjectContract);

// Functions and actions posted from one thread run once each, in posting order, one at a time,
// on the active object's own thread; queuedItems() counts those not yet run.
TYPED_TEST_P(ActiveObjectContract, RunsEveryItemOnceInOrderOnItsOwnThread) {
  IActiveObject& ao = this->activeObject();
  constexpr int kItems = 40;
  std::vector<int> order;  // touched on the active object's thread until the last item ran
  std::atomic<int> inside{0};
  std::atomic<int> overlapping{0};
  std::atomic<int> offItsThread{0};
  auto record = [&](int i) {
    if (inside.fetch_add(1) != 0) ++overlapping;
    if (!ao.isCurrentThread()) ++offItsThread;
    order.push_back(i);
    inside.fetch_sub(1);
  };
  std::vector<proglibs::threading::future<int>> results;
  this->holdTheLoop();
  for (int i = 0; i < kItems; ++i) {
    if (i % 2 == 0) {
      EXPECT_TRUE(ao.postFunction([&record, i] { record(i); }));
    } else {
      results.push_back(ao.callOnActiveObject([&record, i] {
        record(i);
        return i;
      }));
    }
  }
  EXPECT_EQ(ao.queuedItems(), static_cast<std::size_t>(kItems)) << "while the loop is held";
  this->releaseTheLoop();
  this->waitForWhatWasPosted();

  std::vector<int> expected;
  for (int i = 0; i < kItems; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(overlapping.load(), 0) << "items ran at the same time";
  EXPECT_EQ(offItsThread.load(), 0) << "items ran where isCurrentThread() is false";
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].is_ready());
    EXPECT_EQ(results[i].get(), static_cast<int>(2 * i + 1));
  }
  EXPECT_TRUE(detail::eventually([&] { return ao.queuedItems() == 0; })) << "queuedItems() stays " << ao.queuedItems();
}

// An item posted from the active object's own thread, from within an item, is queued like any
// other: it runs after the item that posted it and after what was queued before it, never at once
// (as g_main_context_invoke would run it on the context's owner).
TYPED_TEST_P(ActiveObjectContract, PostingFromItsOwnThreadQueuesTheItem) {
  IActiveObject& ao = this->activeObject();
  std::vector<std::string> order;  // touched on the active object's thread until the last item ran
  detail::Gate running;
  detail::Gate othersQueued;
  detail::Gate lastRan;
  EXPECT_TRUE(ao.postFunction([&] {
    running.open();
    EXPECT_TRUE(othersQueued.wait());
    EXPECT_TRUE(ao.postFunction([&order] { order.emplace_back("function posted by the first"); }));
    ao.callOnActiveObject([&order, &lastRan] {
      order.emplace_back("action posted by the first");
      lastRan.open();
    });
    order.emplace_back("first, done");
  }));
  EXPECT_TRUE(running.wait()) << "a posted function never ran";
  EXPECT_TRUE(ao.postFunction([&order] { order.emplace_back("second, queued before"); }));
  othersQueued.open();  // whatever happened: the first item must not wait on a gate that is gone
  ASSERT_TRUE(lastRan.wait()) << "an action posted from the active object's own thread never ran";
  EXPECT_EQ(order, (std::vector<std::string>{"first, done", "second, queued before", "function posted by the first",
                                             "action posted by the first"}));
}

// isCurrentThread() is true on the active object's own thread and on no other: not on the test's
// thread, not on another thread, not on a second active object's thread.
TYPED_TEST_P(ActiveObjectContract, IsCurrentThreadExactlyOnItsOwnThread) {
  TypeParam otherLoop;
  std::shared_ptr<IActiveObject> other = otherLoop.activeObject();
  IActiveObject& ao = this->activeObject();
  EXPECT_FALSE(ao.isCurrentThread()) << "on the test's thread";
  {
    detail::Worker elsewhere([&] { EXPECT_FALSE(ao.isCurrentThread()) << "on a thread of the test's own"; },
                             "a thread asking isCurrentThread()");
  }
  std::atomic<int> answers{0};
  detail::Gate done;
  auto ask = [&answers, &done](IActiveObject* self, IActiveObject* stranger) {
    return [self, stranger, &answers, &done] {
      EXPECT_TRUE(self->isCurrentThread()) << "in an item it runs";
      EXPECT_FALSE(stranger->isCurrentThread()) << "in an item another active object runs";
      if (++answers == 2) done.open();
    };
  };
  EXPECT_TRUE(ao.postFunction(ask(&ao, other.get())));
  EXPECT_TRUE(other->postFunction(ask(other.get(), &ao)));
  EXPECT_TRUE(done.wait()) << "a posted function never ran";
  {
    detail::Worker shutdown([&] { other->shutdown(); }, "shutdown() of the second active object");
  }
}

// What an item holds, and an action itself, is destroyed after the item ran on the thread that ran
// it, never on the posting thread.
TYPED_TEST_P(ActiveObjectContract, DestroysWhatAnItemHoldsOnItsOwnThread) {
  IActiveObject& ao = this->activeObject();
  auto whereabouts = std::make_shared<detail::Whereabouts>();
  auto probe = [&] { return std::make_shared<detail::Probe>(whereabouts); };
  this->holdTheLoop();
  EXPECT_TRUE(ao.postFunction([held = probe()] { held->ran(); }));
  ao.callOnActiveObject([held = probe()] {
    held->ran();
    return true;
  });
  ao.postAction(std::make_shared<detail::ProbeAction>(whereabouts, [] {}));
  this->releaseTheLoop();
  // Posted in a full expression that lasts until the loop has run it and the item after it: had
  // postAction copied its parameter instead of moving it, that parameter, which g++ and clang++
  // destroy at the end of the full expression, would now be the action's last holder.
  (ao.postAction(std::make_shared<detail::ProbeAction>(whereabouts, [] {})), this->waitForWhatWasPosted());
  EXPECT_TRUE(detail::eventually([&] { return whereabouts->destroyedItems() == 4; })) << "an item was never destroyed";
  std::string first;
  EXPECT_EQ(whereabouts->misplaced(first), 0u) << first;
}

// Items the loop runs at once, perhaps before their post has returned, are destroyed on the thread
// that ran them as well: a poster never keeps a share of an item that could be its last. Four
// threads post thousands of actions and callables, each thread waiting for its item to be
// destroyed before it posts the next, so the loop is kept busy and takes an item about as soon as
// it is queued, while the posters, contending for the loop, are often slowed just after handing
// one over.
TYPED_TEST_P(ActiveObjectContract, DestroysQuickItemsOnTheThreadThatRanThem) {
  IActiveObject& ao = this->activeObject();
  constexpr int kThreads = 4;
  constexpr std::size_t kPerThread = 2500;
  std::vector<std::shared_ptr<detail::Whereabouts>> whereabouts;  // of each thread's items
  for (int t = 0; t < kThreads; ++t) whereabouts.push_back(std::make_shared<detail::Whereabouts>());
  {
    std::vector<std::unique_ptr<detail::Worker>> posters;
    for (const std::shared_ptr<detail::Whereabouts>& where : whereabouts) {
      posters.push_back(std::make_unique<detail::Worker>(
          [&ao, where] {
            for (std::size_t i = 0; i < kPerThread; ++i) {
              if (i % 2 == 0) {
                ao.postAction(std::make_shared<detail::ProbeAction>(where, [] {}));
              } else {
                ao.callOnActiveObject([held = std::make_shared<detail::Probe>(where)] { held->ran(); });
              }
              if (!detail::promptly([&] { return where->destroyedItems() > i; })) {
                ADD_FAILURE() << "item " << i << " of a posting thread was not destroyed within "
                              << detail::kShortBound.count() << " s";
                return;
              }
            }
          },
          "a thread posting quick items"));
    }
  }
  for (const std::shared_ptr<detail::Whereabouts>& where : whereabouts) {
    std::string first;
    EXPECT_EQ(where->misplaced(first), 0u) << first;
  }
}

// A post to an idle loop runs, whenever it comes: while the loop still looks for work, as it goes
// to sleep, or once it sleeps. Thousands of posts, each waited for with the short bound, come each
// at a moment of its own after the item before ran: first spread evenly over 128 µs, then aimed at
// the moments the spread ones show the loop falling asleep (from then on a post takes longer to
// run, as it has to wake the loop), where a loop that loses a wake-up loses it.
TYPED_TEST_P(ActiveObjectContract, NeverStrandsAPostToAnIdleLoop) {
  using Clock = std::chrono::steady_clock;
  IActiveObject& ao = this->activeObject();
  constexpr int kSteps = 16;  // of the spread, kStep each
  constexpr Clock::duration kStep = std::chrono::microseconds(8);
  constexpr int kRounds = 125;  // of spread posts, one at every step
  constexpr int kAimed = 3000;
  struct Runs {
    std::atomic<int> count{0};
    std::atomic<Clock::rep> lastAt{0};  // since the clock's epoch
  };
  auto runs = std::make_shared<Runs>();
  int posted = 0;
  // Posts a function `delay` after the item before ran and waits for it to run; false when it did
  // not within the short bound. `took` is how long it took.
  auto postAfter = [&](Clock::duration delay, Clock::duration& took) {
    detail::spinFor(delay);
    const Clock::time_point postedAt = Clock::now();
    if (!ao.postFunction([runs] {
          runs->lastAt.store(Clock::now().time_since_epoch().count());
          runs->count.fetch_add(1);
        })) {
      return false;
    }
    ++posted;
    if (!detail::promptly([&] { return runs->count.load() == posted; })) return false;
    took = Clock::time_point(Clock::duration(runs->lastAt.load())) - postedAt;
    return true;
  };
  auto failure = [&](Clock::duration delay) {
    return ::testing::Message() << "post " << posted << " to an idle loop, "
                                << std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count()
                                << " ns after the item before ran, did not run within " << detail::kShortBound.count()
                                << " s";
  };
  // Steps of a prime number of nanoseconds, wrapped round, visit a stretch of time evenly.
  auto within = [](int i, Clock::duration stretch) {
    const long long stretchNs = std::chrono::duration_cast<std::chrono::nanoseconds>(stretch).count();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds((i * 4099LL) % stretchNs));
  };

  // Makes `count` posts, the i-th `delayOf(i)` after the item before, and hands how long each took
  // to `record`; false after a post that did not run. A hundred posts come from each of a series
  // of fresh threads: the scheduler may put two threads that wake each other on one processor, and
  // a poster sharing the loop's processor could never post between the loop's last look for work
  // and its sleep.
  auto postFromFreshThreads = [&](int count, auto delayOf, auto record) {
    constexpr int kPerThread = 100;
    for (int first = 0; first < count; first += kPerThread) {
      bool ran = true;
      detail::Worker poster(
          [&] {
            for (int i = first; i < std::min(count, first + kPerThread); ++i) {
              const Clock::duration delay = delayOf(i);
              Clock::duration t{};
              if (!postAfter(delay, t)) {
                ADD_FAILURE() << failure(delay);
                ran = false;
                return;
              }
              record(i, t);
            }
          },
          "a thread posting to an idle loop");
      poster.finish();
      if (!ran) return false;
    }
    return true;
  };

  std::vector<std::vector<Clock::duration>> took(kSteps);
  ASSERT_TRUE(postFromFreshThreads(
      kRounds * kSteps, [&](int i) { return (i % kSteps) * kStep + within(i / kSteps, kStep); },
      [&](int i, Clock::duration t) { took[static_cast<std::size_t>(i % kSteps)].push_back(t); }));
  // Where the median time to run rises most from one step to the next, a post found the loop asleep;
  // it fell asleep at that step or the one or two before (a loop that wakes sometimes quickly and
  // sometimes slowly shows a small rise there and a large one later, so the earlier of the two
  // largest rises is taken). Two in three of the rest are aimed at those steps and the one after,
  // one in three at the first two steps, for a loop that sleeps at once and shows no rise.
  std::vector<Clock::duration> medians;
  for (std::vector<Clock::duration>& atStep : took) {
    std::nth_element(atStep.begin(), atStep.begin() + kRounds / 2, atStep.end());
    medians.push_back(atStep[kRounds / 2]);
  }
  std::vector<Clock::duration> rises(medians.size());
  std::adjacent_difference(medians.begin(), medians.end(), rises.begin());
  std::vector<int> steps(kSteps - 1);
  std::iota(steps.begin(), steps.end(), 1);
  std::partial_sort(steps.begin(), steps.begin() + 2, steps.end(), [&](int a, int b) {
    return rises[static_cast<std::size_t>(a)] > rises[static_cast<std::size_t>(b)];
  });
  const Clock::duration asleep = std::max(0, std::min(steps[0], steps[1]) - 2) * kStep;
  ASSERT_TRUE(postFromFreshThreads(
      kAimed,
      [&](int i) { return i % 3 == 2 ? within(i / 3, 2 * kStep) : asleep + within(i / 3 * 2 + i % 3, 4 * kStep); },
      [](int, Clock::duration) {}));
}

// An exception of any type that leaves an item ends neither the item's successors nor the loop; a
// callable's exception reaches its waiting caller, and a throwing action is destroyed on the thread
// that ran it.
TYPED_TEST_P(ActiveObjectContract, AnExceptionOfAnyTypeLeavesTheLoopRunning) {
  IActiveObject& ao = this->activeObject();
  auto whereabouts = std::make_shared<detail::Whereabouts>();
  this->holdTheLoop();
  EXPECT_TRUE(ao.postFunction([] { throw std::runtime_error("from a function"); }));
  EXPECT_TRUE(ao.postFunction([] { throw 42; }));
  ao.postAction(std::make_shared<detail::ProbeAction>(whereabouts, [] { throw detail::NotAnException{}; }));
  auto failed = ao.callOnActiveObject([]() -> int { throw std::logic_error("from a callable"); });
  auto after = ao.callOnActiveObject([] { return 7; });
  this->releaseTheLoop();
  this->waitForWhatWasPosted();
  ASSERT_TRUE(failed.is_ready());
  EXPECT_THROW(failed.get(), std::logic_error);
  ASSERT_TRUE(after.is_ready());
  EXPECT_EQ(after.get(), 7);
  EXPECT_EQ(whereabouts->destroyedItems(), 1u) << "the throwing action was not destroyed once its successors ran";
  std::string first;
  EXPECT_EQ(whereabouts->misplaced(first), 0u) << "the throwing action: " << first;
}

// Shut-down with work queued: it stops accepting work, still runs the queued functions (a
// wrapper's release is one), in order and on the active object's thread, and either runs a queued
// action or destroys it there unrun (its waiter then gets broken_promise). A function that one of
// them posts from the loop's thread meanwhile is refused, or run too. Nothing is left queued, and
// nothing is destroyed elsewhere, once shutdown() has returned.
TYPED_TEST_P(ActiveObjectContract, ShutdownStillRunsQueuedFunctions) {
  IActiveObject& ao = this->activeObject();
  auto whereabouts = std::make_shared<detail::Whereabouts>();
  auto probe = [&] { return std::make_shared<detail::Probe>(whereabouts); };
  std::vector<std::string> ran;      // touched on the active object's thread until shutdown() returned
  bool postedWhileDraining = false;  // likewise
  this->holdTheLoop();
  EXPECT_TRUE(ao.postFunction([&, held = probe()] {
    held->ran();
    ran.emplace_back("first function");
    postedWhileDraining = ao.postFunction([&ran, late = probe()] {
      late->ran();
      ran.emplace_back("posted while draining");
    });
  }));
  auto action = ao.callOnActiveObject([held = probe()] {
    held->ran();
    return 5;
  });
  EXPECT_TRUE(ao.postFunction([&ran, held = probe()] {
    held->ran();
    ran.emplace_back("second function");
  }));
  ao.postAction(std::make_shared<detail::ProbeAction>(whereabouts, [] {}));

  detail::Worker shutdown([&] { ao.shutdown(); }, "shutdown() with work queued");
  EXPECT_TRUE(detail::eventually([&] { return !ao.postFunction([] {}); }))
      << "shutdown() never stopped accepting functions";
  this->releaseTheLoop();
  shutdown.finish();

  std::vector<std::string> expected{"first function", "second function"};
  if (postedWhileDraining) expected.emplace_back("posted while draining");
  EXPECT_EQ(ran, expected) << "a function posted from the loop's thread during shut-down was "
                           << (postedWhileDraining ? "accepted" : "refused");
  EXPECT_EQ(whereabouts->destroyedItems(), 5u) << "what the queued items held was not all destroyed";
  std::string first;
  EXPECT_EQ(whereabouts->misplaced(first), 0u) << first;
  EXPECT_EQ(ao.queuedItems(), 0u);
  ASSERT_TRUE(action.is_ready()) << "a queued action was neither run nor destroyed";
  try {
    EXPECT_EQ(action.get(), 5);
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::future_errc::broken_promise));
  }
}

// Shut-down while threads post: every function that was accepted (postFunction returned true)
// has run on the active object's thread by the time shutdown() returns, and from some moment on
// every post is refused.
TYPED_TEST_P(ActiveObjectContract, ShutdownWhileThreadsPostRunsAllItAccepted) {
  IActiveObject& ao = this->activeObject();
  constexpr int kThreads = 4;
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  std::atomic<int> offItsThread{0};
  std::atomic<bool> stopPosting{false};
  auto item = [&] {
    if (!ao.isCurrentThread()) ++offItsThread;
    ++ran;
  };
  {
    std::vector<std::unique_ptr<detail::Worker>> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.push_back(std::make_unique<detail::Worker>(
          [&] {
            while (!stopPosting.load()) {
              if (!ao.postFunction(item)) return;
              ++accepted;
            }
          },
          "a thread posting until refused"));
    }
    EXPECT_TRUE(detail::eventually([&] { return ran.load() >= 100; })) << "posted functions do not run";
    {
      detail::Worker shutdown([&] { ao.shutdown(); }, "shutdown() while threads post");
    }
    const int acceptedByNow = accepted.load();
    EXPECT_GE(ran.load(), acceptedByNow) << "shutdown() returned before what it accepted had run";
    stopPosting = true;  // posters that were never refused (a contract breach) stop here
  }
  EXPECT_EQ(ran.load(), accepted.load()) << "an accepted function never ran";
  EXPECT_EQ(offItsThread.load(), 0) << "items ran where isCurrentThread() is false";
  EXPECT_FALSE(ao.postFunction(item)) << "still accepting after shutdown()";
}

// After shut-down: postFunction returns false and keeps no copy of the function, so what it holds
// goes on the caller's thread; postAction either throws a std::exception or settles the action
// (its waiter does not wait forever).
TYPED_TEST_P(ActiveObjectContract, RefusesWorkAfterShutdown) {
  IActiveObject& ao = this->activeObject();
  {
    detail::Worker shutdown([&] { ao.shutdown(); }, "shutdown()");
  }

  auto held = std::make_shared<int>(0);
  std::function<void()> function = [held] {};
  EXPECT_FALSE(ao.postFunction(function));
  EXPECT_EQ(held.use_count(), 2) << "a refused function was kept";

  try {
    auto refused = ao.callOnActiveObject([held] { return 1; });
    EXPECT_TRUE(detail::eventually([&] { return refused.is_ready(); })) << "an action accepted after shutdown() hangs";
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(detail::eventually([&] { return held.use_count() == 2; })) << "a refused action was kept";
}

// Many threads post at once: every item runs once, one at a time, on the active object's thread,
// and each thread's items keep their order.
TYPED_TEST_P(ActiveObjectContract, AcceptsPostsFromManyThreadsAtOnce) {
  IActiveObject& ao = this->activeObject();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::vector<int>> seen(kThreads);  // touched on the active object's thread only
  std::atomic<int> inside{0};
  std::atomic<int> overlapping{0};
  std::atomic<int> offItsThread{0};
  std::atomic<int> remaining{kThreads * kPerThread};
  detail::Gate allRan;
  detail::Gate go;
  auto record = [&](int thread, int seq) {
    if (inside.fetch_add(1) != 0) ++overlapping;
    if (!ao.isCurrentThread()) ++offItsThread;
    seen[static_cast<std::size_t>(thread)].push_back(seq);
    inside.fetch_sub(1);
    if (--remaining == 0) allRan.open();
  };
  {
    std::vector<std::unique_ptr<detail::Worker>> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.push_back(std::make_unique<detail::Worker>(
          [&, t] {
            EXPECT_TRUE(go.wait());
            for (int i = 0; i < kPerThread; ++i) {
              if (i % 2 == 0) {
                EXPECT_TRUE(ao.postFunction([&record, t, i] { record(t, i); }));
              } else {
                ao.callOnActiveObject([&record, t, i] { record(t, i); });
              }
            }
          },
          "a posting thread"));
    }
    go.open();
  }
  if (!allRan.wait()) {
    this->shutDown();  // what is still queued refers to this test's locals
    FAIL() << remaining.load() << " items never ran";
  }
  EXPECT_EQ(overlapping.load(), 0) << "items ran at the same time";
  EXPECT_EQ(offItsThread.load(), 0) << "items ran where isCurrentThread() is false";
  for (std::size_t t = 0; t < seen.size(); ++t) {
    std::vector<int> expected;
    for (int i = 0; i < kPerThread; ++i) expected.push_back(i);
    EXPECT_EQ(seen[t], expected) << "the items of thread " << t;
  }
}

REGISTER_TYPED_TEST_SUITE_P(ActiveObjectContract, RunsEveryItemOnceInOrderOnItsOwnThread,
                            PostingFromItsOwnThreadQueuesTheItem, IsCurrentThreadExactlyOnItsOwnThread,
                            DestroysWhatAnItemHoldsOnItsOwnThread, DestroysQuickItemsOnTheThreadThatRanThem,
                            NeverStrandsAPostToAnIdleLoop, AnExceptionOfAnyTypeLeavesTheLoopRunning,
                            ShutdownStillRunsQueuedFunctions, ShutdownWhileThreadsPostRunsAllItAccepted,
                            RefusesWorkAfterShutdown, AcceptsPostsFromManyThreadsAtOnce);

}  // namespace qel::iface::ao::contract
