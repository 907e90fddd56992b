// Cycles of synchronous calls formed from both ends at the same moment, thousands of times, beside
// acyclic traffic and calls that go both ways at different times: every cycle is refused on at
// least one side, nothing hangs, and no acyclic call is ever refused. Runs for QEL_STRESS_SECONDS
// seconds (default 2) and prints its figures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cycles/Mesh.h"
#include "tests/support/SharedThreadActiveObject.h"

namespace qel::testing::cycles {
namespace {

std::chrono::seconds stressDuration() {
  const char* text = std::getenv("QEL_STRESS_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 2;
  return std::chrono::seconds(seconds > 0 ? seconds : 2);
}

// The outcomes of one round's parties, collected on the nodes' threads.
class Round {
 public:
  explicit Round(std::size_t parties) : parties_(parties) {}
  void add(Outcome outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.push_back(std::move(outcome));
    if (outcomes_.size() == parties_) cond_.notify_all();
  }
  // Waits, bounded, for every party's outcome; false when the bound ran out (a hang).
  bool wait(std::vector<Outcome>& outcomes) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, kWaitBound, [this] { return outcomes_.size() == parties_; })) return false;
    outcomes = outcomes_;
    return true;
  }

 private:
  const std::size_t parties_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Outcome> outcomes_;  // guarded by mutex_
};

// One cycle, as the routes its parties start at the same moment: each party's first node calls
// the next one synchronously once all parties have met, so every wait of the cycle is made while
// the others are already running. Or, with `turns`, no cycle: the routes take turns, each started
// by the one before from its first node's item as soon as its call has returned ("X>Y" returns to
// X, whose item then has Y call X, while X's item is still running).
struct Shape {
  const char* name;
  std::vector<std::string> routes;
  bool turns = false;
};

// Starts routes[next...] of a round that takes turns: routes[next] now, the rest after it.
void takeTurns(Mesh& mesh, const std::shared_ptr<const Shape>& shape, std::size_t next,
               const std::shared_ptr<Round>& round) {
  const std::string& route = shape->routes[next];
  auto task = std::make_shared<Task>();
  task->route = route.substr(1);
  task->done = [&mesh, shape, next, round](Outcome outcome) {
    round->add(std::move(outcome));
    if (next + 1 < shape->routes.size()) takeTurns(mesh, shape, next + 1, round);
  };
  mesh.listener(route.at(0)).notifyObject(std::move(task));
}

// Where the cycles run: the active objects, which of them a host's own kind of active object
// serves on one shared thread (telling the wait registry nothing of it), the cycles and the
// acyclic traffic.
struct Config {
  const char* name;
  std::string nodes;
  std::string sharingAThread;
  std::vector<Shape> shapes;
  std::vector<std::string> acyclicRoutes;
};

void PrintTo(const Config& config, std::ostream* out) { *out << config.name; }

std::vector<Config> configs() {
  return {
      // X, Y and Z form the cycles; U, V and W carry the acyclic traffic, which also calls into X,
      // Y and Z (never the other way, so it can close no cycle). It calls them only as the last
      // hop: a cycle node that waited for another one could hold up the round's barrier, a wait
      // the library cannot see.
      {"OwnThreads",
       "XYZUVW",
       "",
       {
           {"X<->Y", {"X>Y", "Y>X"}},
           {"Y<->Z", {"Y>Z", "Z>Y"}},
           {"X->Y->Z->X", {"X>Y", "Y>Z", "Z>X"}},
           {"X->Z->Y->X", {"X>Z", "Z>Y", "Y>X"}},
           {"X->Y, then Y->X", {"X>Y", "Y>X", "X>Y", "Y>X"}, true},
           {"X->Y->Z, then Z->X", {"X>Y>Z", "Z>X", "X>Z>Y", "Y>X"}, true},
       },
       {"U>V>W", "V>W", "U>W", "W", "U>V", "U>X", "V>Y", "W>Z", "U>V>W>X", "V>W>Y"}},
      // X and P share one thread: a cycle through X's item and a call into P closes on it. The
      // registry learns that only by asking the waiting threads. No round starts on both X and P,
      // whose barrier the one thread could not meet twice; X's item calls P straight through.
      {"SharedThread",
       "XPYZUVW",
       "XP",
       {
           {"X->Y->P", {"X>Y", "Y>P"}},
           {"P->Z->X", {"P>Z", "Z>X"}},
           {"X->Y->Z->P", {"X>Y", "Y>Z", "Z>P"}},
           {"X->Y, then Y->P", {"X>Y", "Y>P", "P>Y", "Y>X"}, true},
       },
       {"U>V>W", "U>X", "V>P", "W>Z", "U>X>P", "V>W>P", "U>Y"}},
  };
}

class CycleStressTest : public ::testing::TestWithParam<Config> {};

TEST_P(CycleStressTest, CyclesFormedFromBothEndsAreAlwaysRefusedAndAcyclicTrafficNever) {
  const Config& config = GetParam();
  auto sharedThread = ReferenceActiveObject::create("shared");
  Mesh mesh(config.nodes, {}, [&](char name, std::shared_ptr<ReferenceActiveObject> own) {
    if (config.sharingAThread.find(name) == std::string::npos) return std::shared_ptr<iface::ao::IActiveObject>(own);
    return std::shared_ptr<iface::ao::IActiveObject>(std::make_shared<SharedThreadActiveObject>(sharedThread));
  });
  const std::vector<Shape>& shapes = config.shapes;
  const std::vector<std::string>& acyclicRoutes = config.acyclicRoutes;
  constexpr int kAcyclicClients = 4;
  constexpr std::size_t kRoundCap = 1000000;

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> acyclicCalls{0}, acyclicRefused{0}, acyclicWrong{0};
  std::vector<std::unique_ptr<BoundedThread>> clients;
  for (int c = 0; c < kAcyclicClients; ++c) {
    clients.push_back(std::make_unique<BoundedThread>(
        [&, c] {
          for (std::size_t i = static_cast<std::size_t>(c); !stop.load(); ++i) {
            const std::string& route = acyclicRoutes[i % acyclicRoutes.size()];
            const Outcome outcome = Mesh::capture([&] { return mesh.entry(route); });
            ++acyclicCalls;
            if (outcome.refused) {
              ++acyclicRefused;
            } else if (outcome.path != route) {
              ++acyclicWrong;
            }
          }
        },
        "an acyclic client"));
  }

  std::vector<std::size_t> rounds(shapes.size()), refusedSides(5), wrongResults(1);
  std::size_t notRefused = 0, turnsRefused = 0, total = 0;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + stressDuration();
  while (total < kRoundCap && std::chrono::steady_clock::now() < deadline) {
    const std::size_t which = total % shapes.size();
    const Shape& shape = shapes[which];
    auto round = std::make_shared<Round>(shape.routes.size());
    if (shape.turns) {
      takeTurns(mesh, std::make_shared<const Shape>(shape), 0, round);
    } else {
      auto barrier = std::make_shared<Barrier>(shape.routes.size());
      for (const std::string& route : shape.routes) {
        auto task = std::make_shared<Task>();
        task->route = route.substr(1);
        task->barrier = barrier;
        task->done = [round](Outcome outcome) { round->add(std::move(outcome)); };
        mesh.listener(route.at(0)).notifyObject(std::move(task));  // from this thread: never waits
      }
    }
    std::vector<Outcome> outcomes;
    if (!round->wait(outcomes)) {
      std::fprintf(stderr, "a %s cycle hung after %zu rounds: aborting\n", shape.name, total);
      std::abort();  // the active objects' threads wait for one another for good
    }
    std::size_t refused = 0;
    for (const Outcome& outcome : outcomes) {
      if (outcome.refused) {
        ++refused;
        continue;
      }
      bool known = false;  // the path of one of the shape's routes
      for (const std::string& route : shape.routes) known = known || outcome.path == route;
      if (!known) ++wrongResults[0];
    }
    if (shape.turns) {
      turnsRefused += refused;
    } else {
      ++refusedSides[refused];
      if (refused == 0) ++notRefused;
    }
    ++rounds[which];
    ++total;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stop = true;
  for (auto& client : clients) EXPECT_TRUE(client->finishWithin()) << "an acyclic client hung";

  std::printf("cycle stress, %.2f s\n", seconds);
  for (std::size_t i = 0; i < shapes.size(); ++i) std::printf("  rounds of %-20s %zu\n", shapes[i].name, rounds[i]);
  std::printf("  rounds in all                 %zu (%.0f per second)\n", total, static_cast<double>(total) / seconds);
  std::printf("  refused on 1 / 2 / 3 sides    %zu / %zu / %zu\n", refusedSides[1], refusedSides[2], refusedSides[3]);
  std::printf("  refused on no side            %zu\n", notRefused);
  std::printf("  calls taking turns refused    %zu\n", turnsRefused);
  std::printf("  hangs                         0\n");
  std::printf("  acyclic calls                 %zu\n", acyclicCalls.load());
  std::printf("    refused                     %zu\n", acyclicRefused.load());
  std::printf("    wrong result                %zu\n", acyclicWrong.load());

  EXPECT_GT(total, 0u);
  EXPECT_EQ(notRefused, 0u) << "a cycle that formed was not refused on any side";
  EXPECT_EQ(turnsRefused, 0u) << "calls that took turns were refused";
  EXPECT_EQ(wrongResults[0], 0u);
  EXPECT_GT(acyclicCalls.load(), 0u);
  EXPECT_EQ(acyclicRefused.load(), 0u) << "acyclic traffic was refused";
  EXPECT_EQ(acyclicWrong.load(), 0u);
  EXPECT_EQ(mesh.faults(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Threads, CycleStressTest, ::testing::ValuesIn(configs()),
                         [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::testing::cycles
