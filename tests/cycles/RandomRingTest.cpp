// Random rings and open chains of host jobs against the wait registry's cycle search. Each round
// makes a few loops (a host's own, telling the registry their thread or not, some with two or three
// active objects over them, or reference active objects), warms some of them with an item of the
// library's (so the registry keeps a trace of the thread), and lays one ring or chain, or two at
// once on disjoint threads: the job on each thread (a host's job, or a library item) calls a
// wrapper on the next thread's active object, or on another one sharing that thread, or through an
// intermediate reference active object. The last hop goes back to the first thread (a cycle), to
// a thread in the middle (a cycle with a tail), or to an idle thread outside (acyclic). Beside
// them, bystanders may wait for a busy loop or for a chain's thread (acyclic waits in flight that
// the search walks too).
// The hops start in a random order, one after the other (each once its wait is listed or it has
// ended) or all at once. A cycle has at least one hop refused and every other one answered, the
// tail's hops answered; an acyclic chain has every hop answered; nothing hangs: a hop that does not
// end within the bound prints the seed, the round and the waits in flight, and aborts.
// Runs QEL_RANDOM_ROUNDS rounds (default 40) for each of the seeds 1 to QEL_RANDOM_SEEDS
// (default 3), or for QEL_RANDOM_SEED alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "dispatch/WaitRegistry.h"
#include "tests/cycles/HostLoop.h"
#include "tests/support/Bounded.h"
#include "tests/support/CallingFile.h"
#include "tests/support/Environment.h"
#include "tests/support/Refusal.h"

#if defined(QEL_RANDOM_WITH_ASIO)
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "adapters/asio/AsioActiveObject.h"
#endif

namespace qel::testing {
namespace {

using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;
using File = std::shared_ptr<iface::filemanageri::IFile>;

// One thread and the active objects over it: a host's loop with one to three active objects of
// the host's, a reference active object, or (with asio) one to three asio adapters over one strand
// on a pool of two threads, which asks the registry to forget the pool thread after each round.
struct Station {
#if defined(QEL_RANDOM_WITH_ASIO)
  std::unique_ptr<asio::thread_pool> pool;  // outlives the adapters over it
#endif
  std::unique_ptr<HostLoop> loop;  // null for a reference active object or a strand
  std::vector<std::shared_ptr<IActiveObject>> aos;
  std::string kind;
};

// How a chain ends: back at its first thread, at a thread in its middle, or outside it.
enum class Closing { cycle, tail, open };

struct Hop {
  int chain = 0;                             // which of the round's chains
  std::size_t from = 0;                      // the station whose job makes the call
  std::size_t to = 0;                        // the station called
  std::size_t ao = 0;                        // which of `to`'s active objects
  bool viaReference = false;                 // through an intermediate reference active object
  bool libraryItem = false;                  // the job is a library item (callOnActiveObject), not a host's job
  bool otherIsCaller = false;                // the wrapper's other active object is the caller's own
  bool inCycle = false;                      // may be refused
  std::shared_ptr<IActiveObject> reference;  // the intermediate, if any
  File file;
  std::string outcome = "not called";
  std::unique_ptr<Gate> go = std::make_unique<Gate>();
  std::unique_ptr<Gate> done = std::make_unique<Gate>();
};

// What a seed's rounds laid, for its closing line.
struct Counts {
  int cycles = 0;
  int refusedHops = 0;
  int open = 0;
  int bystanders = 0;
};

class Round {
 public:
  Round(std::uint64_t seed, int round) : seed_(seed), round_(round), random_(seed * 100003u + unsigned(round)) {}

  void run(Counts& counts) {
    const int chains = chance(25) ? 2 : 1;
    for (int c = 0; c < chains; ++c) layChain();
    if (chance(25)) layBystanders(1 + pick(chance(30) ? 70 : 6));
    warm();
    wire();
    start();
    for (auto& hop : hops_) {
      if (!hop.done->wait()) hung("a hop");
    }
    if (blocker_ != nullptr) blockerRelease_.open();
    for (auto& bystander : bystanders_) {
      if (!bystander.done->wait()) hung("a bystander");
    }
    check();
    count(counts);
    tearDown();
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int percent) { return pick(100) < percent; }

  std::size_t addStation() {
    Station station;
    const int kind = pick(100);
#if defined(QEL_RANDOM_WITH_ASIO)
    if (kind >= 85) {
      station.pool = std::make_unique<asio::thread_pool>(2);
      const auto strand = asio::make_strand(station.pool->get_executor());
      const int count = chance(50) ? 2 + pick(2) : 1;
      for (int i = 0; i < count; ++i) station.aos.push_back(iface::ao::adapters::makeAsioActiveObject(strand));
      station.kind = "strand x" + std::to_string(count);
      stations_.push_back(std::move(station));
      return stations_.size() - 1;
    }
#endif
    if (kind < 30) {
      auto reference = ReferenceActiveObject::create("station " + std::to_string(stations_.size()));
      station.aos.push_back(reference);
      station.kind = "reference";
    } else {
      const bool tells = kind < 55;
      station.loop = std::make_unique<HostLoop>();
      station.loop->start();
      const int count = chance(35) ? 2 + pick(2) : 1;
      for (int i = 0; i < count; ++i)
        station.aos.push_back(std::make_shared<HostLoopActiveObject>(*station.loop, tells));
      station.kind = std::string(tells ? "bound" : "unbound") + " loop x" + std::to_string(count);
    }
    stations_.push_back(std::move(station));
    return stations_.size() - 1;
  }

  void layChain() {
    const int length = 2 + pick(5);
    std::vector<std::size_t> chain;
    for (int i = 0; i < length; ++i) chain.push_back(addStation());
    const int closingKind = pick(100);
    Closing closing = closingKind < 50 ? Closing::cycle : closingKind < 65 ? Closing::tail : Closing::open;
    std::size_t cycleFrom = 0;
    std::size_t closeTo = chain.front();
    if (closing == Closing::tail) {
      // Back to a thread after the first; to the last one only through an intermediate.
      cycleFrom = 1 + std::size_t(pick(length - 1));
      closeTo = chain[cycleFrom];
    } else if (closing == Closing::open) {
      closeTo = addStation();
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
      Hop hop;
      hop.chain = chains_;
      hop.from = chain[i];
      hop.to = i + 1 < chain.size() ? chain[i + 1] : closeTo;
      hop.ao = std::size_t(pick(int(stations_[hop.to].aos.size())));
      hop.viaReference = chance(25) || hop.to == hop.from;
      hop.libraryItem = chance(30);
      hop.otherIsCaller = chance(20);
      hop.inCycle = closing != Closing::open && i >= cycleFrom;
      hops_.push_back(std::move(hop));
    }
    describe_ += std::string(closing == Closing::cycle  ? "cycle"
                             : closing == Closing::tail ? "cycle with a tail"
                                                        : "open") +
                 " chain:";
    for (std::size_t i = hops_.size() - chain.size(); i < hops_.size(); ++i) {
      const Hop& hop = hops_[i];
      describe_ += " [" + std::to_string(hop.from) + " " + stations_[hop.from].kind +
                   (hop.libraryItem ? ", item" : ", job") + (hop.otherIsCaller ? ", other: caller" : "") + "] -> " +
                   (hop.viaReference ? "reference -> " : "") + std::to_string(hop.to) + "." + std::to_string(hop.ao) +
                   ";";
    }
    describe_ += "\n  ";
    ++chains_;
  }

  // Threads waiting, each in a job of its own, for a loop whose job is busy until the chains end,
  // or for an active object on a thread of the first chain, behind that thread's job.
  void layBystanders(int count) {
    if (chance(50)) {
      blocker_ = std::make_unique<HostLoop>();
      blocker_->start();
      crowdTarget_ = std::make_shared<HostLoopActiveObject>(*blocker_, false);
      describe_ += "a busy loop's ";
    } else {
      const Station& station =
          stations_[hops_[std::size_t(pick(int(std::count_if(hops_.begin(), hops_.end(),
                                                             [](const Hop& hop) { return hop.chain == 0; }))))]
                        .from];
      crowdTarget_ = station.aos[std::size_t(pick(int(station.aos.size())))];
      describe_ += "a chain thread's ";
    }
    for (int i = 0; i < count; ++i) {
      Hop bystander;
      bystander.from = addStation();
      bystanders_.push_back(std::move(bystander));
    }
    describe_ += std::to_string(count) + " bystanders\n  ";
  }

  // Runs an item of the library's on some active objects, so that the registry keeps a trace of
  // the thread that ran it.
  void warm() {
    std::vector<std::shared_ptr<IActiveObject>> all;
    for (auto& station : stations_) all.insert(all.end(), station.aos.begin(), station.aos.end());
    for (auto& hop : hops_) {
      if (hop.viaReference) {
        hop.reference = ReferenceActiveObject::create("intermediate");
        all.push_back(hop.reference);
      }
    }
    int warmed = 0;
    for (auto& ao : all) {
      if (!chance(40)) continue;
      ++warmed;
      auto ran = ao->callOnActiveObject([] {});
      drain(*ao);
    }
    describe_ += std::to_string(warmed) + " of " + std::to_string(all.size()) + " active objects warm";
  }

  void drain(IActiveObject& ao) {
    Gate drained;
    ASSERT_TRUE(ao.postFunction([&] { drained.open(); }));
    if (!drained.wait()) hung("draining an active object");
  }

  void wire() {
    for (auto& hop : hops_) {
      Station& from = stations_[hop.from];
      const std::shared_ptr<IActiveObject>& target = stations_[hop.to].aos[hop.ao];
      const std::shared_ptr<IActiveObject> other = hop.otherIsCaller ? from.aos.front() : nullptr;
      if (hop.viaReference) {
        File next = wrapped(
            target, [] {}, hop.reference);
        hop.file = wrapped(
            hop.reference, [next] { next->checkNumberAndValue(1, 1); }, other);
      } else {
        hop.file = wrapped(
            target, [] {}, other);
      }
    }
    for (auto& bystander : bystanders_) bystander.file = wrapped(crowdTarget_, [] {});
  }

  // The final wait of a hop: for its target, from the intermediate's thread or the job's.
  bool listed(const Hop& hop) const {
    const IActiveObject* target = stations_[hop.to].aos[hop.ao].get();
    for (const auto& wait : iface::ao::waits::waitsInFlight()) {
      if (wait.waitsFor == target) return true;
    }
    return false;
  }

  void start() {
    // Every job is queued before any hop calls, so each is ahead of the calls to its thread.
    if (blocker_ != nullptr) {
      blocker_->post([this] {
        if (!blockerRelease_.wait()) hung("the bystanders' loop");
      });
    }
    const auto job = [](Hop& hop) {
      return [&hop] {
        if (!hop.go->wait()) {
          hop.outcome = "never told to go";
        } else {
          hop.outcome = outcomeOf([&] { hop.file->checkNumberAndValue(1, 1); });
        }
        hop.done->open();
      };
    };
    for (auto& hop : hops_) {
      IActiveObject& ao = *stations_[hop.from].aos.front();
      if (hop.libraryItem) {
        futures_.push_back(ao.callOnActiveObject(job(hop)));
      } else {
        ASSERT_TRUE(ao.postFunction(job(hop)));
      }
    }
    for (auto& bystander : bystanders_) {
      ASSERT_TRUE(stations_[bystander.from].aos.front()->postFunction(job(bystander)));
      bystander.go->open();
    }
    // The bystanders wait before any hop calls.
    const IActiveObject* blocked = crowdTarget_.get();
    if (!bystanders_.empty() && !waitUntil([&] {
          std::size_t waiting = 0;
          for (const auto& wait : iface::ao::waits::waitsInFlight()) waiting += wait.waitsFor == blocked ? 1u : 0u;
          return waiting == bystanders_.size();
        })) {
      hung("the bystanders' waits");
    }
    std::vector<std::size_t> order(hops_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random_);
    const bool together = chance(30);
    describe_ += together ? ", all hops at once, order" : ", one after the other:";
    for (std::size_t i : order) describe_ += " " + std::to_string(i);
    for (std::size_t i : order) {
      Hop& hop = hops_[i];
      hop.go->open();
      if (!together && !waitUntil([&] { return hop.done->isOpen() || listed(hop); })) hung("a hop's wait");
    }
  }

  [[noreturn]] void hung(const char* what) const {
    std::fprintf(stderr, "seed %llu round %d: %s hung\n  %s\n  rerun with QEL_RANDOM_SEED=%llu\n",
                 static_cast<unsigned long long>(seed_), round_, what, describe_.c_str(),
                 static_cast<unsigned long long>(seed_));
    for (std::size_t i = 0; i < hops_.size(); ++i) std::fprintf(stderr, "  hop %zu: %s\n", i, hops_[i].outcome.c_str());
    for (const auto& wait : iface::ao::waits::waitsInFlight()) {
      std::fprintf(stderr, "  wait: a thread running %s waits for %s in %s\n",
                   wait.runsItemsOf != nullptr ? wait.runsItemsOfName.c_str() : "nothing known",
                   wait.waitsForName.c_str(), wait.operation.c_str());
    }
    std::fflush(stderr);
    std::abort();
  }

  void check() const {
    const std::string where = "seed " + std::to_string(seed_) + " round " + std::to_string(round_) + "\n  " +
                              describe_ + "\n  rerun with QEL_RANDOM_SEED=" + std::to_string(seed_);
    // Per chain: the hops of a cycle are refused or answered, at least one refused; the others
    // answered.
    std::size_t first = 0;
    for (std::size_t i = 0; i <= hops_.size(); ++i) {
      const bool chainEnds = i == hops_.size() || hops_[i].chain != hops_[first].chain;
      if (!chainEnds) continue;
      bool anyInCycle = false;
      bool anyRefused = false;
      for (std::size_t h = first; h < i; ++h) {
        const Hop& hop = hops_[h];
        anyInCycle = anyInCycle || hop.inCycle;
        anyRefused = anyRefused || hop.outcome == "refused";
        const bool fine = hop.outcome == "answered" || (hop.inCycle && hop.outcome == "refused");
        EXPECT_TRUE(fine) << "hop " << h << ": " << hop.outcome << (hop.inCycle ? " (in a cycle)" : " (acyclic)")
                          << "\n  " << where;
      }
      EXPECT_TRUE(anyRefused || !anyInCycle)
          << "a cycle of hops " << first << " to " << i - 1 << " was not refused\n  " << where;
      first = i;
    }
    for (const auto& bystander : bystanders_) EXPECT_EQ(bystander.outcome, "answered") << "a bystander\n  " << where;
  }

  void count(Counts& counts) const {
    for (int c = 0; c < chains_; ++c) {
      const bool cycle =
          std::any_of(hops_.begin(), hops_.end(), [&](const Hop& hop) { return hop.chain == c && hop.inCycle; });
      ++(cycle ? counts.cycles : counts.open);
    }
    counts.refusedHops +=
        int(std::count_if(hops_.begin(), hops_.end(), [](const Hop& hop) { return hop.outcome == "refused"; }));
    counts.bystanders += int(bystanders_.size());
  }

  void tearDown() {
    futures_.clear();
    // The wrappers' releases run on the active objects' threads, and refer to them: they go first.
    for (auto& hop : hops_) hop.file.reset();
    for (auto& bystander : bystanders_) bystander.file.reset();
    // An intermediate's release lets go of the wrapper it called, whose release then runs on the
    // station's thread: the intermediates drain first.
    for (auto& hop : hops_) {
      if (hop.reference) drain(*hop.reference);
    }
    for (auto& station : stations_) {
      for (auto& ao : station.aos) drain(*ao);
    }
    if (crowdTarget_) drain(*crowdTarget_);
    hops_.clear();
    bystanders_.clear();
    crowdTarget_.reset();
    blocker_.reset();
    for (auto& station : stations_) station.aos.clear();
    stations_.clear();
  }

  const std::uint64_t seed_;
  const int round_;
  std::mt19937_64 random_;
  std::vector<Station> stations_;
  int chains_ = 0;
  std::vector<Hop> hops_;  // the chains' hops, chain after chain
  std::vector<Hop> bystanders_;
  std::unique_ptr<HostLoop> blocker_;
  std::shared_ptr<IActiveObject> crowdTarget_;  // what the bystanders wait for
  Gate blockerRelease_;
  std::vector<proglibs::threading::future<void>> futures_;
  std::string describe_;
};

TEST(RandomRingTest, EveryRingIsRefusedAndNoChainIs) {
  const int rounds = static_cast<int>(fromEnvironment("QEL_RANDOM_ROUNDS", 40));
  const std::uint64_t only = fromEnvironment("QEL_RANDOM_SEED", 0);
  const std::uint64_t seeds = fromEnvironment("QEL_RANDOM_SEEDS", 3);
  for (std::uint64_t seed = only != 0 ? only : 1; seed <= (only != 0 ? only : seeds); ++seed) {
    Counts counts;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
      Round(seed, round).run(counts);
    }
    if (HasFailure()) return;
    std::printf("seed %llu: %d cycles (%d hops refused), %d open chains, %d bystanders\n",
                static_cast<unsigned long long>(seed), counts.cycles, counts.refusedHops, counts.open,
                counts.bystanders);
  }
}

}  // namespace
}  // namespace qel::testing
