// The reference active object: one thread and a FIFO queue.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../../external/IActiveObject.h"

namespace qel::iface::ao {

// A single-threaded executor: items posted to it run one at a time, in posting order, on the
// thread that start() launches.
//
// Threads: every operation may be called from any thread at the same time.
// Policy:
// - An exception that leaves an item goes to the error handler (by default a line on stderr);
//   the thread then goes on with the next item. An exception from the handler is ignored.
// - shutdown() stops accepting work. Of the items still queued, functions (postFunction) are
//   still called, on the active object's thread and in order; actions (postAction) are destroyed
//   there unrun, so a caller waiting for one gets std::future_error(broken_promise). If start()
//   was never called, all queued items are destroyed unrun on the thread calling shutdown().
// - After shutdown, postAction throws std::runtime_error; postFunction, which never throws,
//   returns false and copies nothing, so the caller destroys its function on its own thread.
// Destruction: shuts down and waits for the thread to end; when the last reference goes on the
// active object's own thread, the thread finishes on its own instead.
// Waiting: when its queue runs empty the thread first looks for new work for a short, bounded
// time (50 µs by default, see setSpinBeforeSleep) without a lock or a system call, then sleeps
// on a condition variable; a post wakes it with a system call only when it sleeps. An idle
// active object therefore sleeps and uses no processor time.
class ReferenceActiveObject final : public IActiveObject {
 public:
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  explicit ReferenceActiveObject(std::string name = "active object");
  ~ReferenceActiveObject() override;
  ReferenceActiveObject(const ReferenceActiveObject&) = delete;
  ReferenceActiveObject& operator=(const ReferenceActiveObject&) = delete;

  // Makes a started active object.
  static std::shared_ptr<ReferenceActiveObject> create(std::string name);

  // Launches the thread; items posted before run then, in order. A no-op when started already.
  // Throws std::logic_error after shutdown.
  void start() override;
  // Stops accepting work, settles the queued items as the class comment says and waits for the
  // thread to end. On the active object's own thread it returns without waiting; the thread ends
  // after the current item.
  void shutdown() override;
  void postAction(std::shared_ptr<IAction> action) override;
  std::size_t queuedItems() const override;
  bool postFunction(const std::function<void()>& function) noexcept override;
  bool isCurrentThread() const override;

  // Sets how long the thread looks for new work before it sleeps when its queue runs empty; zero
  // makes it sleep at once. Takes effect the next time the queue runs empty. Any thread.
  void setSpinBeforeSleep(std::chrono::microseconds spin);
  // Replaces the handler of exceptions that leave an item. An empty handler ignores them.
  void setErrorHandler(ErrorHandler handler);
  const std::string& name() const;

 private:
  class Core;
  std::shared_ptr<Core> core_;
  std::mutex lifecycle_;  // serialises start, shutdown and the join
  std::thread thread_;    // guarded by lifecycle_
};

}  // namespace qel::iface::ao
