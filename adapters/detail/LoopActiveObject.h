// What the event-loop adapters share above the item: accepting, counting and refusing work, and
// a shut-down that waits for what was accepted. Each adapter adds only how an item reaches its loop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "../../dispatch/Action.h"
#include "../../external/IActiveObject.h"
#include "LoopItem.h"

namespace qel::iface::ao::adapters::detail {

// The base of an event-loop adapter `Adapter` (which derives from it and is final). `Adapter`
// provides isCurrentThread() and a post(LoopItem<Payload>&&) for both payloads that hands the
// item to its loop, or throws std::runtime_error when the loop refuses it (the item, destroyed
// then, settles its own entry).
//
// Threads: every operation may be called from any thread at the same time.
// Ownership: shares the ledger with every item it handed over, so an item may outlive it.
// Blocking: shutdown() blocks, unless called on the loop's own thread, until every item accepted
// before has run and been destroyed there; the loop must keep running until it returns.
// Destruction: does not wait and does not shut down; queued items still run.
template <class Adapter>
class LoopActiveObject : public IActiveObject {
 public:
  LoopActiveObject(const LoopActiveObject&) = delete;
  LoopActiveObject& operator=(const LoopActiveObject&) = delete;

  // Does nothing: the host runs its loop itself.
  void start() override {}
  // Stops accepting work and waits until what was accepted has run, as the class comment says.
  void shutdown() override {
    ledger_->close();
    if (!self().isCurrentThread()) ledger_->waitUntilSettled();
  }
  // Hands `action` to the loop; throws std::runtime_error after shutdown() or when the loop
  // refuses it.
  void postAction(std::shared_ptr<IAction> action) override {
    if (!ledger_->admit())
      throw std::runtime_error(std::string(name_) + " active object: shut down, accepts no more work");
    self().post(LoopItem<std::shared_ptr<IAction>>(ledger_, std::move(action)));
  }
  std::size_t queuedItems() const override { return ledger_->queued(); }
  // Hands a copy of `function` to the loop; false (nothing copied) after shutdown() or when the
  // copy or the post fails.
  bool postFunction(const std::function<void()>& function) noexcept override {
    if (ledger_->closed()) return false;
    try {
      std::function<void()> copy(function);
      if (!ledger_->admit()) return false;
      self().post(LoopItem<std::function<void()>>(ledger_, std::move(copy)));
      return true;
    } catch (...) {  // the item, if made, settled itself when it was destroyed
      return false;
    }
  }

 protected:
  // `name` names the adapter in its error messages; it must outlive the adapter (a literal).
  explicit LoopActiveObject(const char* name) : name_(name), ledger_(std::make_shared<Ledger>()) {}
  ~LoopActiveObject() override = default;

 private:
  Adapter& self() noexcept { return static_cast<Adapter&>(*this); }

  const char* name_;
  std::shared_ptr<Ledger> ledger_;
};

}  // namespace qel::iface::ao::adapters::detail
