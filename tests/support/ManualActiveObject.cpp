/*
 * Queues actions and functions in a growing ring under mutex_ and runs them only when someone
 * calls runOne() or runAll(), on that caller's thread. While an item runs or is destroyed, a
 * thread_local pointer names this object, which is how isCurrentThread() answers true. Items run
 * and die outside the lock, so they may post more work.
 */
#include "tests/support/ManualActiveObject.h"

#include <stdexcept>
#include <utility>

#include "dispatch/Action.h"

namespace qel::testing {
namespace {

thread_local const ManualActiveObject* running = nullptr;

// Marks the calling thread as the active object's thread for one item, also when it throws.
class RunningScope {
 public:
  // Keeping the previous value lets scopes nest: if an item of one object runs an item of another,
  // the first is current again afterwards.
  explicit RunningScope(const ManualActiveObject* self) : previous_(running) { running = self; }
  ~RunningScope() { running = previous_; }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

 private:
  const ManualActiveObject* previous_;
};

}  // namespace

// The capacity must not be zero, since indexes are taken modulo the ring's size and growth doubles
// it.
ManualActiveObject::ManualActiveObject() : ring_(kInitialCapacity) {}

ManualActiveObject::~ManualActiveObject() { discardAll(); }

void ManualActiveObject::pushLocked(Item&& item) {
  if (size_ == ring_.size()) {
    std::vector<Item> larger(ring_.size() * 2);
    // Unrolls the ring in queue order: with size 4 and head_ 3, slots 3, 0, 1, 2 move to 0 to 3,
    // and the new item lands in slot 4.
    for (std::size_t i = 0; i < size_; ++i) larger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_.swap(larger);
    head_ = 0;
  }
  ring_[(head_ + size_) % ring_.size()] = std::move(item);
  ++size_;
}

bool ManualActiveObject::popLocked(Item& item) {
  if (size_ == 0) return false;
  item = std::move(ring_[head_]);
  ring_[head_] = Item{};
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return true;
}

void ManualActiveObject::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before discarding, so an item whose destruction posts again is refused.
    shutDown_ = true;
  }
  discardAll();
}

void ManualActiveObject::postAction(std::shared_ptr<iface::ao::IAction> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shutDown_) throw std::runtime_error("manual active object is shut down and accepts no more work");
  pushLocked(Item{std::move(action), {}});
  ++postedActions_;
}

std::size_t ManualActiveObject::queuedItems() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

bool ManualActiveObject::postFunction(const std::function<void()>& function) noexcept {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutDown_) return false;
    pushLocked(Item{nullptr, function});
    ++postedFunctions_;
    return true;
  } catch (...) {
    // Copying the function or growing the ring can throw; the caller sees that as a refused post.
    return false;
  }
}

bool ManualActiveObject::isCurrentThread() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++threadChecks_;
  }
  // Needs no lock, as each thread has its own pointer; the mutex guards just the counter.
  return running == this;
}

bool ManualActiveObject::runOne() {
  // Declared before the scope and so outliving it, which is why each path below empties it
  // explicitly.
  Item item;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!popLocked(item)) return false;
  }
  RunningScope scope(this);
  try {
    if (item.action) {
      item.action->execute();
    } else {
      item.function();
    }
  } catch (...) {
    item = Item{};
    throw;
  }
  // The item is destroyed here, still inside the scope: on the active object's thread.
  item = Item{};
  return true;
}

// Also runs items posted along the way. If one throws, the exception passes through and the rest
// stay queued.
std::size_t ManualActiveObject::runAll() {
  std::size_t ran = 0;
  while (runOne()) ++ran;
  return ran;
}

std::size_t ManualActiveObject::discardAll() {
  // Each item is destroyed outside the lock (its destruction may post again), still marked as
  // running on the active object's thread.
  RunningScope scope(this);
  std::size_t count = 0;
  for (;;) {
    Item item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!popLocked(item)) return count;
    }
    ++count;
  }
}

std::size_t ManualActiveObject::postedActions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return postedActions_;
}

std::size_t ManualActiveObject::postedFunctions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return postedFunctions_;
}

std::size_t ManualActiveObject::threadChecks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threadChecks_;
}

}  // namespace qel::testing
