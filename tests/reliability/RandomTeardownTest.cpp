// Random worlds built, used and torn down as a host does it: two to four active objects of mixed
// kinds (the reference one, a host's own that joins its thread in its destructor, two or three of
// a host's own on one shared thread, an asio adapter over an io_context the test runs), broker
// sets over random pairs of them with a file and a listener each over the loopback, files that
// call another set's file in their call (chains, both ways at different times) or in their
// destructor, and implementations that drop the host's references in their call or destructor.
//
// Each round: every chain is called alone, from the test's thread and from a job of an active
// object's, and must be refused exactly when it closes a cycle of waits. Then calls and
// notifications are set in flight and the host drops every reference it holds, in a random order,
// each on a random thread: the test's, an active object's (a job of the host's own posted there),
// or inside an implementation's call. Checks: nothing hangs (a watchdog prints the seed and aborts
// the binary), every implementation and IPC proxy is destroyed exactly once and on its active
// object's thread, nothing the host made is left alive, and a call in flight is refused only where
// the calls in flight could form a cycle of waits between them.
//
// Deterministic given the seed (the world, the calls and the teardown; the threads' timing is not).
// Runs QEL_RANDOM_ROUNDS rounds (default 25) for each of the seeds 1 to QEL_RANDOM_SEEDS (default
// 3), or for QEL_RANDOM_SEED alone; QEL_RANDOM_ROUND then runs only the round a failure names.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "dispatch/WaitRegistry.h"
#include "external/ConnectionHandler.h"
#include "external/IActiveObject.h"
#include "tests/reliability/HostActiveObject.h"
#include "tests/reliability/Tracked.h"
#include "tests/support/Bounded.h"
#include "tests/support/Environment.h"
#include "tests/support/Refusal.h"
#include "tests/support/SharedThreadActiveObject.h"
#if QEL_TEST_HAVE_ASIO
#include "tests/stranger/Kinds.h"
#endif

namespace qel::testing::teardown {
namespace {

using iface::filemanageri::InterfaceBrokers;

void printWaits() {
  for (const auto& wait : iface::ao::waits::waitsInFlight()) {
    std::fprintf(stderr, "  waits: a thread running %s for %s in %s\n", wait.runsItemsOfName.c_str(),
                 wait.waitsForName.c_str(), wait.operation.c_str());
  }
  std::fflush(stderr);
}

// Ends the binary when a phase of a round has not ended within twice the wait bound: threads are
// stuck for good. Prints the seed, the round, the phase, the world and the waits in flight.
class Watchdog {
 public:
  Watchdog() : thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = std::move(what);
    deadline_ = std::chrono::steady_clock::now() + 2 * kWaitBound;
    armed_ = true;
    wake_.notify_all();
  }
  void disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
      if (armed_ && std::chrono::steady_clock::now() > deadline_) {
        std::fprintf(stderr, "a hang: %s\n", what_.c_str());
        printWaits();
        std::abort();
      }
      if (armed_) {
        wake_.wait_until(lock, deadline_ + std::chrono::milliseconds(10));
      } else {
        wake_.wait(lock);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::string what_;                                // guarded by mutex_
  std::chrono::steady_clock::time_point deadline_;  // guarded by mutex_
  bool armed_ = false;                              // guarded by mutex_
  bool quit_ = false;                               // guarded by mutex_
  std::thread thread_;                              // last: runs once the fields above exist
};

enum class AoKind { reference, host, shared, asio };
const char* kindName(AoKind kind) {
  switch (kind) {
    case AoKind::reference:
      return "reference";
    case AoKind::host:
      return "host";
    case AoKind::shared:
      return "shared";
    default:
      return "asio";
  }
}

constexpr int kFileIds = 100;
constexpr int kListenerIds = 200;

// What the implementations' hooks share with the test: the host's references, each in a slot
// that any thread may drop, and the file proxies the files call (weakly: the host owns them).
struct Host {
  std::mutex mutex;
  std::vector<std::shared_ptr<void>> slots;      // guarded by mutex
  std::vector<std::string> slotNames;            // written before anything runs
  std::vector<std::weak_ptr<IFile>> files;       // written before anything runs
  std::vector<int> next;                         // the set each set's file calls, or -1
  std::map<int, std::vector<int>> pendingDrops;  // by set, for its file's next call; guarded by mutex
  std::atomic<bool> tearingDown{false};

  std::mutex outcomesMutex;
  std::vector<std::string> unexpected;  // guarded by outcomesMutex
  int refusedInFlight = 0;              // guarded by outcomesMutex

  int add(std::shared_ptr<void> held, std::string name) {
    slots.push_back(std::move(held));
    slotNames.push_back(std::move(name));
    return static_cast<int>(slots.size()) - 1;
  }
  // Drops the host's reference in `slot`, if it still holds it, on the calling thread.
  void drop(int slot) {
    std::shared_ptr<void> held;
    {
      std::lock_guard<std::mutex> lock(mutex);
      held = std::move(slots[static_cast<std::size_t>(slot)]);
    }
    held.reset();
  }
  template <class T>
  std::shared_ptr<T> copyOf(int slot) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::static_pointer_cast<T>(slots[static_cast<std::size_t>(slot)]);
  }
  void note(const std::string& what) {
    std::lock_guard<std::mutex> lock(outcomesMutex);
    unexpected.push_back(what);
  }
};

// What a seed's rounds did, printed at its end.
struct Counts {
  int answeredAlone = 0;
  int refusedAlone = 0;
  int inFlight = 0;
  int refusedInFlight = 0;
};

// A call of the file of `set` through its proxy: `number` more files down the chain.
struct Call {
  int set;
  int number;
  int fromAo;  // the active object whose job makes the call, or -1 for a test's thread
};

class RandomTeardown {
 public:
  RandomTeardown(std::uint64_t seed, int round, Watchdog& watchdog, Counts& counts)
      : seed_(seed),
        round_(round),
        random_(seed * 1000003u + static_cast<std::uint64_t>(round)),
        watchdog_(watchdog),
        counts_(counts) {}

  void run() {
    build();
    watchdog_.arm(where("using the world"));
    use();
    watchdog_.arm(where("tearing the world down"));
    tearDown();
    watchdog_.arm(where("waiting for the releases"));
    check();
    watchdog_.disarm();
  }

 private:
  int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return pick(100) < percent; }
  // Ends the binary when `done` did not happen within the bound, with the seed and the waits.
  void mustHappen(bool done, const std::string& what) const {
    if (done) return;
    std::fprintf(stderr, "%s did not happen within %lld s: a hang\n%s\n", what.c_str(),
                 static_cast<long long>(kWaitBound.count()), where("").c_str());
    printWaits();
    std::abort();
  }
  std::string where(const std::string& phase) const {
    return "seed " + std::to_string(seed_) + " round " + std::to_string(round_) + ", " + phase +
           "\n  world: " + describe_ + "\n  rerun with QEL_RANDOM_SEED=" + std::to_string(seed_) +
           " QEL_RANDOM_ROUND=" + std::to_string(round_);
  }

  // -------------------------------------------------------------------------------------------
  void build() {
    const int wanted = 2 + pick(3);
    while (static_cast<int>(kinds_.size()) < wanted) {
      const int left = wanted - static_cast<int>(kinds_.size());
      auto kind = static_cast<AoKind>(pick(QEL_TEST_HAVE_ASIO ? 4 : 3));
      if (kind == AoKind::shared && left < 2) kind = AoKind::reference;
      switch (kind) {
        case AoKind::reference:
          addAo(kind, iface::ao::ReferenceActiveObject::create("reference " + std::to_string(kinds_.size())));
          break;
        case AoKind::host:
          addAo(kind, std::make_shared<HostActiveObject>());
          break;
        case AoKind::shared: {
          auto thread = iface::ao::ReferenceActiveObject::create("shared thread");
          const int count = std::min(left, 2 + pick(2));
          for (int i = 0; i < count; ++i) addAo(kind, std::make_shared<SharedThreadActiveObject>(thread));
          made_.push_back(thread);
          host_->add(std::move(thread), "the shared thread");
          break;
        }
        case AoKind::asio:
#if QEL_TEST_HAVE_ASIO
          loops_.push_back(std::make_unique<stranger::AsioLoop>(stranger::AsioLoop::Style::run, true));
          addAo(kind, loops_.back()->makeAdapter());
#endif
          break;
      }
    }
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      threads_.push_back(threadOf(*host_->copyOf<IActiveObject>(aoSlots_[i])));
      describe_ += std::string(i == 0 ? "" : ", ") + kindName(kinds_[i]) + " " + std::to_string(i);
    }

    const int sets = 1 + pick(3);
    TrackedProxies::Connections connections;
    std::vector<std::shared_ptr<ConnectionHandler>> connectionsHeld;
    for (int s = 0; s < sets; ++s) {
      const int stub = pick(static_cast<int>(kinds_.size()));
      const int proxy = chance(25) ? stub : pick(static_cast<int>(kinds_.size()));
      stubAo_.push_back(stub);
      proxyAo_.push_back(proxy);
      host_->next.push_back(chance(60) ? pick(sets) : -1);
      connectionsHeld.push_back(std::make_shared<ConnectionHandler>());
      connections[kFileIds + s] = connectionsHeld.back();
      connections[kListenerIds + s] = connectionsHeld.back();
    }
    proxies_ = std::make_unique<TrackedProxies>(connections, ledger_);
    const int firstSetSlot = static_cast<int>(host_->slots.size());
    const int slotCount = firstSetSlot + 7 * sets;  // the slots made below, the set's brokers first
    for (int s = 0; s < sets; ++s) {
      const auto set = static_cast<std::size_t>(s);
      for (int ao : {stubAo_[set], proxyAo_[set]}) {
        if (kinds_[static_cast<std::size_t>(ao)] == AoKind::host) brokersOfJoining_.insert(firstSetSlot + 7 * s);
      }
    }
    for (int s = 0; s < sets; ++s) {
      const auto set = static_cast<std::size_t>(s);
      auto stubAo = host_->copyOf<IActiveObject>(aoSlots_[static_cast<std::size_t>(stubAo_[set])]);
      auto proxyAo = host_->copyOf<IActiveObject>(aoSlots_[static_cast<std::size_t>(proxyAo_[set])]);
      auto brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(stubAo, proxyAo);
      auto& connection = connectionsHeld[set];
      const std::string name = std::to_string(s);
      auto file = std::make_shared<TrackedFile>("file " + name, ledger_);
      auto listener = std::make_shared<TrackedListener>("listener " + name, ledger_);
      describe_ += "; set " + name + ": stub on " + std::to_string(stubAo_[set]) + ", proxy on " +
                   std::to_string(proxyAo_[set]) + ", calls " + std::to_string(host_->next[set]);

      const int dropInCall = chance(30) ? pickDroppable(slotCount) : -1;
      const int dropInDestructor = chance(25) ? pickDroppable(slotCount) : -1;
      const bool callInDestructor = host_->next[set] >= 0 && chance(30);
      if (dropInCall >= 0) describe_ += ", drops " + std::to_string(dropInCall) + " in a call";
      if (dropInDestructor >= 0) describe_ += ", drops " + std::to_string(dropInDestructor) + " when destroyed";
      if (callInDestructor) describe_ += ", calls when destroyed";
      // Shared: a file's destructor may still run its hook after the ledger saw it go.
      const std::shared_ptr<Host> host = host_;
      auto dropped = std::make_shared<std::atomic<bool>>(false);
      file->onCheck = [host, s, dropInCall, dropped] {
        if (dropInCall >= 0 && host->tearingDown.load() && !dropped->exchange(true)) host->drop(dropInCall);
        std::vector<int> pending;
        {
          std::lock_guard<std::mutex> lock(host->mutex);
          pending.swap(host->pendingDrops[s]);
        }
        for (int slot : pending) host->drop(slot);
        return true;
      };
      file->onChain = [host, s](std::int32_t number) {
        const int next = host->next[static_cast<std::size_t>(s)];
        if (number <= 0 || next < 0) return true;
        auto into = host->files[static_cast<std::size_t>(next)].lock();
        return !into || into->checkNumberAndValue(number - 1, number - 1);
      };
      if (dropInDestructor >= 0 || callInDestructor) {
        file->onDestroy = [host, s, dropInDestructor, callInDestructor] {
          if (dropInDestructor >= 0) host->drop(dropInDestructor);
          if (!callInDestructor) return true;
          auto into = host->files[static_cast<std::size_t>(host->next[static_cast<std::size_t>(s)])].lock();
          if (!into) return true;
          try {
            return into->checkNumberAndValue(0, 0);
          } catch (const std::system_error& e) {
            if (!isRefusedCycle(e)) host->note(std::string("a call in a destructor threw ") + e.what());
            throw;
          }
        };
      }
      const int listenerDrop = chance(25) ? pickDroppable(slotCount) : -1;
      if (listenerDrop >= 0) {
        describe_ += ", its listener drops " + std::to_string(listenerDrop);
        listener->onNotify = [host, listenerDrop] {
          if (host->tearingDown.load()) host->drop(listenerDrop);
        };
      }

      auto& broker = *brokers->broker;
      auto fileStub = broker.makeFileStub(nullptr, kFileIds + s, connection, brokers, std::move(file));
      auto listenerStub =
          broker.makeFileRecoveryListenerStub(nullptr, kListenerIds + s, connection, brokers, std::move(listener));
      auto fileProxy = std::dynamic_pointer_cast<IFile>(broker.makeFileProxy(kFileIds + s, connection, brokers));
      auto listenerProxy = std::dynamic_pointer_cast<IFileRecoveryListener>(
          broker.makeFileRecoveryListenerProxy(kListenerIds + s, connection, brokers));
      ASSERT_TRUE(fileProxy && listenerProxy);
      host_->files.push_back(fileProxy);
      made_.push_back(brokers);
      made_.push_back(connection);
      made_.push_back(fileStub);
      made_.push_back(listenerStub);
      made_.push_back(fileProxy);
      made_.push_back(listenerProxy);
      host_->add(std::move(brokers), "brokers " + name);
      host_->add(std::move(connection), "connection " + name);
      host_->add(std::move(fileStub), "file stub " + name);
      host_->add(std::move(listenerStub), "listener stub " + name);
      fileProxySlots_.push_back(host_->add(std::move(fileProxy), "file proxy " + name));
      listenerProxySlots_.push_back(host_->add(std::move(listenerProxy), "listener proxy " + name));
      host_->add(nullptr, "spare " + name);  // keeps the slot count of the drops drawn above
    }
    describe_ += "; slots:";
    for (std::size_t i = 0; i < host_->slotNames.size(); ++i) {
      describe_ += " " + std::to_string(i) + "=" + host_->slotNames[i];
    }
  }

  // A slot that any thread may drop, or -1: not the host's reference to one of its own active
  // objects that join their thread, nor brokers over one (see joinsOnDrop_).
  int pickDroppable(int slotCount) {
    for (;;) {
      const int slot = pick(slotCount);
      if (brokersOfJoining_.count(slot) != 0) return -1;  // no drop, and the draws stay as they were
      if (joinsOnDrop_.count(slot) == 0) return slot;
    }
  }

  void addAo(AoKind kind, std::shared_ptr<IActiveObject> ao) {
    if (kind == AoKind::host) joinsOnDrop_.insert(static_cast<int>(host_->slots.size()));
    kinds_.push_back(kind);
    made_.push_back(ao);
    aoSlots_.push_back(
        host_->add(std::move(ao), std::string(kindName(kind)) + " " + std::to_string(kinds_.size() - 1)));
  }

  // -------------------------------------------------------------------------------------------
  // The waits of `call` as the model sees them, thread to thread, with the proxies all held:
  // false when a hop would wait for a thread already waiting in the chain (a cycle).
  using Edges = std::set<std::pair<std::thread::id, std::thread::id>>;
  bool waitsOf(const Call& call, std::thread::id start, Edges& edges) const {
    std::vector<std::thread::id> chain{start};
    int set = call.set;
    for (int number = call.number;; --number) {
      const auto s = static_cast<std::size_t>(set);
      for (int ao : {proxyAo_[s], stubAo_[s]}) {
        const std::thread::id to = threads_[static_cast<std::size_t>(ao)];
        if (to == chain.back()) continue;
        if (std::find(chain.begin(), chain.end(), to) != chain.end()) return false;
        edges.insert({chain.back(), to});
        chain.push_back(to);
      }
      const int next = host_->next[s];
      if (number <= 0 || next < 0) return true;
      set = next;
    }
  }
  std::thread::id startOf(const Call& call) const {
    return call.fromAo < 0 ? std::thread::id{} : threads_[static_cast<std::size_t>(call.fromAo)];
  }

  // Makes `call` on the test's thread or in a job of its active object; `done` gets its outcome.
  void start(const Call& call, std::function<void(std::string)> done) {
    auto file = host_->copyOf<IFile>(fileProxySlots_[static_cast<std::size_t>(call.set)]);
    if (!file) {
      done("no proxy");
      return;
    }
    auto body = [file, number = call.number, done]() mutable {
      const std::string outcome = outcomeOf([&] { file->checkNumberAndValue(number, number); });
      file.reset();
      done(outcome);
    };
    if (call.fromAo < 0) {
      callers_.emplace_back(std::move(body));
      return;
    }
    auto ao = host_->copyOf<IActiveObject>(aoSlots_[static_cast<std::size_t>(call.fromAo)]);
    if (!ao || !ao->postFunction(body)) done("not posted");
  }

  Call randomCall(bool fromTest) {
    return Call{pick(static_cast<int>(fileProxySlots_.size())), 1 + pick(3),
                fromTest ? -1 : pick(static_cast<int>(kinds_.size()))};
  }

  // Every chain alone, each refused exactly when it closes a cycle.
  void use() {
    for (std::size_t s = 0; s < fileProxySlots_.size(); ++s) {
      for (bool fromTest : {true, false}) {
        Call call = randomCall(fromTest);
        call.set = static_cast<int>(s);
        Edges edges;
        const bool acyclic = waitsOf(call, startOf(call), edges);
        auto outcome = std::make_shared<std::string>();
        auto ended = std::make_shared<Gate>();
        start(call, [outcome, ended](std::string what) {
          *outcome = std::move(what);
          ended->open();
        });
        mustHappen(ended->wait(), "a call alone");
        joinCallers();
        const std::string what = "the call of set " + std::to_string(s) + " with " + std::to_string(call.number) +
                                 " more from " +
                                 (fromTest ? "a test thread" : "active object " + std::to_string(call.fromAo));
        ++(acyclic ? counts_.answeredAlone : counts_.refusedAlone);
        EXPECT_EQ(*outcome, acyclic ? "answered" : "refused") << what << "\n  " << where("using the world");
      }
    }
  }

  // -------------------------------------------------------------------------------------------
  void tearDown() {
    host_->tearingDown = true;
    Edges inFlight;
    bool mayCycle = false;
    auto account = [&](const Call& call) {
      Edges edges;
      mayCycle |= !waitsOf(call, startOf(call), edges);
      inFlight.insert(edges.begin(), edges.end());
    };
    // Every call a file's destructor may make, at whatever moment it goes.
    for (std::size_t s = 0; s < host_->next.size(); ++s) {
      if (host_->next[s] < 0) continue;
      Edges edges;
      mayCycle |= !waitsOf(Call{host_->next[s], 0, stubAo_[s]}, threads_[static_cast<std::size_t>(stubAo_[s])], edges);
      inFlight.insert(edges.begin(), edges.end());
    }
    auto finished = std::make_shared<std::atomic<int>>(0);
    int started = 0;
    const std::shared_ptr<Host> host = host_;
    auto inFlightDone = [host, finished](std::string outcome) {
      if (outcome == "refused") {
        std::lock_guard<std::mutex> lock(host->outcomesMutex);
        ++host->refusedInFlight;
      } else if (outcome != "answered" && outcome != "no proxy" && outcome != "not posted") {
        host->note("a call in flight ended with: " + outcome);
      }
      ++*finished;
    };
    // From the test's threads and from the active objects' jobs alike.
    const int calls = 1 + pick(4);
    for (int i = 0; i < calls; ++i) {
      const Call call = randomCall(chance(50));
      account(call);
      ++started;
      start(call, inFlightDone);
    }
    const int notifications = pick(4);
    for (int i = 0; i < notifications; ++i) {
      auto listener = host_->copyOf<IFileRecoveryListener>(
          listenerProxySlots_[static_cast<std::size_t>(pick(static_cast<int>(listenerProxySlots_.size())))]);
      if (listener) listener->notifyObject(nullptr);
    }

    std::vector<int> order(host_->slots.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::shuffle(order.begin(), order.end(), random_);
    for (int slot : order) {
      int how = joinsOnDrop_.count(slot) != 0 ? 0 : pick(3);
      if (brokersOfJoining_.count(slot) != 0) how = 0;
      if (how == 1) {  // in a job of the host's own on an active object's thread
        auto ao =
            host_->copyOf<IActiveObject>(aoSlots_[static_cast<std::size_t>(pick(static_cast<int>(kinds_.size())))]);
        if (ao) {
          auto dropped = std::make_shared<Gate>();
          const bool posted = ao->postFunction([host, slot, dropped] {
            host->drop(slot);
            dropped->open();
          });
          ao.reset();
          if (posted) {
            mustHappen(dropped->wait(), "a drop in an active object's job");
            continue;
          }
        }
      } else if (how == 2) {  // inside a file's call
        const int set = pick(static_cast<int>(fileProxySlots_.size()));
        Call call{set, 0, -1};
        if (host_->copyOf<void>(fileProxySlots_[static_cast<std::size_t>(set)])) {
          {
            std::lock_guard<std::mutex> lock(host_->mutex);
            host_->pendingDrops[set].push_back(slot);
          }
          account(call);
          ++started;
          start(call, inFlightDone);
          continue;
        }
      }
      host_->drop(slot);
    }
    mustHappen(waitUntil([&] { return finished->load() == started; }), "the calls in flight");
    joinCallers();
    {
      // Their call found no file. Dropped outside the lock: what goes may run a file's destructor
      // that drops another reference, which takes the lock.
      std::vector<std::shared_ptr<void>> dropping;
      {
        std::lock_guard<std::mutex> lock(host_->mutex);
        for (auto& [owner, drops] : host_->pendingDrops) {
          for (int slot : drops) dropping.push_back(std::move(host_->slots[static_cast<std::size_t>(slot)]));
        }
        host_->pendingDrops.clear();
      }
      while (!dropping.empty()) dropping.pop_back();
    }
    if (!mayCycle) mayCycle = hasCycle(inFlight);
    std::lock_guard<std::mutex> lock(host_->outcomesMutex);
    counts_.inFlight += started;
    counts_.refusedInFlight += host_->refusedInFlight;
    if (!mayCycle) {
      EXPECT_EQ(host_->refusedInFlight, 0)
          << "a call in flight was refused, though no cycle could form\n  " << where("tearing down");
    }
  }

  static bool hasCycle(const Edges& edges) {
    std::map<std::thread::id, std::vector<std::thread::id>> out;
    for (const auto& [from, to] : edges) out[from].push_back(to);
    std::map<std::thread::id, int> state;  // 1 on the path, 2 done
    std::function<bool(std::thread::id)> visit = [&](std::thread::id at) {
      state[at] = 1;
      for (auto to : out[at]) {
        if (state[to] == 1 || (state[to] == 0 && visit(to))) return true;
      }
      state[at] = 2;
      return false;
    };
    for (const auto& [from, targets] : out) {
      if (state[from] == 0 && visit(from)) return true;
    }
    return false;
  }

  void joinCallers() {
    for (auto& caller : callers_) mustHappen(caller.finishWithin(), "a calling thread");
    callers_.clear();
  }

  // -------------------------------------------------------------------------------------------
  void check() {
    const std::string at = where("after the teardown");
    for (std::size_t s = 0; s < fileProxySlots_.size(); ++s) {
      const std::string name = std::to_string(s);
      const std::thread::id stubThread = threads_[static_cast<std::size_t>(stubAo_[s])];
      const std::thread::id proxyThread = threads_[static_cast<std::size_t>(proxyAo_[s])];
      const std::vector<std::pair<std::string, std::thread::id>> expected{
          {"file " + name, stubThread},
          {"listener " + name, stubThread},
          {"ipc proxy " + std::to_string(kFileIds + static_cast<int>(s)), proxyThread},
          {"ipc proxy " + std::to_string(kListenerIds + static_cast<int>(s)), proxyThread}};
      for (const auto& [what, thread] : expected) {
        mustHappen(ledger_->waitFor(what), what + " was never released");
        EXPECT_EQ(ledger_->threadsOf(what), std::vector<std::thread::id>{thread})
            << what << " was not destroyed once on its active object's thread\n  " << at;
        EXPECT_TRUE(ledger_->threadsOf(what + " in its call").empty())
            << what << " was destroyed in its call\n  " << at;
      }
      for (auto thread : ledger_->threadsOf("listener " + name + " notified")) {
        EXPECT_EQ(thread, stubThread) << "listener " << name << " notified elsewhere\n  " << at;
      }
    }
    EXPECT_TRUE(waitUntil([&] {
      return std::all_of(made_.begin(), made_.end(), [](const std::weak_ptr<void>& w) { return w.expired(); });
    })) << "something the host made is still alive\n  "
        << at;
    std::lock_guard<std::mutex> lock(host_->outcomesMutex);
    for (const auto& what : host_->unexpected) ADD_FAILURE() << what << "\n  " << at;
  }

 private:
  const std::uint64_t seed_;
  const int round_;
  std::mt19937_64 random_;
  Watchdog& watchdog_;
  Counts& counts_;
  std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
  std::shared_ptr<Host> host_ = std::make_shared<Host>();  // shared with the hooks of the files and listeners
#if QEL_TEST_HAVE_ASIO
  std::vector<std::unique_ptr<stranger::AsioLoop>> loops_;  // ended after everything on them
#endif
  std::unique_ptr<TrackedProxies> proxies_;
  std::vector<AoKind> kinds_;
  std::vector<int> aoSlots_;
  // The slots of the host's own active objects, whose destructor joins their thread: the host drops
  // them on the test's thread alone, which nobody waits for. Dropped on a thread that their thread
  // may be waiting for, the join would wait for ever; the library cannot prevent that for a
  // reference the host itself holds (see the broker's header).
  std::set<int> joinsOnDrop_;
  // The slots of the brokers over such an active object: they hold it too, and may hold it last
  // (a set's wrappers hand a last reference to their release; the brokers cannot), so the host
  // drops them on the test's thread alone as well.
  std::set<int> brokersOfJoining_;
  std::vector<std::thread::id> threads_;
  std::vector<int> stubAo_, proxyAo_;
  std::vector<int> fileProxySlots_, listenerProxySlots_;
  std::vector<std::weak_ptr<void>> made_;
  std::deque<BoundedThread> callers_;
  std::string describe_;
};

TEST(RandomTeardown, EveryWorldTornDownInARandomOrderOnRandomThreads) {
  const int rounds = static_cast<int>(fromEnvironment("QEL_RANDOM_ROUNDS", 25));
  const std::uint64_t only = fromEnvironment("QEL_RANDOM_SEED", 0);
  const std::uint64_t seeds = fromEnvironment("QEL_RANDOM_SEEDS", 3);
  const char* roundSet = std::getenv("QEL_RANDOM_ROUND");
  const int onlyRound = roundSet != nullptr && *roundSet != '\0' ? std::atoi(roundSet) : -1;
  Watchdog watchdog;
  for (std::uint64_t seed = only != 0 ? only : 1; seed <= (only != 0 ? only : seeds); ++seed) {
    Counts counts;
    for (int round = onlyRound >= 0 ? onlyRound : 0; round < (onlyRound >= 0 ? onlyRound + 1 : rounds); ++round) {
      RandomTeardown(seed, round, watchdog, counts).run();
      if (::testing::Test::HasFailure()) return;
    }
    std::printf("seed %llu: %d rounds, calls alone %d answered and %d refused, %d calls in flight (%d refused)\n",
                static_cast<unsigned long long>(seed), rounds, counts.answeredAlone, counts.refusedAlone,
                counts.inFlight, counts.refusedInFlight);
    std::fflush(stdout);
  }
}

// Rounds that once hung or failed, run on every build whatever the seeds above.
TEST(RandomTeardown, RoundsThatOnceFailed) {
  struct Case {
    std::uint64_t seed;
    int round;
    const char* what;
  };
  const Case cases[] = {
      {85, 3,
       "a set's brokers held the last reference to a host's own active object that joins, and a file's call "
       "on another active object's thread dropped them while the first one's thread waited for that thread"},
      {171, 11,
       "a ring of three threads (a host's job, a reference active object's, one shared by two host active "
       "objects that tell the registry nothing) closed by a call that the registry had to ask two of them "
       "about, one after the other"},
  };
  Watchdog watchdog;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Counts counts;
    RandomTeardown(c.seed, c.round, watchdog, counts).run();
  }
}

}  // namespace
}  // namespace qel::testing::teardown
