// Active objects whose implementations call one another along a route, for the tests of cycles of
// synchronous calls.
//
// A route names the active objects a call visits and how it gets from one to the next: "A>B>A" is
// a call into A, which calls B synchronously, which calls A synchronously; "A~B>C" is a call into
// A, which notifies B and returns, and B then calls C synchronously. Every node is an
// IFilemanager (getTextByNumberTextAndNumber follows the rest of a route and returns the path it
// took, "A>B>A") and an IFileRecoveryListener (notifyObject runs a Task: the rest of a route,
// started from the notified node), served through a broker on the node's own active object. A
// route ending in "!" ("A>B!") makes its last node throw std::runtime_error.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "activeobjects/ReferenceActiveObject.h"
#include "broker/ActiveObjectInterfaceBroker.h"
#include "tests/support/Bounded.h"
#include "tests/support/Refusal.h"

namespace qel::testing::cycles {

using iface::ao::ReferenceActiveObject;
using iface::filemanageri::IFile;
using iface::filemanageri::IFilemanager;
using iface::filemanageri::IFileRecoveryListener;
using iface::filemanageri::InterfaceBrokers;

// True for the error a refused cycle of synchronous calls throws.
// Where a route ended: the path it took, or the refusal that stopped it.
struct Outcome {
  std::string path;      // e.g. "A>B>C"; empty when refused
  bool refused = false;  // a std::system_error(resource_deadlock_would_occur) came back
  std::string error;     // what() of any other exception, which the tests treat as a fault
};

// Meets `parties` threads: each blocks in arriveAndWait() until all have arrived, at most for its
// bound. One use. Any thread.
class Barrier {
 public:
  explicit Barrier(std::size_t parties) : parties_(parties) {}
  bool arriveAndWait(std::chrono::milliseconds bound = kWaitBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (++arrived_ == parties_) cond_.notify_all();
    return cond_.wait_for(lock, bound, [this] { return arrived_ >= parties_; });
  }

 private:
  const std::size_t parties_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::size_t arrived_ = 0;  // guarded by mutex_
};

// What a notification hands a node: the rest of a route to follow from there, optionally after
// meeting other nodes at a barrier (so that their calls are made at the same moment), and where
// the outcome goes.
struct Task {
  std::string route;
  std::shared_ptr<Barrier> barrier;
  std::function<void(Outcome)> done;
};

class Mesh;

// One node: follows routes on its active object's thread. Threads: only ever called on its active
// object's thread (it checks); counters may be read from any thread.
class Node final : public IFilemanager, public IFileRecoveryListener {
 public:
  Node(char name, Mesh& mesh) : name_(name), mesh_(mesh) {}

  std::string getTextByNumberTextAndNumber(std::int32_t, const std::string& route, std::int32_t) override;
  void notifyObject(std::shared_ptr<void> object) override;

  // Follows `route` (">B...", "~B..." or "" to stop here) and returns the path from this node on.
  // A refused synchronous hop is recorded in the mesh and its error goes on to the caller.
  std::string follow(const std::string& route);

  std::size_t calls() const { return calls_.load(); }

  void applyText(const std::string&) override { unused(); }
  std::shared_ptr<IFile> getFileByNumber(std::int32_t) override { return unused(), nullptr; }
  std::shared_ptr<IFile> getFileByNumberAndValue(std::int32_t, std::int64_t) override { return unused(), nullptr; }
  std::shared_ptr<IFile> getFileByNumberTextAndValue(std::int32_t, const std::string&, std::int64_t) override {
    return unused(), nullptr;
  }
  void applyNumber(std::int32_t) override { unused(); }
  void applyOtherNumber(std::int32_t) override { unused(); }
  void applyNumbers(const std::vector<std::uint32_t>&) override { unused(); }
  std::string getText() override { return unused(), std::string(); }
  void applyObject(std::shared_ptr<void>) override { unused(); }

 private:
  static void unused() { throw std::logic_error("not used by the cycle tests"); }
  void enter();

  const char name_;
  Mesh& mesh_;
  std::atomic<std::size_t> calls_{0};
};

// A set of named nodes, each on a reference active object of its own, served through a broker
// whose stub active object is the node's. The wrapper of a node has the node's active object as
// its other active object too, unless `otherOf` names another node's (e.g. {{'B', 'A'}}: B's
// wrappers ask A's active object whether a caller runs on A). `serve`, when given, puts an active
// object of the test's in front of a node's reference active object for its broker.
// Threads: the wrappers may be called from any thread. Destruction drops the wrappers and shuts
// the active objects down.
class Mesh {
 public:
  using IActiveObject = iface::ao::IActiveObject;
  // Gives the active object a node's broker uses, made from the node's reference active object.
  using Serve = std::function<std::shared_ptr<IActiveObject>(char, std::shared_ptr<ReferenceActiveObject>)>;

  explicit Mesh(const std::string& names, const std::map<char, char>& otherOf = {}, const Serve& serve = {}) {
    for (char name : names) {
      auto activeObject = ReferenceActiveObject::create(std::string(1, name));
      activeObject->setErrorHandler({});  // a refusal an implementation passes on leaves its item
      activeObjects_[name] = activeObject;
      nodes_[name] = std::make_shared<Node>(name, *this);
    }
    for (char name : names) {
      std::shared_ptr<IActiveObject> own = activeObjects_.at(name);
      if (serve) own = serve(name, activeObjects_.at(name));
      served_[name] = own;
      auto found = otherOf.find(name);
      std::shared_ptr<IActiveObject> other = found == otherOf.end() ? own : activeObjects_.at(found->second);
      auto brokers = iface::filemanageri::MakeActiveObjectInterfaceBrokers(own, other);
      auto& broker = *brokers->broker;
      auto managerStub = broker.makeFilemanagerStub(nullptr, 1, nullptr, brokers, nodes_.at(name));
      auto listenerStub = broker.makeFileRecoveryListenerStub(nullptr, 2, nullptr, brokers, nodes_.at(name));
      managers_[name] = broker.InterfaceBroker::getFilemanagerInstance(managerStub);
      listeners_[name] = broker.InterfaceBroker::getFileRecoveryListenerInstance(listenerStub);
    }
  }
  ~Mesh() {
    managers_.clear();
    listeners_.clear();
    for (auto& [name, activeObject] : activeObjects_) activeObject->shutdown();
  }
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  IFilemanager& manager(char name) const { return *managers_.at(name); }
  IFileRecoveryListener& listener(char name) const { return *listeners_.at(name); }
  ReferenceActiveObject& activeObject(char name) const { return *activeObjects_.at(name); }
  // The active object the node's broker runs its calls on (its own, unless `serve` gave another).
  IActiveObject& servedBy(char name) const { return *served_.at(name); }
  Node& node(char name) const { return *nodes_.at(name); }

  // Calls the route's first node synchronously from a thread of its own (a client thread) and
  // returns where the route ended. Aborts the binary when the call has not returned within the
  // bound: a hung active object cannot be abandoned.
  Outcome run(const std::string& route) {
    Outcome outcome;
    BoundedThread client([&] { outcome = capture([&] { return entry(route); }); }, "a client of the mesh");
    EXPECT_TRUE(client.finishWithin()) << route << " did not return";
    return outcome;
  }

  // Runs the route's first node as the host's own item on its active object (posted with
  // postFunction, not by the library), which follows the rest from there; bounded like run().
  Outcome runFromHostItem(const std::string& route) {
    Outcome outcome;
    Gate done;
    EXPECT_TRUE(activeObject(route.at(0)).postFunction([&] {
      outcome = capture([&] { return std::string(1, route.at(0)) + node(route.at(0)).follow(route.substr(1)); });
      done.open();
    }));
    if (!done.wait()) {
      std::fprintf(stderr, "%s did not return from the host's item: aborting\n", route.c_str());
      std::abort();
    }
    return outcome;
  }

  // Runs `make` and turns its result or exception into an Outcome.
  template <class Make>
  static Outcome capture(Make&& make) {
    Outcome outcome;
    try {
      outcome.path = make();
    } catch (const std::system_error& e) {
      outcome.refused = isRefusedCycle(e);
      if (!outcome.refused) outcome.error = e.what();
    } catch (const std::exception& e) {
      outcome.error = e.what();
    }
    return outcome;
  }

  // The synchronous hops that were refused, as "C>A", in the order they were refused.
  std::vector<std::string> refusals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusals_;
  }
  // What the nodes noticed that must not happen (a call off its active object's thread).
  std::vector<std::string> faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
  }
  void noteRefusal(std::string hop) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_.push_back(std::move(hop));
  }
  void noteFault(std::string fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(std::move(fault));
  }

  // Outcomes of routes continued by a notification without a Task of their own ("A~B>C").
  void noteContinued(Outcome outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    continued_.push_back(std::move(outcome));
    continuedCond_.notify_all();
  }
  // Waits (bounded) until `count` continued routes have ended and returns them all.
  std::vector<Outcome> waitForContinued(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(continuedCond_.wait_for(lock, kWaitBound, [&] { return continued_.size() >= count; }));
    return continued_;
  }

  // The route from its first node on, through the first node's wrapper.
  std::string entry(const std::string& route) {
    return manager(route.at(0)).getTextByNumberTextAndNumber(0, route.substr(1), 0);
  }

 private:
  std::map<char, std::shared_ptr<ReferenceActiveObject>> activeObjects_;
  std::map<char, std::shared_ptr<IActiveObject>> served_;
  std::map<char, std::shared_ptr<Node>> nodes_;
  std::map<char, std::shared_ptr<IFilemanager>> managers_;
  std::map<char, std::shared_ptr<IFileRecoveryListener>> listeners_;
  mutable std::mutex mutex_;
  std::condition_variable continuedCond_;
  std::vector<std::string> refusals_;  // guarded by mutex_
  std::vector<std::string> faults_;    // guarded by mutex_
  std::vector<Outcome> continued_;     // guarded by mutex_
};

inline void Node::enter() {
  ++calls_;
  if (!mesh_.servedBy(name_).isCurrentThread()) mesh_.noteFault(std::string(1, name_) + " ran off its thread");
}

inline std::string Node::getTextByNumberTextAndNumber(std::int32_t, const std::string& route, std::int32_t) {
  enter();
  return std::string(1, name_) + follow(route);
}

inline void Node::notifyObject(std::shared_ptr<void> object) {
  enter();
  auto task = std::static_pointer_cast<Task>(std::move(object));
  if (task->barrier && !task->barrier->arriveAndWait()) mesh_.noteFault("a barrier was not met in time");
  Outcome outcome = Mesh::capture([&] { return std::string(1, name_) + follow(task->route); });
  task->done(std::move(outcome));
}

inline std::string Node::follow(const std::string& route) {
  if (route.empty()) return {};
  if (route == "!") throw std::runtime_error("the implementation was asked to fail");
  const char how = route.at(0);
  const char next = route.at(1);
  std::string rest = route.substr(2);
  if (how == '~') {
    auto task = std::make_shared<Task>();
    task->route = std::move(rest);
    task->done = [&mesh = mesh_](Outcome outcome) { mesh.noteContinued(std::move(outcome)); };
    mesh_.listener(next).notifyObject(std::move(task));
    return std::string("~") + next;  // the notified node's own path comes as a continued outcome
  }
  const std::size_t entered = mesh_.node(next).calls();
  try {
    return ">" + mesh_.manager(next).getTextByNumberTextAndNumber(0, rest, 0);
  } catch (const std::system_error& e) {
    // The hop refused here is the one whose target never ran; the others pass the error on. (Read
    // only where routes run one at a time: other traffic into `next` would blur it.)
    if (isRefusedCycle(e) && mesh_.node(next).calls() == entered) mesh_.noteRefusal({name_, '>', next});
    throw;
  }
}

}  // namespace qel::testing::cycles
