// The snapshot of the synchronous waits in flight: what it lists of one wait, and that under load
// every listed wait was in flight while the snapshot was taken, none twice, none after its call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "dispatch/CallOnActiveObject.h"
#include "dispatch/WaitRegistry.h"
#include "tests/support/Bounded.h"
#include "tests/support/CallingFile.h"

namespace qel::testing {
namespace {

using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;
using iface::ao::waits::WaitInFlight;
using iface::ao::waits::waitsInFlight;
using iface::filemanageri::IFile;
using Clock = std::chrono::steady_clock;

// The waits of the snapshot, but for those of other tests' threads (none run at the same time).
std::vector<WaitInFlight> waitsOf(const std::set<std::string>& waitedFor) {
  std::vector<WaitInFlight> waits = waitsInFlight();
  waits.erase(std::remove_if(waits.begin(), waits.end(),
                             [&](const WaitInFlight& wait) { return waitedFor.count(wait.waitsForName) == 0; }),
              waits.end());
  return waits;
}

// A client waits for "front", whose item waits for "back", whose item is held: both waits are
// listed, oldest first, with the threads, the names of the active objects and the operation; once
// the item is let go, neither is.
TEST(WaitsInFlightTest, ListsAChainOfWaitsWithTheirActiveObjectsAndOperation) {
  auto front = ReferenceActiveObject::create("front");
  auto back = ReferenceActiveObject::create("back");
  Gate entered, release;
  auto onBack = wrapped(back, [&] {
    entered.open();
    EXPECT_TRUE(release.wait());
  });
  auto onFront = wrapped(front, [&] { onBack->checkNumberAndValue(1, 1); });

  std::thread::id clientThread;
  const auto before = Clock::now();
  BoundedThread client(
      [&] {
        clientThread = std::this_thread::get_id();
        onFront->checkNumberAndValue(1, 1);
      },
      "the client");
  ASSERT_TRUE(entered.wait());
  // The front's wait is registered before its call is posted, so once the back's item runs both
  // waits are in flight.
  const std::vector<WaitInFlight> waits = waitsOf({"front", "back"});
  release.open();
  ASSERT_TRUE(client.finishWithin());

  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].thread, clientThread);
  EXPECT_EQ(waits[0].runsItemsOf, nullptr);
  EXPECT_EQ(waits[0].runsItemsOfName, "");
  EXPECT_EQ(waits[0].waitsFor, front.get());
  EXPECT_EQ(waits[0].waitsForName, "front");
  EXPECT_EQ(waits[0].operation, "IFile::checkNumberAndValue");
  EXPECT_NE(waits[1].thread, clientThread);
  EXPECT_EQ(waits[1].runsItemsOf, front.get());
  EXPECT_EQ(waits[1].runsItemsOfName, "front");
  EXPECT_EQ(waits[1].waitsForName, "back");
  EXPECT_EQ(waits[1].operation, "IFile::checkNumberAndValue");
  EXPECT_LE(before, waits[0].since);
  EXPECT_LE(waits[0].since, waits[1].since);
  EXPECT_TRUE(waitsOf({"front", "back"}).empty()) << "a wait outlived its call";

  // A future's get() is listed under callOnActiveObject; an active object without a name by its
  // address.
  Gate held;
  auto unnamedRunner = ReferenceActiveObject::create("unnamed");
  iface::ao::waits::forgetName(unnamedRunner.get());
  auto future = unnamedRunner->callOnActiveObject([&] { return held.wait(); });
  AsyncGet<bool> getter(std::move(future));
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(unnamedRunner.get()));
  std::vector<WaitInFlight> futureWaits;
  ASSERT_TRUE(waitUntil([&] {
    futureWaits = waitsOf({address});
    return !futureWaits.empty();
  }));
  held.open();
  ASSERT_TRUE(getter.finishWithin());
  EXPECT_EQ(futureWaits[0].operation, "callOnActiveObject");
  unnamedRunner->shutdown();
  onFront.reset();
  onBack.reset();
  back->shutdown();
  front->shutdown();
}

// 64 client threads call through 8 active objects while snapshots are taken one after another:
// every listed wait belongs to a call that began before the snapshot ended and ended after it
// began, no thread is listed twice in one snapshot, and the snapshot names what the wait is for.
TEST(WaitsInFlightTest, EveryListedWaitWasInFlightWhileTheSnapshotWasTaken) {
  constexpr std::size_t kActiveObjects = 8;
  constexpr std::size_t kClients = 64;
  constexpr std::size_t kCallsEach = 200;
  std::vector<std::shared_ptr<ReferenceActiveObject>> activeObjects;
  std::vector<std::shared_ptr<IFile>> files;
  for (std::size_t i = 0; i < kActiveObjects; ++i) {
    activeObjects.push_back(ReferenceActiveObject::create("ao" + std::to_string(i)));
    files.push_back(wrapped(activeObjects.back(), [] { std::this_thread::yield(); }));
  }

  struct Call {
    Clock::time_point began, ended;
  };
  std::vector<std::vector<Call>> calls(kClients);
  std::vector<std::thread::id> ids(kClients);
  std::atomic<std::size_t> ready{0};
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<BoundedThread>> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    calls[c].reserve(kCallsEach);
    clients.push_back(std::make_unique<BoundedThread>(
        [&, c] {
          ids[c] = std::this_thread::get_id();
          ready.fetch_add(1);
          while (ready.load() < kClients + 1) std::this_thread::yield();
          for (std::size_t i = 0; i < kCallsEach; ++i) {
            Call call;
            call.began = Clock::now();
            files[(c + i) % kActiveObjects]->checkNumberAndValue(1, 1);
            call.ended = Clock::now();
            calls[c].push_back(call);
          }
        },
        "a client"));
  }
  while (ready.load() < kClients) std::this_thread::yield();

  struct Snapshot {
    Clock::time_point began, ended;
    std::vector<WaitInFlight> waits;
  };
  std::vector<Snapshot> snapshots;
  BoundedThread watcher(
      [&] {
        while (!done.load()) {
          Snapshot snapshot;
          snapshot.began = Clock::now();
          snapshot.waits = waitsInFlight();
          snapshot.ended = Clock::now();
          snapshots.push_back(std::move(snapshot));
        }
      },
      "the watcher");
  ready.fetch_add(1);
  for (auto& client : clients) ASSERT_TRUE(client->finishWithin());
  done = true;
  ASSERT_TRUE(watcher.finishWithin());

  std::map<std::thread::id, std::size_t> clientOf;
  for (std::size_t c = 0; c < kClients; ++c) clientOf[ids[c]] = c;
  std::size_t listed = 0, outOfFlight = 0, twice = 0, strangers = 0, misnamed = 0;
  for (const Snapshot& snapshot : snapshots) {
    std::set<std::thread::id> seen;
    for (const WaitInFlight& wait : snapshot.waits) {
      auto client = clientOf.find(wait.thread);
      if (client == clientOf.end()) {
        ++strangers;
        continue;
      }
      ++listed;
      if (!seen.insert(wait.thread).second) ++twice;
      const auto& own = calls[client->second];
      const bool inFlight = std::any_of(own.begin(), own.end(), [&](const Call& call) {
        return call.began <= wait.since && wait.since <= call.ended && call.began <= snapshot.ended &&
               call.ended >= snapshot.began;
      });
      if (!inFlight) ++outOfFlight;
      if (wait.operation != "IFile::checkNumberAndValue" || wait.waitsForName.rfind("ao", 0) != 0) ++misnamed;
    }
  }
  std::printf("%zu snapshots, %zu waits listed\n", snapshots.size(), listed);
  EXPECT_GT(listed, 0u);
  EXPECT_EQ(outOfFlight, 0u) << "a listed wait was not in flight while its snapshot was taken";
  EXPECT_EQ(twice, 0u) << "a thread was listed twice in one snapshot";
  EXPECT_EQ(strangers, 0u) << "a wait of a thread that makes no call was listed";
  EXPECT_EQ(misnamed, 0u);
  EXPECT_TRUE(waitsOf({"ao0", "ao1", "ao2", "ao3", "ao4", "ao5", "ao6", "ao7"}).empty());

  files.clear();
  for (auto& activeObject : activeObjects) activeObject->shutdown();
}

}  // namespace
}  // namespace qel::testing
