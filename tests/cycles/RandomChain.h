// Random synchronous call chains over a random topology of threads and active objects, each chain
// checked against a model of which thread it waits on: a chain is a cycle exactly when a hop waits
// for an active object whose items can only run on a thread that already waits in the chain
// (active objects sharing a thread share it). An acyclic chain must never be refused; a cyclic
// one must be refused at the hop that closes it, and never hang, except where the registry's
// header names the case a limit (counted apart, and not run unless asked for).
//
// The topology: reference active objects (a thread each), host loops (HostLoop.h) with one to
// three host active objects over each (telling the registry their loop's thread or not), host
// strands over one pool, and forwarders (a host's decorator: posts forwarded, isCurrentThread()
// delegated) over any of those. The wiring: a stub-side wrapper of a HopFile on every active
// object, and brokers whose stub and proxy sides are random pairs of them, a stub and a proxy over
// the stand-in loopback each. Between chains, loops replace their thread, host active objects are
// destroyed and remade at the same address (on any loop), and the wiring is remade.
// The hops: a wrapper's call, callOnActiveObject(...).get(), a call through a proxy, and the host's
// own item posted with postFunction and waited for on the host's latch (which the registry cannot
// see: a cycle through it is a limit). The model follows what the registry can know: which active
// objects a chain entered through the library's posts, which LoopThread is bound, and on which
// threads each address's items of the library's ran (the traces the registry asks about).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "dispatch/CallOnActiveObject.h"
#include "dispatch/WaitRegistry.h"
#include "external/ConnectionHandler.h"
#include "tests/cycles/HostLoop.h"
#include "tests/support/Bounded.h"
#include "tests/support/Refusal.h"

#if defined(QEL_RANDOM_WITH_ASIO)
#include "adapters/asio/AsioActiveObject.h"
#endif

namespace qel::testing::random {

using iface::ao::IActiveObject;
using iface::ao::ReferenceActiveObject;
using iface::filemanageri::IFile;

// How long a chain may take before it counts as hung.
inline constexpr std::chrono::seconds kChainBound{5};

// A host's decorator: forwards every post to the active object it wraps and delegates
// isCurrentThread() to it, so two active objects run on one thread. Forgets its name when it goes,
// as the registry's header advises a host's own kind to.
// Threads: as IActiveObject. Ownership: shares the wrapped active object. Destruction: only drops
// what it told the registry.
class Forwarder final : public IActiveObject {
 public:
  explicit Forwarder(std::shared_ptr<IActiveObject> inner) : inner_(std::move(inner)) {}
  ~Forwarder() override { iface::ao::waits::forgetName(this); }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  void start() override {}
  void shutdown() override {}
  void postAction(std::shared_ptr<iface::ao::IAction> action) override { inner_->postAction(std::move(action)); }
  std::size_t queuedItems() const override { return inner_->queuedItems(); }
  bool postFunction(const std::function<void()>& function) noexcept override { return inner_->postFunction(function); }
  bool isCurrentThread() const override { return inner_->isCurrentThread(); }

 private:
  std::shared_ptr<IActiveObject> inner_;
};

class Chain;

// The file every wrapper of the test serves: checkNumberAndValue(step, chain) runs that step of
// the chain (the chain's address travels in the value, over the loopback too).
class HopFile final : public IFile {
 public:
  bool checkNumberAndValue(std::int32_t step, std::int64_t chain) override;
  void applyNumberToFile(std::int32_t) override {}
};

enum class Kind { reference, hostLoop, strand, forwarder, asio };
enum class HopKind { wrapper, future, proxy, hostItem };
enum class Start { plainThread, libraryItem, hostItem };

// One hop: from the body where the chain is to the next body, synchronously. A wrapper's call into
// `target`, callOnActiveObject(...).get() on it, a call through the proxy of `pair` (posted to
// the pair's proxy side, which calls its stub side, where the next body runs), or the host's own
// item posted to `target` with postFunction, which the caller waits for on a latch of its own
// (a wait the registry cannot see).
struct Hop {
  HopKind kind;
  int target;  // where the next body runs
  int pair;    // for a proxy hop
};

// The test's world: active objects, what the model knows the registry knows of them, the wiring.
// Threads: the test's thread builds and changes it between rounds; chains only read it.
class World {
 public:
  struct Ao {
    Kind kind = Kind::reference;
    int context = -1;  // which thread (or strand) runs its items; shared ones share it
    int loop = -1;
    bool tells = false;
    int forwardsTo = -1;
    int group = 0;
    std::shared_ptr<IActiveObject> object;
    std::string name;
    // The model of the registry: the threads where an item of the library's ran for this address
    // (traces), whether a pool thread left one (unknown which), the loop generation its LoopThread
    // was bound at.
    std::set<int> traces;
    bool traceOnPool = false;
    int boundAt = -1;
  };
  static Ao aoOf(Kind kind, int context) {
    Ao ao;
    ao.kind = kind;
    ao.context = context;
    return ao;
  }
  struct Context {
    Kind kind;
    int loop = -1;
    int thread = -1;  // the model's tag of the thread that runs it now; -1 for a strand
  };
  struct Pair {
    int proxySide;
    int stubSide;
  };

  explicit World(std::uint64_t seed);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  std::mt19937_64& random() { return random_; }
  int pick(int count) { return static_cast<int>(random_() % static_cast<std::uint64_t>(count)); }
  bool chance(int percent) { return pick(100) < percent; }

  std::vector<Ao>& aos() { return aos_; }
  std::vector<Context>& contexts() { return contexts_; }
  std::vector<Pair>& pairs() { return pairs_; }
  IActiveObject& object(int ao) { return *aos_.at(static_cast<std::size_t>(ao)).object; }
  IFile& file(int ao) { return *files_.at(static_cast<std::size_t>(ao)); }
  IFile& proxy(int pair) { return *proxies_.at(static_cast<std::size_t>(pair)); }
  const Ao& ao(int index) const { return aos_.at(static_cast<std::size_t>(index)); }
  int contextOf(int ao) const { return aos_.at(static_cast<std::size_t>(ao)).context; }

  // Events between rounds.
  void replaceLoopThread();
  void remakeHostActiveObject();
  void rewire();

  // The model's side effects of an item of the library's run on `ao` (a trace, and a bind of the
  // LoopThread of what it forwards to), and of the host's own item (only the bind).
  void libraryItemRan(int ao);
  void hostItemRan(int ao);

  std::string describe() const;
  // The name of the active object at `address`, as the world calls it.
  std::string nameOf(const IActiveObject* address) const {
    for (const auto& ao : aos_) {
      if (ao.object.get() == address) return ao.name;
    }
    return "an active object not in the world";
  }

 private:
  void wire();
  void unwire();
  void drain();
  void makeHostActiveObject(std::size_t slot, int loop, bool tells);

  std::mt19937_64 random_;
  int nextThreadTag_ = 0;
  std::vector<std::unique_ptr<HostLoop>> loops_;
  std::vector<int> loopContext_;
  std::unique_ptr<HostPool> pool_;
  std::vector<std::unique_ptr<SameAddress>> sameAddress_;  // one per host active object
  std::vector<Ao> aos_;
  std::vector<Context> contexts_;
  std::vector<Pair> pairs_;
  std::vector<std::shared_ptr<IFile>> files_;
  std::vector<std::shared_ptr<IFile>> proxies_;
  std::vector<std::shared_ptr<void>> keep_;  // stubs and connections of the proxies
#if defined(QEL_RANDOM_WITH_ASIO)
  // An asio io_context run by one thread of its own, under an adapter that says so.
  struct AsioThread {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread{[this] { context.run(); }};
  };
  std::unique_ptr<AsioThread> asio_;
#endif
};

// What the model says of a chain.
struct Verdict {
  int cycleAt = -1;  // the hop that closes a cycle, or -1 for an acyclic chain

  bool limit = false;  // the closing hop is one the registry's header calls a limit
  std::string why;     // for a limit: which
};

// One chain: where it starts, its hops, and what happened when it ran.
// Threads: made and read by the test's thread; its steps run on the chain's threads, one at a time.
class Chain : public std::enable_shared_from_this<Chain> {
 public:
  Chain(World& world, Start start, int first, std::vector<Hop> hops)
      : world_(world),
        start_(start),
        first_(first),
        hops_(std::move(hops)),
        entered_(hops_.size() + 1),
        abandoned_(hops_.size() + 1),
        getter_(hops_.size() + 1),
        passedOn_(hops_.size() + 1) {}

  // The model's verdict; with `apply`, also the model's side effects of running the chain (up to
  // its refusal).
  Verdict judge(bool apply);
  // Runs the chain from its start; false when it did not end within the bound.
  bool run();
  // Runs body `step`: where hop step-1 arrived (step 0: the start).
  void step(int step);

  // The hops whose wait was refused (not a refusal passed on from further down the chain).
  std::set<int> refusedAt() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusedAt_;
  }
  bool refused() const { return refused_; }
  const std::string& error() const { return error_; }
  std::string describe() const;

 private:
  void hop(int index);
  void hostHop(int target, int next);
  void finish(const std::function<void()>& body);

  World& world_;
  const Start start_;
  const int first_;  // the start's active object (item starts)
  const std::vector<Hop> hops_;
  std::vector<std::atomic<bool>> entered_;
  // A body whose future's get() was refused: its item still runs later, and then does nothing.
  std::vector<std::atomic<bool>> abandoned_;
  // The thread whose future's get() waits for a body; the body waits until the registry lists that
  // wait, so that the chain's waits are registered in the chain's order (a cycle is then refused at
  // the hop that closes it, not at the get() that a chain run on ahead of it closed first).
  std::vector<std::atomic<std::thread::id>> getter_;
  // A body that passed on a refusal from further down.
  std::vector<std::atomic<bool>> passedOn_;
  std::atomic<int> active_{0};  // bodies running now
  mutable std::mutex mutex_;
  std::set<int> refusedAt_;  // guarded by mutex_
  bool refused_ = false;     // guarded by mutex_ until run() returned
  std::string error_;        // guarded by mutex_ until run() returned
  Gate done_;
};

// ---- World ----

inline World::World(std::uint64_t seed) : random_(seed) {
  const auto newContext = [&](Kind kind, int loop) {
    contexts_.push_back(Context{kind, loop, kind == Kind::strand ? -1 : nextThreadTag_++});
    return static_cast<int>(contexts_.size() - 1);
  };
  const int references = 2 + pick(2);
  for (int i = 0; i < references; ++i) {
    Ao ao = aoOf(Kind::reference, newContext(Kind::reference, -1));
    auto reference = ReferenceActiveObject::create("R" + std::to_string(i));
    reference->setErrorHandler({});
    ao.object = reference;
    ao.name = "R" + std::to_string(i);
    aos_.push_back(std::move(ao));
  }
  const int loops = 1 + pick(2);
  for (int l = 0; l < loops; ++l) {
    loops_.push_back(std::make_unique<HostLoop>());
    loops_.back()->start();
    loopContext_.push_back(newContext(Kind::hostLoop, l));
    const int onIt = 1 + pick(3);
    for (int i = 0; i < onIt; ++i) {
      sameAddress_.push_back(std::make_unique<SameAddress>());
      aos_.push_back(aoOf(Kind::hostLoop, -1));
      makeHostActiveObject(sameAddress_.size() - 1, l, chance(50));
    }
  }
  pool_ = std::make_unique<HostPool>(10);
  const int strands = 1 + pick(2);
  for (int i = 0; i < strands; ++i) {
    Ao ao = aoOf(Kind::strand, newContext(Kind::strand, -1));
    ao.object = std::make_shared<HostStrand>(*pool_);
    ao.name = "S" + std::to_string(i);
    aos_.push_back(std::move(ao));
  }
#if defined(QEL_RANDOM_WITH_ASIO)
  if (chance(50)) {
    asio_ = std::make_unique<AsioThread>();
    Ao ao = aoOf(Kind::asio, newContext(Kind::asio, -1));
    ao.tells = true;
    ao.object = iface::ao::adapters::makeAsioActiveObject(asio_->context.get_executor(),
                                                          iface::ao::adapters::AsioRunBy::oneThread);
    ao.name = "A0";
    aos_.push_back(std::move(ao));
  }
#endif
  const int forwarders = 1 + pick(2);
  const int inners = static_cast<int>(aos_.size());
  for (int i = 0; i < forwarders; ++i) {
    const int inner = pick(inners);
    Ao ao = aoOf(Kind::forwarder, aos_.at(static_cast<std::size_t>(inner)).context);
    ao.forwardsTo = inner;
    ao.object = std::make_shared<Forwarder>(aos_.at(static_cast<std::size_t>(inner)).object);
    ao.name = "F" + std::to_string(i) + "(" + aos_.at(static_cast<std::size_t>(inner)).name + ")";
    aos_.push_back(std::move(ao));
  }
  // Two groups of threads, for chains run at the same time on disjoint threads.
  std::vector<int> groupOf(contexts_.size());
  for (auto& group : groupOf) group = pick(2);
  for (auto& ao : aos_) ao.group = groupOf.at(static_cast<std::size_t>(ao.context));
  wire();
}

inline World::~World() {
  unwire();
  drain();
  for (auto& ao : aos_) {
    if (ao.kind == Kind::reference || ao.kind == Kind::asio) ao.object->shutdown();
  }
  // Forwarders first, then what they forward to.
  for (auto it = aos_.rbegin(); it != aos_.rend(); ++it) it->object.reset();
  pool_.reset();
  for (auto& loop : loops_) loop->stop();
#if defined(QEL_RANDOM_WITH_ASIO)
  if (asio_) {
    asio_->work.reset();
    asio_->thread.join();
  }
#endif
}

inline void World::makeHostActiveObject(std::size_t slot, int loop, bool tells) {
  // Host active objects are laid out in slot order after the references.
  std::size_t index = 0;
  std::size_t seen = 0;
  for (; index < aos_.size(); ++index) {
    if (aos_[index].kind == Kind::hostLoop && seen++ == slot) break;
  }
  Ao& ao = aos_.at(index);
  ao.loop = loop;
  ao.context = loopContext_.at(static_cast<std::size_t>(loop));
  ao.tells = tells;
  ao.boundAt = -1;
  ao.object = sameAddress_.at(slot)->make(*loops_.at(static_cast<std::size_t>(loop)), tells);
  ao.name = "H" + std::to_string(slot) + "(L" + std::to_string(loop) + (tells ? ",told)" : ",untold)");
}

inline void World::wire() {
  const int count = static_cast<int>(aos_.size());
  for (int i = 0; i < count; ++i) {
    auto& on = aos_.at(static_cast<std::size_t>(i)).object;
    auto& other = chance(50) ? on : aos_.at(static_cast<std::size_t>(pick(count))).object;
    auto brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(on, other);
    auto stub = brokers->broker->makeFileStub(nullptr, 1, nullptr, brokers, std::make_shared<HopFile>());
    files_.push_back(brokers->broker->InterfaceBroker::getFileInstance(stub));
  }
  pairs_.clear();
  const int pairs = 2 + pick(3);
  for (int p = 0; p < pairs; ++p) {
    const int proxySide = pick(count);
    std::vector<int> sameGroup;
    for (int i = 0; i < count; ++i) {
      if (i != proxySide && aos_.at(static_cast<std::size_t>(i)).group == ao(proxySide).group) sameGroup.push_back(i);
    }
    if (sameGroup.empty()) continue;
    const int stubSide = sameGroup.at(static_cast<std::size_t>(pick(static_cast<int>(sameGroup.size()))));
    auto brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(ao(stubSide).object, ao(proxySide).object);
    auto connection = std::make_shared<proglibs::ipc2::ConnectionHandler>();
    const int id = 10 + p;
    keep_.push_back(brokers->broker->makeFileStub(nullptr, id, connection, brokers, std::make_shared<HopFile>()));
    proxies_.push_back(std::dynamic_pointer_cast<IFile>(brokers->broker->makeFileProxy(id, connection, brokers)));
    keep_.push_back(connection);
    pairs_.push_back(Pair{proxySide, stubSide});
  }
}

inline void World::unwire() {
  // Every wrapper posts its release to its active object, which runs it as an item of the
  // library's; the stub sides of the pairs likewise.
  for (int i = 0; i < static_cast<int>(aos_.size()); ++i) libraryItemRan(i);
  files_.clear();
  proxies_.clear();
  keep_.clear();
  pairs_.clear();
}

// Lets everything queued so far run.
inline void World::drain() {
  for (int round = 0; round < 2; ++round) {
    for (auto& ao : aos_) {
      if (ao.kind == Kind::forwarder) continue;
      Gate ran;
      if (ao.kind == Kind::hostLoop) {
        loops_.at(static_cast<std::size_t>(ao.loop))->post([&] { ran.open(); });
      } else {
        ASSERT_TRUE(ao.object->postFunction([&] { ran.open(); }));
      }
      ASSERT_TRUE(ran.wait()) << "an active object did not drain";
    }
  }
}

inline void World::libraryItemRan(int index) {
  Ao& ao = aos_.at(static_cast<std::size_t>(index));
  const Context& context = contexts_.at(static_cast<std::size_t>(ao.context));
  if (context.thread < 0) {
    ao.traceOnPool = true;
  } else {
    ao.traces.insert(context.thread);
  }
  hostItemRan(index);
}

inline void World::hostItemRan(int index) {
  for (int at = index; at >= 0; at = aos_.at(static_cast<std::size_t>(at)).forwardsTo) {
    Ao& ao = aos_.at(static_cast<std::size_t>(at));
    if ((ao.kind == Kind::hostLoop || ao.kind == Kind::asio) && ao.tells) {
      ao.boundAt = contexts_.at(static_cast<std::size_t>(ao.context)).thread;
    }
  }
}

inline void World::replaceLoopThread() {
  const int loop = pick(static_cast<int>(loops_.size()));
  loops_.at(static_cast<std::size_t>(loop))->stop();
  loops_.at(static_cast<std::size_t>(loop))->start();
  Context& context = contexts_.at(static_cast<std::size_t>(loopContext_.at(static_cast<std::size_t>(loop))));
  // The ended thread's entries went with its slot.
  for (auto& ao : aos_) ao.traces.erase(context.thread);
  context.thread = nextThreadTag_++;
}

inline void World::remakeHostActiveObject() {
  // One that no forwarder holds.
  std::vector<std::size_t> candidates;
  std::size_t slot = 0;
  for (std::size_t i = 0; i < aos_.size(); ++i) {
    if (aos_[i].kind != Kind::hostLoop) continue;
    const bool forwarded =
        std::any_of(aos_.begin(), aos_.end(), [&](const Ao& ao) { return ao.forwardsTo == static_cast<int>(i); });
    if (!forwarded) candidates.push_back(slot);
    ++slot;
  }
  if (candidates.empty()) return;
  const std::size_t chosen = candidates.at(static_cast<std::size_t>(pick(static_cast<int>(candidates.size()))));
  unwire();
  drain();
  std::size_t index = 0;
  for (std::size_t seen = 0; index < aos_.size(); ++index) {
    if (aos_[index].kind == Kind::hostLoop && seen++ == chosen) break;
  }
  Ao& ao = aos_.at(index);
  // One that told the registry forgets its name, and with it the traces of its items.
  if (ao.tells) {
    ao.traces.clear();
    ao.traceOnPool = false;
  }
  ao.object.reset();
  makeHostActiveObject(chosen, pick(static_cast<int>(loops_.size())), chance(50));
  // The loop it is on now may be in the other group: it joins that one.
  ao.group = 0;
  for (const auto& other : aos_) {
    if (&other != &ao && other.context == ao.context) ao.group = other.group;
  }
  wire();
}

inline void World::rewire() {
  unwire();
  drain();
  wire();
}

inline std::string World::describe() const {
  std::string text;
  for (std::size_t i = 0; i < aos_.size(); ++i) {
    text += std::to_string(i) + "=" + aos_[i].name + "[ctx" + std::to_string(aos_[i].context) + ",g" +
            std::to_string(aos_[i].group) + ",traces";
    for (int trace : aos_[i].traces) text += " t" + std::to_string(trace);
    if (aos_[i].traceOnPool) text += " pool";
    text += "] ";
  }
  for (const auto& context : contexts_) text += "thread t" + std::to_string(context.thread) + " ";
  for (const auto& pair : pairs_) {
    text += "pair(" + aos_.at(static_cast<std::size_t>(pair.proxySide)).name + "->" +
            aos_.at(static_cast<std::size_t>(pair.stubSide)).name + ") ";
  }
  return text;
}

// ---- Chain ----

inline std::string Chain::describe() const {
  static const char* const starts[] = {"plain thread", "library item on ", "host item on "};
  std::string text = starts[static_cast<int>(start_)];
  if (start_ != Start::plainThread) text += world_.ao(first_).name;
  for (const auto& hop : hops_) {
    switch (hop.kind) {
      case HopKind::wrapper:
        text += " =W=> " + world_.ao(hop.target).name;
        break;
      case HopKind::future:
        text += " =F=> " + world_.ao(hop.target).name;
        break;
      case HopKind::hostItem:
        text += " =H=> " + world_.ao(hop.target).name;
        break;
      case HopKind::proxy:
        text += " =P=> " + world_.ao(world_.pairs().at(static_cast<std::size_t>(hop.pair)).proxySide).name + " => " +
                world_.ao(hop.target).name;
        break;
    }
  }
  return text;
}

inline Verdict Chain::judge(bool apply) {
  Verdict verdict;
  std::set<int> waiting;  // contexts waiting (or running) in the chain
  std::set<int> marked;   // active objects the chain entered through the library's posts
  std::set<int> bound;    // host active objects whose LoopThread an item of the chain bound
  const auto binds = [&](int ao) {
    for (int at = ao; at >= 0; at = world_.ao(at).forwardsTo) bound.insert(at);
  };
  std::vector<int> order;      // the contexts in the order the chain reached them
  std::set<int> hostWaitFrom;  // contexts that wait for the next one on a latch of the host's
  int current = -1;
  if (start_ != Start::plainThread) {
    binds(first_);
    current = world_.contextOf(first_);
    waiting.insert(current);
    order.push_back(current);
    if (start_ == Start::libraryItem) {
      marked.insert(first_);
      if (apply) world_.libraryItemRan(first_);
    } else if (apply) {
      world_.hostItemRan(first_);
    }
  }
  for (int index = 0; index < static_cast<int>(hops_.size()); ++index) {
    const Hop& hop = hops_[static_cast<std::size_t>(index)];
    struct Wait {
      int target;
      bool held;
      bool host = false;
    };
    std::vector<Wait> waits;
    if (hop.kind == HopKind::proxy) {
      waits.push_back({world_.pairs().at(static_cast<std::size_t>(hop.pair)).proxySide, true});
      waits.push_back({hop.target, true});
    } else if (hop.kind == HopKind::hostItem) {
      waits.push_back({hop.target, false, true});
    } else {
      waits.push_back({hop.target, hop.kind == HopKind::wrapper});
    }
    for (const Wait& wait : waits) {
      const int context = world_.contextOf(wait.target);
      if (wait.held && context == current) continue;  // straight through on the same thread
      if (waiting.count(context) != 0) {
        verdict.cycleAt = index;
        // A host's latch in the cycle (or closing it) hides a wait from the registry.
        const auto from = std::find(order.begin(), order.end(), context);
        const bool throughHostWait =
            wait.host || std::any_of(from, order.end(), [&](int c) { return hostWaitFrom.count(c) != 0; });
        if (throughHostWait) {
          verdict.limit = true;
          verdict.why = "a cycle through the host's own wait";
          return verdict;
        }
        const World::Ao& target = world_.ao(wait.target);
        const World::Context& where = world_.contexts().at(static_cast<std::size_t>(context));
        if (marked.count(wait.target) != 0) return verdict;
        // A reference active object's thread is known as its own from the thread's start.
        if (target.kind == Kind::reference) return verdict;
        if ((target.kind == Kind::hostLoop || target.kind == Kind::asio) && target.tells &&
            (target.boundAt == where.thread || bound.count(wait.target) != 0)) {
          return verdict;
        }
        if (!wait.held) {
          verdict.limit = true;
          verdict.why = "a get() on an active object no thread is known to run";
        } else if (target.traceOnPool) {
          verdict.limit = true;
          verdict.why = "an active object whose items ran on pool threads";
        } else if (!target.traces.empty() && target.traces.count(where.thread) == 0) {
          verdict.limit = true;
          verdict.why = "an active object whose last items ran on another thread";
        }
        return verdict;
      }
      if (current >= 0 && wait.host) hostWaitFrom.insert(current);
      waiting.insert(context);
      order.push_back(context);
      binds(wait.target);
      if (wait.host) {
        if (apply) world_.hostItemRan(wait.target);
      } else {
        marked.insert(wait.target);
        if (apply) world_.libraryItemRan(wait.target);
      }
      current = context;
    }
  }
  return verdict;
}

inline void Chain::hop(int index) {
  const Hop& hop = hops_.at(static_cast<std::size_t>(index));
  const int next = index + 1;
  const auto address = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(this));
  try {
    switch (hop.kind) {
      case HopKind::wrapper:
        world_.file(hop.target).checkNumberAndValue(next, address);
        break;
      case HopKind::future:
        getter_.at(static_cast<std::size_t>(next)).store(std::this_thread::get_id());
        world_.object(hop.target).callOnActiveObject([chain = shared_from_this(), next] { chain->step(next); }).get();
        break;
      case HopKind::proxy:
        world_.proxy(hop.pair).checkNumberAndValue(next, address);
        break;
      case HopKind::hostItem:
        hostHop(hop.target, next);
        break;
    }
  } catch (const std::system_error& e) {
    // The hop refused here is the one whose next body did not pass the refusal on.
    if (isRefusedCycle(e) && !passedOn_.at(static_cast<std::size_t>(next)).load()) {
      abandoned_.at(static_cast<std::size_t>(next)).store(true);
      std::lock_guard<std::mutex> lock(mutex_);
      refusedAt_.insert(index);
    }
    throw;
  }
}

// Posts body `next` to `target` as the host's own item and waits for it on a latch, handing its
// refusal (or other error) back as a wrapper's call would.
inline void Chain::hostHop(int target, int next) {
  struct Handover {
    Gate done;
    std::exception_ptr error;
  };
  auto handover = std::make_shared<Handover>();
  const bool posted = world_.object(target).postFunction([chain = shared_from_this(), handover, next] {
    try {
      chain->step(next);
    } catch (...) {
      handover->error = std::current_exception();
    }
    handover->done.open();
  });
  if (!posted) throw std::runtime_error("the host's item was not posted");
  if (!handover->done.wait(2 * kChainBound)) throw std::runtime_error("the host's item never ran");
  if (handover->error) std::rethrow_exception(handover->error);
}

inline void Chain::step(int index) {
  if (abandoned_.at(static_cast<std::size_t>(index)).load()) return;
  struct Active {
    std::atomic<int>& count;
    explicit Active(std::atomic<int>& counter) : count(counter) { ++count; }
    ~Active() { --count; }
  } active(active_);
  if (index > 0 && hops_.at(static_cast<std::size_t>(index - 1)).kind == HopKind::future) {
    const std::thread::id getter = getter_.at(static_cast<std::size_t>(index)).load();
    const IActiveObject* target = &world_.object(hops_.at(static_cast<std::size_t>(index - 1)).target);
    const auto listed = [&] {
      for (const auto& wait : iface::ao::waits::waitsInFlight()) {
        if (wait.thread == getter && wait.waitsFor == target) return true;
      }
      return false;
    };
    if (!waitUntil([&] { return abandoned_.at(static_cast<std::size_t>(index)).load() || listed(); }, kChainBound)) {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = "the get() of hop " + std::to_string(index - 1) + " was never listed";
    }
    if (abandoned_.at(static_cast<std::size_t>(index)).load()) return;
  }
  entered_.at(static_cast<std::size_t>(index)).store(true);
  const int at = index == 0 ? first_ : hops_.at(static_cast<std::size_t>(index - 1)).target;
  if ((index > 0 || start_ != Start::plainThread) && !world_.object(at).isCurrentThread()) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = "body " + std::to_string(index) + " ran off its active object's thread";
  }
  if (index == static_cast<int>(hops_.size())) return;
  try {
    hop(index);
  } catch (const std::system_error& e) {
    if (isRefusedCycle(e)) passedOn_.at(static_cast<std::size_t>(index)).store(true);
    throw;
  }
}

inline void Chain::finish(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isRefusedCycle(e)) {
      refused_ = true;
    } else {
      error_ = e.what();
    }
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = e.what();
  }
  done_.open();
}

inline bool Chain::run() {
  const auto body = [this] { finish([this] { step(0); }); };
  switch (start_) {
    case Start::plainThread: {
      std::thread thread(body);
      if (!done_.wait(kChainBound)) {
        thread.detach();
        return false;
      }
      thread.join();
      break;
    }
    case Start::libraryItem: {
      auto future = world_.object(first_).callOnActiveObject([body] { body(); });
      if (!done_.wait(kChainBound)) return false;
      future.get();
      break;
    }
    case Start::hostItem:
      if (!world_.object(first_).postFunction(body)) {
        error_ = "the host item was refused";
        return true;
      }
      if (!done_.wait(kChainBound)) return false;
      break;
  }
  // A body that ran on past a refused get() ends too before the next chain.
  return waitUntil([this] { return active_.load() == 0; }, kChainBound);
}

inline bool HopFile::checkNumberAndValue(std::int32_t step, std::int64_t chain) {
  reinterpret_cast<Chain*>(static_cast<std::intptr_t>(chain))->step(step);
  return true;
}

}  // namespace qel::testing::random
