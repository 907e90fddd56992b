// The host's single-threaded executor.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>

#include "Visibility.h"

namespace qel::proglibs::threading {
template <class T>
class future;
}  // namespace qel::proglibs::threading

namespace qel::iface::ao {

class IAction;

// An active object owns one thread and runs the items posted to it there, one at a time.
//
// Thread safety: every operation may be called from any thread at the same time.
// Ownership: a posted action or function belongs to the active object until it has run it (or,
// after shut-down, discarded it); the host decides what happens to items still queued when it
// shuts the active object down.
class QEL_INTERFACE IActiveObject {
 public:
  // Starts the active object's thread; a no-op when it runs already.
  virtual void start() = 0;
  // Stops accepting work and ends the thread; what becomes of queued items is the
  // implementation's policy. Must not be called on the active object's own thread.
  virtual void shutdown() = 0;
  // Queues `action` to be executed once on the active object's thread. May throw (for example
  // when the active object no longer accepts work); then the action is not run.
  virtual void postAction(std::shared_ptr<IAction> action) = 0;
  // The number of items queued and not yet run.
  virtual std::size_t queuedItems() const = 0;
  // Queues a copy of `function` to be called once on the active object's thread. Never throws;
  // returns false when the function could not be queued (it is then destroyed unrun).
  virtual bool postFunction(const std::function<void()>& function) noexcept = 0;
  // True exactly when the calling thread is the active object's own thread.
  virtual bool isCurrentThread() const = 0;
  virtual ~IActiveObject() = default;

  // Posts `callable` as an action and returns the future of its result at once, without waiting
  // for it to run. Defined in dispatch/CallOnActiveObject.h, which this header includes at its end;
  // each library that uses it keeps its instances to itself.
  template <class F>
  QEL_LOCAL proglibs::threading::future<std::invoke_result_t<F&>> callOnActiveObject(F&& callable);
};

}  // namespace qel::iface::ao

// The definition of callOnActiveObject, so that this header alone is enough to call it. Included
// after the class, which the definition needs complete.
#include "../dispatch/CallOnActiveObject.h"
