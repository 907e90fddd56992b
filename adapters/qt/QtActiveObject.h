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
#include <utility>

#include "../../dispatch/Action.h"
#include "../../external/IActiveObject.h"
#include "../detail/LoopActiveObject.h"
#include "../detail/LoopItem.h"

namespace qel::iface::ao::adapters {

// Posts every item with QMetaObject::invokeMethod(context, ..., Qt::QueuedConnection), so it runs
// on the thread `context` lives in, from that thread's event loop, after the events queued before
// it. isCurrentThread() is true on the thread `context` lives in.
//
// Threads: every operation may be called from any thread at the same time; the context must not
// be moved to another thread once the adapter is made (the adapter takes its thread then).
// Ownership: the host owns `context` and its thread; the adapter keeps a plain pointer, so the
// context must outlive every post (shutdown(), queuedItems() and isCurrentThread() do not touch
// it). Qt destroys the queued calls of an object with it: deleting the context with items queued
// destroys them unrun on the deleting thread (an action's waiter then gets
// std::future_error(broken_promise)), which is why the host shuts the adapter down first.
// Shut-down: start() does nothing (the host runs its loop). shutdown() stops accepting work
// (postAction then throws std::runtime_error, postFunction returns false without copying) and,
// unless called on the context's thread, blocks until every item accepted before has run and been
// destroyed there: queued actions and functions all still run. The event loop must keep running
// until it returns; the host may then quit the loop and delete the context.
// Destruction: does not wait and does not shut down; queued items still run.
class QtActiveObject final : public detail::LoopActiveObject<QtActiveObject> {
 public:
  explicit QtActiveObject(QObject* context) : LoopActiveObject("Qt"), context_(context), thread_(context->thread()) {}

  bool isCurrentThread() const override { return QThread::currentThread() == thread_; }

 private:
  friend class detail::LoopActiveObject<QtActiveObject>;

  // The queued call: runs the item once, on the context's thread.
  template <class Payload>
  class Call {
   public:
    explicit Call(detail::LoopItem<Payload>&& item) noexcept : item_(std::move(item)) {}
    Call(Call&&) noexcept = default;
    void operator()() noexcept {
      { [[maybe_unused]] detail::RaceDetectorHandoff handoff; }
      item_();
    }

   private:
    detail::LoopItem<Payload> item_;
  };

  // Queues `item` as a call to the context; throws std::runtime_error when Qt refuses the call.
  template <class Payload>
  void post(detail::LoopItem<Payload>&& item) {
    [[maybe_unused]] detail::RaceDetectorHandoff handoff;
    if (!QMetaObject::invokeMethod(context_, Call<Payload>(std::move(item)), Qt::QueuedConnection)) {
      throw std::runtime_error("Qt active object: QMetaObject::invokeMethod refused the call");
    }
  }

  QObject* context_;
  QThread* thread_;  // the context's, taken once: isCurrentThread() does not touch the context
};

}  // namespace qel::iface::ao::adapters
