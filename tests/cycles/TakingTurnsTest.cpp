// Synchronous calls that go both ways at different times are never refused: A calls B, B answers,
// and B's next item calls A while A's thread is still waking up from its wait. Real cycles through
// active objects that share one thread are refused at the call that closes them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "dispatch/CallOnActiveObject.h"
#include "dispatch/WaitRegistry.h"
#include "tests/support/Bounded.h"
#include "tests/support/Refusal.h"
#include "tests/support/SharedThreadActiveObject.h"

namespace qel::testing {
namespace {

using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;
using iface::filemanageri::IFile;
using iface::filemanageri::IFileRecoveryListener;

// What the ring counts, from any thread.
struct Tally {
  std::atomic<std::size_t> rounds{0};
  std::atomic<std::size_t> refusals{0};
  std::atomic<std::size_t> otherErrors{0};
  Gate finished;
};

// One station of a ring of active objects, served through a broker on its own active object.
// Asked (synchronously, from the previous station's item) for round r, it has round r + 1 queued
// on its own active object before it answers: a courier thread notifies the station's listener
// wrapper, and the station waits until that notification is queued. So the station's next item,
// which calls the following station synchronously, starts right after it answered, while the
// caller's thread may still be waking up from its wait.
class Station final : public IFile, public IFileRecoveryListener {
 public:
  Station(std::shared_ptr<IActiveObject> own, std::shared_ptr<IActiveObject> courier, Tally& tally, std::size_t total)
      : own_(std::move(own)), courier_(std::move(courier)), tally_(tally), total_(total) {}

  bool checkNumberAndValue(std::int32_t round, std::int64_t) override {
    const auto next = static_cast<std::size_t>(round) + 1;
    if (next >= total_) {
      tally_.finished.open();
      return true;
    }
    const std::size_t queued = own_->queuedItems();
    courier_->postFunction([self = selfListener, next] { self->notifyObject(std::make_shared<std::size_t>(next)); });
    // Spun for, not slept: the courier's post takes microseconds, and a round is that long.
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (own_->queuedItems() == queued) {
      if (std::chrono::steady_clock::now() > deadline) {
        tally_.otherErrors.fetch_add(1);
        break;
      }
      std::this_thread::yield();
    }
    return true;
  }
  void applyNumberToFile(std::int32_t) override {}

  void notifyObject(std::shared_ptr<void> round) override { callNext(*static_cast<std::size_t*>(round.get())); }

  void callNext(std::size_t round) {
    tally_.rounds.fetch_add(1);
    try {
      following->checkNumberAndValue(static_cast<std::int32_t>(round), 0);
    } catch (const std::system_error& e) {
      (isRefusedCycle(e) ? tally_.refusals : tally_.otherErrors).fetch_add(1);
      tally_.finished.open();
    } catch (...) {
      tally_.otherErrors.fetch_add(1);
      tally_.finished.open();
    }
  }

  // Set before the first round: the next station's file wrapper and this station's own listener
  // wrapper.
  std::shared_ptr<IFile> following;
  std::shared_ptr<IFileRecoveryListener> selfListener;

 private:
  std::shared_ptr<IActiveObject> own_;
  std::shared_ptr<IActiveObject> courier_;
  Tally& tally_;
  const std::size_t total_;
};

// The stub-side wrappers of `station` on `activeObject`, as the stubs the broker made hold them.
std::pair<std::shared_ptr<IFile>, std::shared_ptr<IFileRecoveryListener>> wrapped(
    const std::shared_ptr<IActiveObject>& activeObject, const std::shared_ptr<Station>& station) {
  auto brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(activeObject, activeObject);
  auto& broker = *brokers->broker;
  auto fileStub = broker.makeFileStub(nullptr, 1, nullptr, brokers, station);
  auto listenerStub = broker.makeFileRecoveryListenerStub(nullptr, 2, nullptr, brokers, station);
  return {broker.InterfaceBroker::getFileInstance(fileStub),
          broker.InterfaceBroker::getFileRecoveryListenerInstance(listenerStub)};
}

// The stub-side wrapper of `object` on `activeObject`.
std::shared_ptr<IFile> wrapped(const std::shared_ptr<IActiveObject>& activeObject, std::shared_ptr<IFile> object) {
  auto brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(activeObject, activeObject);
  auto stub = brokers->broker->makeFileStub(nullptr, 1, nullptr, brokers, std::move(object));
  return brokers->broker->InterfaceBroker::getFileInstance(stub);
}

struct Ring {
  std::size_t activeObjects;
  std::size_t rounds;
};

void PrintTo(const Ring& ring, std::ostream* out) {
  *out << ring.activeObjects << " active objects, " << ring.rounds << " rounds";
}

class TakingTurnsTest : public ::testing::TestWithParam<Ring> {};

// A ring of 2 (ping-pong), 3 or 8 active objects passes one synchronous call around, thousands of
// times: not one is refused.
TEST_P(TakingTurnsTest, CallsBothWaysAtDifferentTimesAreNeverRefused) {
  const Ring ring = GetParam();
  Tally tally;
  auto courier = ReferenceActiveObject::create("courier");
  std::vector<std::shared_ptr<ReferenceActiveObject>> activeObjects;
  std::vector<std::shared_ptr<Station>> stations;
  std::vector<std::shared_ptr<IFile>> files;
  for (std::size_t i = 0; i < ring.activeObjects; ++i) {
    activeObjects.push_back(ReferenceActiveObject::create("station " + std::to_string(i)));
    stations.push_back(std::make_shared<Station>(activeObjects.back(), courier, tally, ring.rounds));
    auto [file, listener] = wrapped(activeObjects.back(), stations.back());
    files.push_back(file);
    stations.back()->selfListener = listener;
  }
  for (std::size_t i = 0; i < ring.activeObjects; ++i) stations[i]->following = files[(i + 1) % ring.activeObjects];

  stations[0]->selfListener->notifyObject(std::make_shared<std::size_t>(0));
  ASSERT_TRUE(tally.finished.wait()) << "the ring stopped after " << tally.rounds.load() << " rounds";
  EXPECT_EQ(tally.refusals.load(), 0u) << "acyclic calls refused, of " << tally.rounds.load();
  EXPECT_EQ(tally.otherErrors.load(), 0u);
  EXPECT_EQ(tally.rounds.load(), ring.rounds);

  courier->shutdown();
  for (auto& station : stations) {
    station->following.reset();
    station->selfListener.reset();
  }
  files.clear();
  for (auto& activeObject : activeObjects) activeObject->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Rings, TakingTurnsTest, ::testing::Values(Ring{2, 20000}, Ring{3, 20000}, Ring{8, 20000}),
                         [](const ::testing::TestParamInfo<Ring>& info) {
                           return std::to_string(info.param.activeObjects) + "ActiveObjects";
                         });

// A future of callOnActiveObject knows its active object: a get() that would close a cycle is
// refused like a wrapper's call, the call itself still runs, and the future stays usable.
TEST(FutureCycleTest, GetThatWouldCloseACycleIsRefused) {
  auto a = ReferenceActiveObject::create("a");
  auto b = ReferenceActiveObject::create("b");

  // On a's own thread: a get() of a call posted to a waits for itself.
  auto own = a->callOnActiveObject([a] {
    auto inner = a->callOnActiveObject([] { return 7; });
    try {
      inner.get();
      return std::string("waited for itself");
    } catch (const std::system_error& e) {
      return std::string(isRefusedCycle(e) ? "refused" : e.what());
    }
  });
  AsyncGet<std::string> ownResult(std::move(own));
  ASSERT_TRUE(ownResult.finishWithin());
  EXPECT_EQ(ownResult.result(), "refused");

  // a waits for b, whose item waits for a: refused on b's thread (or, when b's wait is registered
  // before a's, on a's: a cycle formed from both ends may be refused on either), and the call
  // behind the refused get() still runs.
  std::atomic<bool> ranOnA{false};
  auto chain = a->callOnActiveObject([a, b, &ranOnA] {
    return b
        ->callOnActiveObject([a, &ranOnA] {
          auto back = a->callOnActiveObject([&ranOnA] { ranOnA = true; });
          try {
            back.get();
            return std::string("waited");
          } catch (const std::system_error& e) {
            return std::string(isRefusedCycle(e) ? "refused" : e.what());
          }
        })
        .get();
  });
  AsyncGet<std::string> chainResult(std::move(chain));
  ASSERT_TRUE(chainResult.finishWithin());
  bool refusedOnA = false;
  try {
    if (chainResult.error()) std::rethrow_exception(chainResult.error());
  } catch (const std::system_error& e) {
    refusedOnA = isRefusedCycle(e);
  }
  EXPECT_TRUE(refusedOnA || chainResult.result() == "refused")
      << (chainResult.result() ? *chainResult.result() : std::string("an exception other than the refusal"));
  ASSERT_TRUE(waitUntil([&] { return ranOnA.load(); })) << "the call behind the refused get() did not run";

  // A client thread waits for nobody's items: its get() is never refused.
  EXPECT_EQ(a->callOnActiveObject([] { return 3; }).get(), 3);
  b->shutdown();
  a->shutdown();
}

// Two active objects served by one thread (as two adapters over one loop are): the thread is bound
// to both, so X's item waiting for B while B's item waits for Y is the cycle X's thread -> B ->
// X's thread, refused at B's call, with nothing posted to Y. Here the host's own kind of active
// object tells the registry its thread, as the adapters do.
class BoundSharedThreadActiveObject final : public SharedThreadActiveObject {
 public:
  explicit BoundSharedThreadActiveObject(std::shared_ptr<ReferenceActiveObject> thread)
      : SharedThreadActiveObject(thread), thread_(std::move(thread)), loopThread_(this) {}

  // Binds this active object to the shared thread, as an adapter does when its loop runs an item.
  bool bindOnItsThread() {
    Gate bound;
    if (!thread_->postFunction([&] {
          loopThread_.bind();
          bound.open();
        })) {
      return false;
    }
    return bound.wait();
  }

 private:
  std::shared_ptr<ReferenceActiveObject> thread_;
  iface::ao::waits::LoopThread loopThread_;
};

// A file that answers true.
class PlainFile final : public IFile {
 public:
  bool checkNumberAndValue(std::int32_t, std::int64_t) override { return true; }
  void applyNumberToFile(std::int32_t) override {}
};

TEST(SharedThreadCycleTest, CycleThroughActiveObjectsThatShareAThreadIsRefused) {
  auto loop = ReferenceActiveObject::create("shared loop");
  auto x = std::make_shared<BoundSharedThreadActiveObject>(loop);
  auto y = std::make_shared<BoundSharedThreadActiveObject>(loop);
  ASSERT_TRUE(x->bindOnItsThread());
  ASSERT_TRUE(y->bindOnItsThread());
  auto b = ReferenceActiveObject::create("b");
  auto fileOnY = wrapped(y, std::make_shared<PlainFile>());

  auto outcome = x->callOnActiveObject([&] {
    return b
        ->callOnActiveObject([&] {
          const std::size_t before = y->posted.load();
          try {
            fileOnY->checkNumberAndValue(1, 1);
            return std::string("y answered while its thread waited for b");
          } catch (const std::system_error& e) {
            if (!isRefusedCycle(e)) return std::string(e.what());
          }
          return std::string(y->posted.load() == before ? "refused" : "refused, but posted");
        })
        .get();
  });
  AsyncGet<std::string> result(std::move(outcome));
  ASSERT_TRUE(result.finishWithin()) << "the cycle through the shared thread was not refused";
  // Refused at B's call, with nothing posted to Y; or, when X's wait for B was made at the same
  // moment, at X's instead (a cycle formed from both ends may be refused on either).
  bool refusedAtX = false;
  try {
    if (result.error()) std::rethrow_exception(result.error());
  } catch (const std::system_error& e) {
    refusedAtX = isRefusedCycle(e);
  }
  if (!refusedAtX) {
    EXPECT_EQ(result.result(), "refused");
  }

  // All go on serving, in both directions.
  EXPECT_EQ(y->callOnActiveObject([&] { return b->callOnActiveObject([] { return 2; }).get(); }).get(), 2);
  EXPECT_EQ(b->callOnActiveObject([&] { return x->callOnActiveObject([] { return 3; }).get(); }).get(), 3);
  EXPECT_TRUE(b->callOnActiveObject([&] { return fileOnY->checkNumberAndValue(1, 1); }).get());
  fileOnY.reset();
  b->shutdown();
  loop->shutdown();
}

}  // namespace
}  // namespace qel::testing
