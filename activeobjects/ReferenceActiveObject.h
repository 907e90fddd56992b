// The reference active object: one thread and a FIFO queue.
#pragma once

// QEL_AO_REFERENCE_EXPORT marks what a host links against, the public API of
// ReferenceActiveObject; QEL_AO_REFERENCE_HIDDEN keeps its private core out of the library's
// symbol table, whatever visibility the library is built with.
#if defined(_WIN32)
#if defined(QEL_AO_REFERENCE_BUILDING)
#define QEL_AO_REFERENCE_EXPORT __declspec(dllexport)
#else
#define QEL_AO_REFERENCE_EXPORT __declspec(dllimport)
#endif
#define QEL_AO_REFERENCE_HIDDEN
#else
#define QEL_AO_REFERENCE_EXPORT __attribute__((visibility("default")))
#define QEL_AO_REFERENCE_HIDDEN __attribute__((visibility("hidden")))
#endif

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../external/IActiveObject.h"

namespace qel::iface::ao {

// A single-threaded executor: items posted to it run one at a time, in posting order, on the
// thread that start() launches.
//
// Threads: every operation may be called from any thread at the same time. The thread tells the
// wait registry, from its start, that it runs this active object's items (waits::bindThread), so a
// cycle of waits through it is seen also while it runs a host's own function.
// Policy:
// - An exception that leaves an item goes to the error handler (by default a line on stderr);
//   the thread then goes on with the next item. An exception from the handler is ignored, and so
//   is one met on the way to it (out of memory, say): nothing the thread does for an item ends
//   the process.
// - shutdown() stops accepting work. Of the items still queued, functions (postFunction) are
//   still called, on the active object's thread and in order; actions (postAction) are destroyed
//   there unrun, so a caller waiting for one gets std::future_error(broken_promise). If start()
//   was never called, all queued items are destroyed unrun on the thread calling shutdown().
// - After shutdown, postAction throws std::runtime_error; postFunction, which never throws,
//   returns false and copies nothing, so the caller destroys its function on its own thread.
//   One exception: on the active object's own thread, an item it took before shut-down began
//   (the one that called shutdown(), or a function it settles) may still post functions; they are
//   queued and called after the items queued before them, before the thread ends. So a wrapper
//   whose last reference goes in such an item (an implementation letting go of the wrapper that
//   called it) still has what it wraps released after that item, not inside it. What those late
//   functions post is refused, so a function that posts itself again ends with the shut-down.
// Destruction: shuts down and waits for the thread to end, unless the destroying thread is an
// active object's thread (a ReferenceActiveObject's, this one's or another's, or an event loop's
// or a host's own active object's that the wait registry knows: one that has run a call or a
// wrapper's release that the library posted, or a callOnActiveObject callable, or that an adapter
// bound), or the registry sees this one's thread wait, directly or through a chain of waits, for
// an active object whose items run on the destroying thread (a wrapper's call posted there), and
// the thread has not ended yet: there it returns at once and the thread finishes on its own,
// keeping alive what it needs, since that thread may be waiting for the destroying one (a call
// posted to the other active object, or the join of a host's active object whose last reference
// it drops) and joining it could then wait for ever. What the registry cannot see still joins: a
// host's thread that has run none of the library's items and tells the registry nothing (no
// waits::LoopThread), where this thread waits for that thread's active object otherwise than in
// a wrapper's call (a future's get(), a host's own wait), or is about to call into it.
// Starting: if start() cannot make the thread, it throws and may be called again. Until a start
// succeeds, postAction throws std::runtime_error and postFunction returns false; the items
// queued before the failed start stay queued for the thread a later start makes (or are settled
// by shutdown() as on an active object never started).
// Waiting: by default the thread sleeps as soon as its queue runs empty, and a post wakes it with a
// system call. Told to (setSpinBeforeSleep), it first looks for new work for a short, bounded time
// without a lock or a system call, yielding to the scheduler as it goes, then sleeps; a post wakes
// it with a system call only when it sleeps. That spin is adaptive unless switched off (see
// setAdaptiveSpin): the thread spins only while spinning brings new work round no later than
// sleeping does and catches it soon enough, so an idle active object or sparse traffic costs what
// a sleeping one costs.
class QEL_AO_REFERENCE_EXPORT ReferenceActiveObject final : public IActiveObject {
 public:
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  explicit ReferenceActiveObject(std::string name = "active object");
  ~ReferenceActiveObject() override;
  ReferenceActiveObject(const ReferenceActiveObject&) = delete;
  ReferenceActiveObject& operator=(const ReferenceActiveObject&) = delete;

  // Makes a started active object.
  static std::shared_ptr<ReferenceActiveObject> create(std::string name);

  // Launches the thread; items posted before run then, in order. A no-op when started already.
  // Throws std::logic_error after shutdown, and what std::thread throws when the thread cannot be
  // made (std::system_error, std::bad_alloc); see the class comment for what holds then.
  void start() override;
  // Stops accepting work, settles the queued items as the class comment says and waits for the
  // thread to end. On the active object's own thread it returns without waiting; the thread ends
  // after the current item. Unlike the destructor it waits on any other thread, so never call it
  // on a thread the active object's thread may be waiting for (another active object's thread
  // that its items call synchronously): the two would wait for each other for ever.
  void shutdown() override;
  void postAction(std::shared_ptr<IAction> action) override;
  std::size_t queuedItems() const override;
  bool postFunction(const std::function<void()>& function) noexcept override;
  bool isCurrentThread() const override;

  // Sets how long the thread looks for new work at most before it sleeps when its queue runs
  // empty; zero (the default) makes it sleep at once. Takes effect the next time the queue runs
  // empty. Any thread.
  void setSpinBeforeSleep(std::chrono::microseconds spin);
  // Switches the adaptive spin (on by default, for a spin set by setSpinBeforeSleep) off or on:
  // off, the thread spins the full time set by setSpinBeforeSleep every time its queue runs empty.
  // Any thread.
  void setAdaptiveSpin(bool adaptive);
  // Replaces the handler of exceptions that leave an item. An empty handler ignores them. The old
  // handler is destroyed on the calling thread once no item uses it any more (or, if an item still
  // does, on the active object's thread), never while the active object's lock is held, so it may
  // hold references whose release posts to this very active object.
  void setErrorHandler(ErrorHandler handler);
  const std::string& name() const;

 private:
  class QEL_AO_REFERENCE_HIDDEN Core;
  std::shared_ptr<Core> core_;
  std::mutex lifecycle_;  // serialises start, shutdown and the join
  std::thread thread_;    // guarded by lifecycle_
};

}  // namespace qel::iface::ao
