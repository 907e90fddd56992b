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

// What the Qt adapter holds of its loop: the context object.
struct QtContext {
  QObject* object;
};

// The Qt adapter's shared state: its context, let go of when shut down, when the adapter goes,
// or when the context is destroyed (its destroyed() signal, connected here, lets go of it once the
// readers in flight are done: a post, or a look at the context's thread).
// Threads: as LoopState; the connection is made once, before the state is shared, and dropped on
// any thread (QObject::disconnect is thread-safe).
class QtState final : public LoopState<QtContext> {
 public:
  explicit QtState(QObject* context) : LoopState<QtContext>(std::thread::id(), QtContext{context}) {}
  QtState(const QtState&) = delete;
  QtState& operator=(const QtState&) = delete;
  ~QtState() override { QObject::disconnect(destroyed_); }

  // Lets go of the context when it is destroyed; `self` is this state, held weakly by the
  // connection.
  void watchContext(const std::shared_ptr<QtState>& self) {
    std::weak_ptr<QtState> weak = self;
    destroyed_ = QObject::connect(loop.get().object, &QObject::destroyed, [weak] {
      if (std::shared_ptr<QtState> state = weak.lock()) state->loop.letGo();
    });
  }
  // Stops watching the context: the adapter let go of it.
  void stopWatching() noexcept { QObject::disconnect(destroyed_); }

 protected:
  void letGoOfLoop() noexcept override {
    stopWatching();
    loop.letGo();
  }

 private:
  QMetaObject::Connection destroyed_;
};

}  // namespace detail

// Posts every item with QMetaObject::invokeMethod(context, ..., Qt::QueuedConnection), so it runs
// on the thread `context` lives in, from that thread's event loop (QThread::exec, the main
// thread's QCoreApplication::exec, a nested QEventLoop, or the host's own processEvents), after the
// events queued before it. Its own thread (isCurrentThread()) is the thread `context` lives in at
// the moment it is asked: a context moved to another thread (QObject::moveToThread, on its old
// thread, as Qt asks) takes the adapter's thread along, with the items still queued; several
// adapters whose contexts live in one thread all answer true there. Builds with Qt 5 and Qt 6.
//
// Threads: every operation may be called from any thread at the same time, also while the context
// is moved or destroyed.
// Ownership: the host owns `context` and its thread; the adapter keeps a plain pointer to the
// context, watched through its destroyed() signal, and drops it once shutdown() has settled, when
// it is destroyed, or when the context is destroyed, whichever comes first; so it may outlive the
// context, and isCurrentThread() answers false from then on. Qt destroys the queued calls of an
// object with it: deleting the context with items queued destroys them unrun on the deleting
// thread (an action's waiter then gets std::future_error(broken_promise)), and the adapter
// refuses every post after (postAction throws std::runtime_error, postFunction returns false);
// which is why the host shuts the adapter down first.
// Shut-down: start() does nothing (the host runs its loop). shutdown() stops accepting work
// (postAction then throws std::runtime_error, postFunction returns false without copying) and,
// unless called on the context's thread, blocks until every item accepted before has run and been
// destroyed there: queued actions and functions all still run. The event loop must keep running
// until it returns; the host may then quit the loop and delete the context and its thread.
// Destruction: does not wait and does not shut down; queued items still run.
class QtActiveObject final : public detail::LoopActiveObject<QtActiveObject, detail::QtState> {
  using State = detail::QtState;

 public:
  explicit QtActiveObject(QObject* context) : LoopActiveObject("Qt", std::make_shared<State>(context)) {
    sharedState()->watchContext(sharedState());
  }
  QtActiveObject(const QtActiveObject&) = delete;
  QtActiveObject& operator=(const QtActiveObject&) = delete;
  ~QtActiveObject() override { state().stopWatching(); }

  bool isCurrentThread() const override {
    return state().loop.use(false, [this](const detail::QtContext& context) {
      if (context.object->thread() == QThread::currentThread()) return true;
      state().loopThread().leftCallingThread();
      return false;
    });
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

  // Queues `item` as a call to the context; throws std::runtime_error when the context is gone or
  // Qt refuses the call.
  template <class Payload>
  void post(detail::LoopItem<Payload>&& item) {
    const char* refused = state().loop.use(
        "Qt active object: its context object is gone", [&item](const detail::QtContext& context) -> const char* {
          if (QMetaObject::invokeMethod(context.object, Call<Payload>(std::move(item)), Qt::QueuedConnection)) {
            return nullptr;
          }
          return "Qt active object: QMetaObject::invokeMethod refused the call";
        });
    if (refused != nullptr) throw std::runtime_error(refused);
  }
};

}  // namespace qel::iface::ao::adapters
