// Cases the random chains (RandomChainTest) found, and one next to them that they do not make (a
// loop handed between living threads, which the registry cannot tell from a thread between two
// turns of its own loop), each made small and deterministic.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "activeobjects/ReferenceActiveObject.h"
#include "dispatch/CallOnActiveObject.h"
#include "dispatch/WaitRegistry.h"
#include "tests/cycles/HostLoop.h"
#include "tests/support/Bounded.h"
#include "tests/support/CallingFile.h"
#include "tests/support/Refusal.h"

namespace qel::testing {
namespace {

using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;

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

// A host's loop that whichever thread calls runOne() serves, one item at a time: the host hands it
// from thread to thread, and a thread that served it lives on and does other work.
// Threads: any. Destruction: queued items are destroyed unrun.
class HandedLoop {
 public:
  void post(std::function<void()> item) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(item));
  }
  // Runs the oldest queued item on the calling thread; false when none was queued.
  bool runOne() {
    std::function<void()> item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return false;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    serving_.store(std::this_thread::get_id());
    item();
    serving_.store(std::thread::id());
    return true;
  }
  bool servedHere() const { return serving_.load() == std::this_thread::get_id(); }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::atomic<std::thread::id> serving_{};
};

// A host's active object over a HandedLoop that binds a waits::LoopThread on every item it runs,
// as the adapters do. Threads: as IActiveObject. Ownership: refers to the loop, which outlives it.
class HandedLoopActiveObject final : public IActiveObject {
 public:
  explicit HandedLoopActiveObject(HandedLoop& loop) : loop_(loop) { loopThread_.attach(this); }
  ~HandedLoopActiveObject() override { iface::ao::waits::forgetName(this); }
  HandedLoopActiveObject(const HandedLoopActiveObject&) = delete;
  HandedLoopActiveObject& operator=(const HandedLoopActiveObject&) = delete;

  void start() override {}
  void shutdown() override {}
  void postAction(std::shared_ptr<iface::ao::IAction> action) override {
    loop_.post([this, action = std::move(action)] {
      loopThread_.bind();
      action->execute();
    });
  }
  std::size_t queuedItems() const override { return 0; }
  bool postFunction(const std::function<void()>& function) noexcept override {
    try {
      loop_.post([this, function] {
        loopThread_.bind();
        function();
      });
      return true;
    } catch (...) {
      return false;
    }
  }
  bool isCurrentThread() const override { return loop_.servedHere(); }

 private:
  HandedLoop& loop_;
  iface::ao::waits::LoopThread loopThread_;
};

// Thread A serves H's loop for one item (which binds H's LoopThread to A) and leaves it; A, living
// on, calls R, whose item calls H. Whether that closes a cycle the registry cannot tell: A may be
// between two runOne() calls of its own (then H's items wait for A, which waits: a cycle, refused
// as the adapters document for a host's run_one() loop), or the loop may have gone to B for good,
// which H's isCurrentThread() on A cannot tell apart. So the call is refused until B binds H's
// LoopThread, by running an item of H (see waits::LoopThread), and answered from then on.
TEST(RandomFoundCycleTest, LoopHandedToAnotherThreadCountsOnTheOneItLeftUntilTheNewOneBinds) {
  HandedLoop loop;
  auto h = std::make_shared<HandedLoopActiveObject>(loop);
  auto r = ReferenceActiveObject::create("r");
  auto fileOnH = wrapped(h, [] {});
  std::string atR;
  auto fileOnR = wrapped(r, [&] { atR = outcomeOf([&] { fileOnH->checkNumberAndValue(1, 1); }); });
  ASSERT_TRUE(h->postFunction([] {}));
  Gate servedOnce;    // A has run H's item and left the loop
  Gate calledBefore;  // A's call before B bound H
  Gate bound;         // B has run an item of H
  std::atomic<bool> leave{false};
  std::string before;
  {
    BoundedThread a(
        [&] {
          EXPECT_TRUE(loop.runOne());
          servedOnce.open();
          fileOnR->checkNumberAndValue(1, 1);
          before = atR;
          calledBefore.open();
          if (bound.wait()) fileOnR->checkNumberAndValue(1, 1);
        },
        "thread A");
    BoundedThread b(
        [&] {
          if (!servedOnce.wait() || !calledBefore.wait()) return;
          EXPECT_TRUE(h->postFunction([] {}));
          EXPECT_TRUE(loop.runOne());
          bound.open();
          while (!leave.load()) {
            if (!loop.runOne()) std::this_thread::yield();
          }
        },
        "thread B");
    ASSERT_TRUE(a.finishWithin());
    leave.store(true);
  }
  EXPECT_EQ(before, "refused");
  EXPECT_EQ(atR, "answered");
  fileOnR.reset();
  fileOnH.reset();
  while (loop.runOne()) {
  }
  r->shutdown();
}

}  // namespace
}  // namespace qel::testing
