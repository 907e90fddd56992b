// Random synchronous call chains over random topologies, checked against the model of
// RandomChain.h: no acyclic chain is refused, every cycle is refused at the hop that closes it and
// none hangs. Deterministic given the seed (the topology, the events between rounds and the chains;
// the threads' timing is not). Runs QEL_RANDOM_ROUNDS rounds (default 300) for each of the seeds
// 1 to QEL_RANDOM_SEEDS (default 3), or for QEL_RANDOM_SEED alone; QEL_RANDOM_LIMITS=1 also runs
// the chains whose cycle the registry's header names a limit (a hang there aborts the binary, like
// any hang). A failure prints the seed, the round, the chain and the topology. A round runs one
// chain, or two at once on disjoint threads, or three at once over the same active objects whose
// waits all go one way through the threads' order (so they never form a cycle, only contend).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cycles/RandomChain.h"
#include "tests/support/Environment.h"

namespace qel::testing::random {
namespace {

struct Counts {
  int acyclic = 0;
  int refused = 0;
  int limitsSkipped = 0;
  int limitsRefused = 0;
  int together = 0;
  std::map<std::string, int> limitKinds;
  std::map<std::string, int> limitKindsRefused;  // run (QEL_RANDOM_LIMITS) and refused all the same
};

// A chain over the active objects of `group` (-1: all), biased towards new threads so that about
// half the chains are acyclic.
std::shared_ptr<Chain> makeChain(World& world, int group) {
  std::vector<int> candidates;
  for (int i = 0; i < static_cast<int>(world.aos().size()); ++i) {
    if (group < 0 || world.ao(i).group == group) candidates.push_back(i);
  }
  std::vector<int> pairs;
  for (int p = 0; p < static_cast<int>(world.pairs().size()); ++p) {
    if (group < 0 || world.ao(world.pairs()[static_cast<std::size_t>(p)].proxySide).group == group) pairs.push_back(p);
  }
  const auto any = [&](const std::vector<int>& from) {
    return from.at(static_cast<std::size_t>(world.pick(static_cast<int>(from.size()))));
  };
  const auto start = static_cast<Start>(world.pick(3));
  const int first = any(candidates);
  std::set<int> visited;
  if (start != Start::plainThread) visited.insert(world.contextOf(first));
  std::vector<Hop> hops;
  const int length = 1 + world.pick(4);
  for (int i = 0; i < length; ++i) {
    Hop hop{HopKind::wrapper, -1, -1};
    const int kind = world.pick(100);
    if (kind < 30 && !pairs.empty()) {
      hop.kind = HopKind::proxy;
      hop.pair = any(pairs);
      const auto& pair = world.pairs()[static_cast<std::size_t>(hop.pair)];
      hop.target = pair.stubSide;
      visited.insert(world.contextOf(pair.proxySide));
    } else {
      hop.kind = kind < 70 ? HopKind::wrapper : kind < 88 ? HopKind::future : HopKind::hostItem;
      std::vector<int> fresh;
      for (int candidate : candidates) {
        if (visited.count(world.contextOf(candidate)) == 0) fresh.push_back(candidate);
      }
      hop.target = !fresh.empty() && world.chance(65) ? any(fresh) : any(candidates);
    }
    visited.insert(world.contextOf(hop.target));
    hops.push_back(hop);
  }
  return std::make_shared<Chain>(world, start, first, std::move(hops));
}

// A chain whose every wait goes to a thread later in the contexts' order than the one waiting, so
// that any number of them at once, over the same active objects, never form a cycle.
std::shared_ptr<Chain> makeOrderedChain(World& world) {
  const int count = static_cast<int>(world.aos().size());
  const auto start = static_cast<Start>(world.pick(3));
  const int first = world.pick(count);
  int current = start == Start::plainThread ? -1 : world.contextOf(first);
  std::vector<Hop> hops;
  const int length = 1 + world.pick(4);
  for (int i = 0; i < length; ++i) {
    std::vector<Hop> possible;
    for (int target = 0; target < count; ++target) {
      const int context = world.contextOf(target);
      if (context >= current) possible.push_back(Hop{HopKind::wrapper, target, -1});
      if (context > current) {
        possible.push_back(Hop{HopKind::future, target, -1});
        possible.push_back(Hop{HopKind::hostItem, target, -1});
      }
    }
    for (int p = 0; p < static_cast<int>(world.pairs().size()); ++p) {
      const auto& pair = world.pairs()[static_cast<std::size_t>(p)];
      if (world.contextOf(pair.proxySide) >= current &&
          world.contextOf(pair.stubSide) >= world.contextOf(pair.proxySide)) {
        possible.push_back(Hop{HopKind::proxy, pair.stubSide, p});
      }
    }
    if (possible.empty()) break;
    const Hop hop = possible.at(static_cast<std::size_t>(world.pick(static_cast<int>(possible.size()))));
    current = world.contextOf(hop.target);
    hops.push_back(hop);
  }
  if (hops.empty()) hops.push_back(Hop{HopKind::wrapper, first, -1});
  return std::make_shared<Chain>(world, start, first, std::move(hops));
}

[[noreturn]] void hung(std::uint64_t seed, int round, const Chain& chain, World& world, const Verdict& verdict) {
  std::fprintf(stderr,
               "seed %llu round %d: the chain hung (%s%s)\n  chain: %s\n  world: %s\n  rerun with "
               "QEL_RANDOM_SEED=%llu\n",
               static_cast<unsigned long long>(seed), round, verdict.cycleAt < 0 ? "acyclic" : "a cycle",
               verdict.limit ? (", a limit: " + verdict.why).c_str() : "", chain.describe().c_str(),
               world.describe().c_str(), static_cast<unsigned long long>(seed));
  for (const auto& wait : iface::ao::waits::waitsInFlight()) {
    std::fprintf(stderr, "  wait: a thread running %s waits for %s in %s\n",
                 wait.runsItemsOf != nullptr ? world.nameOf(wait.runsItemsOf).c_str() : "nothing known",
                 world.nameOf(wait.waitsFor).c_str(), wait.operation.c_str());
  }
  std::fflush(stderr);
  std::abort();
}

// Checks one chain's outcome against its verdict; false on a mismatch (reported).
bool check(std::uint64_t seed, int round, const Chain& chain, World& world, const Verdict& verdict, Counts& counts) {
  const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round) +
                            "\n  chain: " + chain.describe() + "\n  world: " + world.describe() +
                            "\n  rerun with QEL_RANDOM_SEED=" + std::to_string(seed);
  if (!chain.error().empty()) {
    ADD_FAILURE() << "the chain failed: " << chain.error() << "\n  " << where;
    return false;
  }
  const std::set<int> refusedAt = chain.refusedAt();
  std::string refusals;
  for (int hop : refusedAt) refusals += " " + std::to_string(hop);
  if (verdict.cycleAt < 0) {
    if (chain.refused() || !refusedAt.empty()) {
      ADD_FAILURE() << "an acyclic chain was refused at hop" << refusals << "\n  " << where;
      return false;
    }
    ++counts.acyclic;
    return true;
  }
  const bool refusedWhereItMay = !refusedAt.empty() && std::all_of(refusedAt.begin(), refusedAt.end(),
                                                                   [&](int hop) { return hop == verdict.cycleAt; });
  if (!chain.refused() || !refusedWhereItMay) {
    ADD_FAILURE() << "the cycle closed at hop " << verdict.cycleAt
                  << (verdict.limit ? " (a limit: " + verdict.why + ")" : "") << " was "
                  << (chain.refused() ? "refused at hop" + refusals : std::string("not refused")) << "\n  " << where;
    return false;
  }
  ++(verdict.limit ? counts.limitsRefused : counts.refused);
  if (verdict.limit) ++counts.limitKindsRefused[verdict.why];
  return true;
}

// One seed's run: events between rounds, then one to three chains at once.
void runSeed(std::uint64_t seed, int rounds, bool runLimits) {
  World world(seed);
  std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed), world.describe().c_str());
  Counts counts;
  for (int round = 0; round < rounds; ++round) {
    if (world.chance(6)) world.replaceLoopThread();
    if (world.chance(5)) world.remakeHostActiveObject();
    if (world.chance(4)) world.rewire();
    if (::testing::Test::HasFatalFailure()) return;
    const auto inGroup = [&](int group) {
      return std::any_of(world.aos().begin(), world.aos().end(),
                         [&](const World::Ao& ao) { return ao.group == group; });
    };
    const int kind = world.pick(100);
    std::vector<std::shared_ptr<Chain>> chains;
    if (kind < 20) {
      for (int i = 0; i < 3; ++i) chains.push_back(makeOrderedChain(world));
    } else if (kind < 45 && inGroup(0) && inGroup(1)) {
      chains.push_back(makeChain(world, 0));
      chains.push_back(makeChain(world, 1));
    } else {
      chains.push_back(makeChain(world, -1));
    }
    std::vector<Verdict> verdicts;
    std::vector<bool> runs;
    for (auto& chain : chains) {
      Verdict verdict = chain->judge(false);
      const bool run = !verdict.limit || runLimits;
      if (verdict.limit) ++counts.limitKinds[verdict.why];
      if (verdict.limit && !run) ++counts.limitsSkipped;
      if (run) chain->judge(true);
      verdicts.push_back(verdict);
      runs.push_back(run);
    }
    // The chains of a round run at once, each from a thread of its own.
    std::vector<char> ended(chains.size(), 1);
    std::vector<std::thread> threads;
    if (chains.size() > 1) ++counts.together;
    for (std::size_t i = 0; i < chains.size(); ++i) {
      if (runs[i]) threads.emplace_back([&, i] { ended[i] = chains[i]->run() ? 1 : 0; });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < chains.size(); ++i) {
      if (!runs[i]) continue;
      if (ended[i] == 0) hung(seed, round, *chains[i], world, verdicts[i]);
      if (!check(seed, round, *chains[i], world, verdicts[i], counts)) return;
    }
  }
  std::printf(
      "seed %llu: %d acyclic, %d cycles refused, %d limit cases (%d run and refused, %d skipped), %d rounds "
      "of chains at once\n",
      static_cast<unsigned long long>(seed), counts.acyclic, counts.refused,
      counts.limitsSkipped + counts.limitsRefused, counts.limitsRefused, counts.limitsSkipped, counts.together);
  for (const auto& [why, count] : counts.limitKinds) {
    std::printf("  limit: %s: %d (%d run and refused)\n", why.c_str(), count, counts.limitKindsRefused[why]);
  }
}

TEST(RandomChainTest, EveryChainMatchesTheModel) {
  const int rounds = static_cast<int>(fromEnvironment("QEL_RANDOM_ROUNDS", 300));
  const bool runLimits = fromEnvironment("QEL_RANDOM_LIMITS", 0) != 0;
  const std::uint64_t only = fromEnvironment("QEL_RANDOM_SEED", 0);
  const std::uint64_t seeds = fromEnvironment("QEL_RANDOM_SEEDS", 3);
  for (std::uint64_t seed = only != 0 ? only : 1; seed <= (only != 0 ? only : seeds); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    runSeed(seed, rounds, runLimits);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace qel::testing::random
