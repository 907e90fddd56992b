// What the event-loop adapters share above the item: accepting, counting and refusing work, a
// shut-down that waits for what was accepted, and letting go of the loop once that has settled.
// Each adapter adds only how an item reaches its loop and how it knows the loop's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "../../dispatch/Action.h"
#include "../../dispatch/WaitRegistry.h"
#include "../../external/IActiveObject.h"
#include "LoopItem.h"

namespace qel::iface::ao::adapters::detail {

// What an adapter holds of its loop (an executor, a reference to a context, an object pointer),
// made to be let go of while other threads may still ask about it: use() runs a reader on it, or
// answers without it once it was let go of; letGo() waits for the readers in flight, then
// destroys it.
//
// Threads: any thread may call use(), isLetGo() and letGo() at the same time; get() only a thread
// that knows it was not let go of yet (one whose entry in the ledger is unsettled).
// Blocking: letGo() yields until the readers in flight are done (each holds it for one reader).
// Destruction: destroys what it still holds.
template <class T>
class LoopReference {
 public:
  template <class... A>
  explicit LoopReference(std::in_place_t, A&&... arguments) : value_(std::in_place, std::forward<A>(arguments)...) {}
  LoopReference(const LoopReference&) = delete;
  LoopReference& operator=(const LoopReference&) = delete;

  // Returns reader(value), or `otherwise` once it was let go of.
  template <class R, class Reader>
  R use(R otherwise, Reader&& reader) const {
    Use use(users_);
    if (!use.admitted) return otherwise;
    return std::forward<Reader>(reader)(*value_);
  }
  T& get() noexcept { return *value_; }
  bool isLetGo() const noexcept { return (users_.load() & kLetGo) != 0; }
  // Destroys the value once no reader holds it; the first call does, later ones return at once.
  void letGo() noexcept {
    if ((users_.fetch_or(kLetGo) & kLetGo) != 0) return;
    while ((users_.load() & ~kLetGo) != 0) std::this_thread::yield();
    value_.reset();
  }

 private:
  static constexpr std::size_t kLetGo = ~(~std::size_t{0} >> 1);  // the top bit; the rest count readers

  // One reader's hold, given back when it ends, also by an exception.
  struct Use {
    explicit Use(std::atomic<std::size_t>& users) noexcept
        : users_(users), admitted((users.fetch_add(1) & kLetGo) == 0) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { users_.fetch_sub(1); }
    std::atomic<std::size_t>& users_;
    const bool admitted;
  };

  mutable std::atomic<std::size_t> users_{0};
  std::optional<T> value_;
};

// The state an adapter shares with its items: the ledger and what the adapter holds of its loop,
// let go of once shutdown() has settled (or when the adapter is destroyed, whichever comes first).
// An adapter that needs more shared state derives from it.
// Threads: as Ledger and LoopReference. Ownership: shared (std::shared_ptr) by the adapter and
// every item it handed over. Destruction: destroys what it still holds of the loop.
template <class Loop>
class LoopState : public Ledger {
 public:
  template <class... A>
  explicit LoopState(std::thread::id loopThread, A&&... arguments)
      : Ledger(loopThread), loop(std::in_place, std::forward<A>(arguments)...) {}

  LoopReference<Loop> loop;

 protected:
  void letGoOfLoop() noexcept override { loop.letGo(); }
};

// The base of an event-loop adapter `Adapter` (which derives from it and is final), sharing
// `State` (a LoopState) with its items. `Adapter` provides isCurrentThread() and a
// post(LoopItem<Payload>&&) for both payloads that hands the item to its loop, or throws
// std::runtime_error when the loop refuses it (the item, destroyed then, settles its own entry).
//
// Threads: every operation may be called from any thread at the same time.
// Ownership: shares its state with every item it handed over, so an item may outlive it; the
// adapter lets go of its loop once shutdown() has settled, so it may then outlive the loop.
// Blocking: shutdown() blocks, unless called on the loop's own thread, until every item accepted
// before has run and been destroyed there and the adapter has let go of its loop; the loop must
// keep running until it returns. Called on the loop's thread it does not wait, and the last item
// to settle lets go of the loop.
// Destruction: does not wait and does not shut down; queued items still run. It lets go of the
// loop at once (a loop that is gone must have been shut down first).
template <class Adapter, class State>
class LoopActiveObject : public IActiveObject {
 public:
  LoopActiveObject(const LoopActiveObject&) = delete;
  LoopActiveObject& operator=(const LoopActiveObject&) = delete;

  // Does nothing: the host runs its loop itself.
  void start() override {}
  // Stops accepting work and waits until what was accepted has run, as the class comment says.
  void shutdown() override {
    state_->close();
    if (!self().isCurrentThread()) state_->waitUntilSettled();
  }
  // Hands `action` to the loop; throws std::runtime_error after shutdown() or when the loop
  // refuses it.
  void postAction(std::shared_ptr<IAction> action) override {
    checkBoundThread();
    if (!state_->admit())
      throw std::runtime_error(std::string(name_) + " active object: shut down, accepts no more work");
    HandOver handOver(*state_);
    self().post(LoopItem<std::shared_ptr<IAction>>(state_, std::move(action)));
  }
  std::size_t queuedItems() const override { return state_->queued(); }
  // Names the adapter in the wait registry's snapshots (waits::waitsInFlight); by default it is
  // named after its loop ("asio", "GLib", "Qt"). Any thread.
  void setName(const std::string& name) noexcept { waits::nameActiveObject(this, name.c_str()); }
  // Hands a copy of `function` to the loop; false (nothing copied) after shutdown() or when the
  // copy or the post fails.
  bool postFunction(const std::function<void()>& function) noexcept override {
    if (state_->closed()) return false;
    checkBoundThread();
    try {
      std::function<void()> copy(function);
      if (!state_->admit()) return false;
      HandOver handOver(*state_);
      self().post(LoopItem<std::function<void()>>(state_, std::move(copy)));
      return true;
    } catch (...) {  // the item, if made, settled itself when it was destroyed
      return false;
    }
  }

 protected:
  // `name` names the adapter in its error messages; it must outlive the adapter (a literal).
  LoopActiveObject(const char* name, std::shared_ptr<State> state) : name_(name), state_(std::move(state)) {
    state_->loopThread().attach(this);
    waits::nameActiveObject(this, name_);
  }
  ~LoopActiveObject() override {
    waits::forgetName(this);
    state_->loopThread().detach();
    state_->loop.letGo();
  }

  State& state() const noexcept { return *state_; }
  const std::shared_ptr<State>& sharedState() const noexcept { return state_; }

 private:
  Adapter& self() noexcept { return static_cast<Adapter&>(*this); }
  // A post from the thread the wait registry counts as the loop's: the adapter checks that the loop
  // still runs there, so that a thread the loop has left, about to wait for the item, is not taken
  // for the loop's (an adapter that finds it has left calls LoopThread::leftCallingThread()).
  void checkBoundThread() noexcept {
    if (!state_->loopThread().isBoundToCallingThread()) return;
    try {
      (void)self().isCurrentThread();
    } catch (...) {  // an adapter that cannot tell leaves the binding as it is
    }
  }

  const char* name_;
  std::shared_ptr<State> state_;
};

}  // namespace qel::iface::ao::adapters::detail
