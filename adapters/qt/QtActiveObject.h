// An active object on a Qt event loop: the thread a QObject lives in (a QThread, or the main
// thread of a QCoreApplication) runs the broker's items as queued calls to that object.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "../../dispatch/Action.h"
#include "../../dispatch/CallOnActiveObject.h"
#include "../../external/IActiveObject.h"
#include "../detail/LoopActiveObject.h"
#include "../detail/LoopItem.h"

namespace qel::iface::ao::adapters {

namespace detail {

// What the Qt adapter holds of its loop: the context object and the thread it lives in.
struct QtContext {
  QObject* object;
  QThread* thread;  // the object's, taken once: isCurrentThread() does not touch the object
};

}  // namespace detail

// Posts every item with QMetaObject::invokeMethod(context, ..., Qt::QueuedConnection), so it runs
// on the thread `context` lives in, from that thread's event loop, after the events queued before
// it. Its own thread (isCurrentThread()) is the thread `context` lives in (a QThread running its
// event loop, or the main thread of a QCoreApplication); several adapters whose contexts live in
// one thread all answer true there. Builds with Qt 5 and Qt 6.
//
// Threads: every operation may be called from any thread at the same time; the context must not
// be moved to another thread once the adapter is made (the adapter takes its thread then).
// Ownership: the host owns `context` and its thread; the adapter keeps plain pointers to both and
// drops them once shutdown() has settled (or when it is destroyed), so it may outlive them, and
// isCurrentThread() answers false from then on. Until then the context must outlive every post
// (shutdown(), queuedItems() and isCurrentThread() do not touch it). Qt destroys the queued calls
// of an object with it: deleting the context with items queued destroys them unrun on the
// deleting thread (an action's waiter then gets std::future_error(broken_promise)), which is why
// the host shuts the adapter down first.
// Shut-down: start() does nothing (the host runs its loop). shutdown() stops accepting work
// (postAction then throws std::runtime_error, postFunction returns false without copying) and,
// unless called on the context's thread, blocks until every item accepted before has run and been
// destroyed there: queued actions and functions all still run. The event loop must keep running
// until it returns; the host may then quit the loop and delete the context and its thread.
// Destruction: does not wait and does not shut down; queued items still run.
class QtActiveObject final : public detail::LoopActiveObject<QtActiveObject, detail::LoopState<detail::QtContext>> {
  using State = detail::LoopState<detail::QtContext>;

 public:
  explicit QtActiveObject(QObject* context)
      : LoopActiveObject("Qt",
                         std::make_shared<State>(std::thread::id(), detail::QtContext{context, context->thread()})) {}

  bool isCurrentThread() const override {
    return state().loop.use(
        false, [](const detail::QtContext& context) { return QThread::currentThread() == context.thread; });
  }

 private:
  friend class detail::LoopActiveObject<QtActiveObject, State>;

  // The queued call: runs the item once, on the context's thread.
  template <class Payload>
  class Call {
   public:
    explicit Call(detail::LoopItem<Payload>&& item) noexcept : item_(std::move(item)) {}
    Call(Call&&) noexcept = default;
    void operator()() { item_(); }

   private:
    detail::LoopItem<Payload> item_;
  };

  // Queues `item` as a call to the context; throws std::runtime_error when Qt refuses the call.
  template <class Payload>
  void post(detail::LoopItem<Payload>&& item) {
    if (!QMetaObject::invokeMethod(state().loop.get().object, Call<Payload>(std::move(item)), Qt::QueuedConnection)) {
      throw std::runtime_error("Qt active object: QMetaObject::invokeMethod refused the call");
    }
  }
};

}  // namespace qel::iface::ao::adapters
