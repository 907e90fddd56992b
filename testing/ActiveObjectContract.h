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
// A test may make two of them at once. Every wait in the suite is bounded, so an active object
// that loses an item or deadlocks fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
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

// Notes, when destroyed, whether that happened on the active object's own thread.
class Probe {
 public:
  Probe(const IActiveObject& activeObject, std::atomic<int>& onItsThread, std::atomic<int>& elsewhere)
      : activeObject_(activeObject), onItsThread_(onItsThread), elsewhere_(elsewhere) {}
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() { ++(activeObject_.isCurrentThread() ? onItsThread_ : elsewhere_); }

 private:
  const IActiveObject& activeObject_;
  std::atomic<int>& onItsThread_;
  std::atomic<int>& elsewhere_;
};

// An action of its own, not made by callOnActiveObject: runs `body` and is itself a probe.
class ProbeAction final : public IAction {
 public:
  ProbeAction(const IActiveObject& activeObject, std::atomic<int>& onItsThread, std::atomic<int>& elsewhere,
              std::function<void()> body)
      : probe_(activeObject, onItsThread, elsewhere), body_(std::move(body)) {}
  void execute() override { body_(); }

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
    {
      detail::Worker shutdown([this] { activeObject_->shutdown(); }, "shutdown() at the end of the test");
    }
    activeObject_.reset();
    loop_.reset();
  }

  IActiveObject& activeObject() { return *activeObject_; }

  // Posts an item that blocks the active object's thread until `release` opens; returns once it
  // runs, so that whatever is posted next is queued behind it.
  void holdTheLoop(detail::Gate& release) {
    auto running = std::make_shared<detail::Gate>();
    ASSERT_TRUE(activeObject_->postFunction([running, &release] {
      running->open();
      EXPECT_TRUE(release.wait()) << "the test never released the loop";
    }));
    ASSERT_TRUE(running->wait()) << "a posted function never ran";
  }

  // Posts a function that opens `done`, and waits for it: everything posted before has run.
  void waitForWhatWasPosted() {
    auto done = std::make_shared<detail::Gate>();
    ASSERT_TRUE(activeObject_->postFunction([done] { done->open(); }));
    ASSERT_TRUE(done->wait()) << "a posted function never ran";
  }

 private:
  std::unique_ptr<Loop> loop_;
  std::shared_ptr<IActiveObject> activeObject_;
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
  detail::Gate release;
  this->holdTheLoop(release);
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
  release.open();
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

// What an item holds, and an action itself, is destroyed on the active object's thread after the
// item ran, never on the posting thread.
TYPED_TEST_P(ActiveObjectContract, DestroysWhatAnItemHoldsOnItsOwnThread) {
  IActiveObject& ao = this->activeObject();
  std::atomic<int> onItsThread{0};
  std::atomic<int> elsewhere{0};
  auto probe = [&] { return std::make_shared<detail::Probe>(ao, onItsThread, elsewhere); };
  detail::Gate release;
  this->holdTheLoop(release);
  EXPECT_TRUE(ao.postFunction([held = probe()] {}));
  ao.callOnActiveObject([held = probe()] { return true; });
  ao.postAction(std::make_shared<detail::ProbeAction>(ao, onItsThread, elsewhere, [] {}));
  release.open();
  EXPECT_TRUE(detail::eventually([&] { return onItsThread + elsewhere == 3; })) << "an item was never destroyed";
  EXPECT_EQ(onItsThread.load(), 3);
  EXPECT_EQ(elsewhere.load(), 0);
}

// An exception of any type that leaves an item ends neither the item's successors nor the loop; a
// callable's exception reaches its waiting caller.
TYPED_TEST_P(ActiveObjectContract, AnExceptionOfAnyTypeLeavesTheLoopRunning) {
  IActiveObject& ao = this->activeObject();
  std::atomic<int> onItsThread{0};
  std::atomic<int> elsewhere{0};
  EXPECT_TRUE(ao.postFunction([] { throw std::runtime_error("from a function"); }));
  EXPECT_TRUE(ao.postFunction([] { throw 42; }));
  ao.postAction(
      std::make_shared<detail::ProbeAction>(ao, onItsThread, elsewhere, [] { throw detail::NotAnException{}; }));
  auto failed = ao.callOnActiveObject([]() -> int { throw std::logic_error("from a callable"); });
  auto after = ao.callOnActiveObject([] { return 7; });
  this->waitForWhatWasPosted();
  ASSERT_TRUE(failed.is_ready());
  EXPECT_THROW(failed.get(), std::logic_error);
  ASSERT_TRUE(after.is_ready());
  EXPECT_EQ(after.get(), 7);
  EXPECT_EQ(onItsThread.load(), 1) << "the throwing action was not destroyed on the active object's thread";
}

// Shut-down with work queued: it stops accepting work, still runs the queued functions (a
// wrapper's release is one), in order and on the active object's thread, and either runs a queued
// action or destroys it there unrun (its waiter then gets broken_promise). Nothing is left
// queued, and nothing is destroyed elsewhere, once shutdown() has returned.
TYPED_TEST_P(ActiveObjectContract, ShutdownStillRunsQueuedFunctions) {
  IActiveObject& ao = this->activeObject();
  std::atomic<int> onItsThread{0};
  std::atomic<int> elsewhere{0};
  auto probe = [&] { return std::make_shared<detail::Probe>(ao, onItsThread, elsewhere); };
  std::vector<std::string> ran;  // touched on the active object's thread until shutdown() returned
  detail::Gate release;
  this->holdTheLoop(release);
  EXPECT_TRUE(ao.postFunction([&ran, held = probe()] { ran.emplace_back("first function"); }));
  auto action = ao.callOnActiveObject([held = probe()] { return 5; });
  EXPECT_TRUE(ao.postFunction([&ran, held = probe()] { ran.emplace_back("second function"); }));
  ao.postAction(std::make_shared<detail::ProbeAction>(ao, onItsThread, elsewhere, [] {}));

  detail::Worker shutdown([&] { ao.shutdown(); }, "shutdown() with work queued");
  EXPECT_TRUE(detail::eventually([&] { return !ao.postFunction([] {}); }))
      << "shutdown() never stopped accepting functions";
  release.open();
  shutdown.finish();

  EXPECT_EQ(ran, (std::vector<std::string>{"first function", "second function"}));
  EXPECT_EQ(onItsThread.load(), 4) << "what the queued items held was not destroyed on the active object's thread";
  EXPECT_EQ(elsewhere.load(), 0);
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
  ASSERT_TRUE(allRan.wait()) << remaining.load() << " items never ran";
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
                            DestroysWhatAnItemHoldsOnItsOwnThread, AnExceptionOfAnyTypeLeavesTheLoopRunning,
                            ShutdownStillRunsQueuedFunctions, ShutdownWhileThreadsPostRunsAllItAccepted,
                            RefusesWorkAfterShutdown, AcceptsPostsFromManyThreadsAtOnce);

}  // namespace qel::iface::ao::contract
