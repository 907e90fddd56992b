// A deterministic active object for tests: nothing runs until the test turns the crank.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "external/IActiveObject.h"

namespace qel::testing {

// Queues what is posted and runs it only inside runOne()/runAll(), on the thread that calls them;
// isCurrentThread() is true exactly there, while an item runs. An exception that leaves an item
// propagates out of runOne()/runAll() to the test. shutdown() destroys the queued items unrun and
// refuses later posts (postAction throws std::runtime_error, postFunction returns false).
// Its queue is a ring with room for kInitialCapacity items made up front, so that posting
// allocates nothing until more items than that wait at once: allocation counts and injected
// allocation failures in a test then belong to the code under test alone.
// Thread safety: posting and draining may happen on different threads at the same time.
class ManualActiveObject final : public iface::ao::IActiveObject {
 public:
  static constexpr std::size_t kInitialCapacity = 64;

  ManualActiveObject();
  ~ManualActiveObject() override;

  void start() override {}
  void shutdown() override;
  void postAction(std::shared_ptr<iface::ao::IAction> action) override;
  std::size_t queuedItems() const override;
  bool postFunction(const std::function<void()>& function) noexcept override;
  bool isCurrentThread() const override;

  // Runs the oldest queued item; false when the queue was empty.
  bool runOne();
  // Runs items until the queue is empty, including items posted meanwhile; returns how many ran.
  std::size_t runAll();
  // Destroys every queued item unrun, on the calling thread; returns how many there were.
  std::size_t discardAll();

  std::size_t postedActions() const;
  std::size_t postedFunctions() const;
  // Times isCurrentThread() was asked.
  std::size_t threadChecks() const;

 private:
  struct Item {
    std::shared_ptr<iface::ao::IAction> action;
    std::function<void()> function;
  };

  // Appends to the ring, doubling it when full. Requires mutex_.
  void pushLocked(Item&& item);
  // Takes the oldest item out of the ring; false when empty. Requires mutex_.
  bool popLocked(Item& item);

  mutable std::mutex mutex_;
  std::vector<Item> ring_;                // guarded by mutex_
  std::size_t head_ = 0;                  // guarded by mutex_
  std::size_t size_ = 0;                  // guarded by mutex_
  bool shutDown_ = false;                 // guarded by mutex_
  std::size_t postedActions_ = 0;         // guarded by mutex_
  std::size_t postedFunctions_ = 0;       // guarded by mutex_
  mutable std::size_t threadChecks_ = 0;  // guarded by mutex_
};

}  // namespace qel::testing
