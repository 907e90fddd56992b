// An active object on a Qt event loop: the thread a QObject lives in (a QThread, or the main
// thread of a QCoreApplication) runs the broker's items as queued calls to that object.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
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

class QtState;

// A child of the context, made on the context's thread before the adapter's first item runs
// there: Qt sends it QEvent::ThreadChange on the thread the context leaves, from inside
// moveToThread, so that thread stops counting as the adapter's in the wait registry at once, and
// it queues an item of the adapter's that does nothing to itself then, which moves along and
// tells the registry the new thread first thing there. It moves with the context, goes with it,
// and is deleted (deleteLater) once the adapter has let go of the context.
// Threads: lives in the context's thread. Ownership: the context's child; holds the adapter's
// state weakly.
class QtMoveWatcher final : public QObject {
 public:
  explicit QtMoveWatcher(std::weak_ptr<QtState> state) : state_(std::move(state)) {
    setObjectName(QStringLiteral("qel_ao_qt_move_watcher"));
  }
  QtMoveWatcher(const QtMoveWatcher&) = delete;
  QtMoveWatcher& operator=(const QtMoveWatcher&) = delete;
  inline ~QtMoveWatcher() override;

 protected:
  inline bool event(QEvent* event) override;

 private:
  std::weak_ptr<QtState> state_;
};

// The Qt adapter's shared state: its context, let go of when shut down, when the adapter goes,
// or when the context is destroyed (its destroyed() signal, connected here, lets go of it once the
// readers in flight are done: a post, or a look at the context's thread), and the context's move
// watcher.
// Threads: as LoopState; the connection is made once, before the state is shared, and dropped on
// any thread (QObject::disconnect is thread-safe); the watcher is made on the context's thread and
// dropped on any (guarded by a mutex held for a pointer's change and a deleteLater()).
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

  // Makes the context's move watcher, unless made or dropped already; on the context's thread,
  // before an item runs there, with `context` alive (`self` is this state).
  void watchMoves(const std::shared_ptr<QtState>& self, QObject* context) {
    if (watching_.load(std::memory_order_acquire)) return;  // the common case: one load per item
    {
      std::lock_guard<std::mutex> lock(watcherMutex_);
      if (watcher_ != nullptr || watcherDropped_) return;
    }
    auto* watcher = new QtMoveWatcher(self);
    bool kept = false;
    {
      std::lock_guard<std::mutex> lock(watcherMutex_);
      if (watcher_ == nullptr && !watcherDropped_) {
        watcher_ = watcher;
        watching_.store(true, std::memory_order_release);
        kept = true;
      }
    }
    if (!kept) {
      delete watcher;  // outside the lock, which its destructor takes
      return;
    }
    // Outside the lock: setParent sends the context a ChildAdded event, and the host's handler of
    // it may drop the adapter. A deleteLater() posted meanwhile runs later, on this thread.
    watcher->setParent(context);
  }
  // Deletes the move watcher (later, on its thread) and makes no other; any thread.
  void dropWatcher() noexcept {
    std::lock_guard<std::mutex> lock(watcherMutex_);
    watcherDropped_ = true;
    watching_.store(true, std::memory_order_release);
    if (watcher_ != nullptr) watcher_->deleteLater();
    watcher_ = nullptr;
  }
  // Called by the watcher as it is destroyed (with the context, or by its deleteLater()).
  void watcherGone(const QObject* watcher) noexcept {
    std::lock_guard<std::mutex> lock(watcherMutex_);
    if (watcher_ == watcher) watcher_ = nullptr;
  }

 protected:
  void letGoOfLoop() noexcept override {
    stopWatching();
    dropWatcher();
    loop.letGo();
  }

 private:
  QMetaObject::Connection destroyed_;
  std::mutex watcherMutex_;  // guards watcher_ and watcherDropped_
  QtMoveWatcher* watcher_ = nullptr;
  bool watcherDropped_ = false;
  std::atomic<bool> watching_{false};  // a watcher was made or dropped: nothing more to do
};

QtMoveWatcher::~QtMoveWatcher() {
  if (std::shared_ptr<QtState> state = state_.lock()) state->watcherGone(this);
}

bool QtMoveWatcher::event(QEvent* event) {
  if (event->type() == QEvent::ThreadChange) {
    if (std::shared_ptr<QtState> state = state_.lock()) {
      state->loopThread().leftCallingThread();
      // An item of the adapter's that does nothing, queued to the watcher: it moves with the
      // context's events and, run first thing there, tells the registry the new thread.
      if (state->admit()) {
        HandOver handOver(*state);
        try {
          LoopItem<std::function<void()>> item(state, std::function<void()>([] {}));
          QMetaObject::invokeMethod(
              this, [item = std::move(item)]() mutable { item(); }, Qt::QueuedConnection);
        } catch (...) {  // not queued: the registry learns the new thread from the next item
        }
      }
    }
  }
  return QObject::event(event);
}

}  // namespace detail

// Posts every item with QMetaObject::invokeMethod(context, ..., Qt::QueuedConnection), so it runs
// on the thread `context` lives in, from that thread's event loop (QThread::exec, the main
// thread's QCoreApplication::exec, a nested QEventLoop, or the host's own processEvents), after the
// events queued before it. Its own thread (isCurrentThread()) is the thread `context` lives in at
// the moment it is asked: a context moved to another thread (QObject::moveToThread, on its old
// thread, as Qt asks) takes the adapter's thread along, with the items still queued, and the
// thread it left stops counting as the adapter's in the wait registry inside moveToThread (a
// child object the adapter gives the context, named "qel_ao_qt_move_watcher", made on the
// context's thread before the first item runs there and deleted with deleteLater() once the
// adapter lets go of the context, is told of the move: a host that walks or deletes the context's
// children sees it). The registry learns the new thread from the first event that thread runs for
// the context after the move (the watcher queues one): a cycle of synchronous calls that closes
// on the new thread before that (the thread was busy in a call that waits when the context came)
// is not seen, and hangs. Several adapters whose contexts live in one thread all answer true there.
// Builds with Qt 5 and Qt 6.
// Items run only while the context's thread processes events: a QThread whose run() calls neither
// exec() nor processEvents(), a QThread that finished, or a context of no thread (its QThread
// deleted, or moved to none) keeps them queued, and a synchronous call from another thread waits,
// with no bound and unseen by the wait registry, until the thread runs events again (a finished
// QThread started again runs them there; a thread that pulls the context, there) or the context is
// deleted (the waiter then gets std::future_error(broken_promise)).
// Without a QCoreApplication (before the host makes it, or after it was destroyed), a running
// QThread's loop (or a processEvents() call) destroys every event it takes unrun, as Qt delivers
// none then: the adapter runs its items as Qt destroys them there, so they still run once, on the
// context's thread (not those of an adapter destroyed before they came: they go unrun); in the
// main thread they wait for the next application's exec(). One that Qt destroys while the posting
// thread still holds it is posted to the context again as an event of a type of its own, which a
// context's event() or event filter may then see (and should ignore).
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
  ~QtActiveObject() override {
    state().stopWatching();
    state().dropWatcher();
  }

  bool isCurrentThread() const override {
    return state().loop.use(false, [this](const detail::QtContext& context) {
      if (context.object->thread() == QThread::currentThread()) return true;
      state().loopThread().leftCallingThread();
      return false;
    });
  }

 private:
  friend class detail::LoopActiveObject<QtActiveObject, State>;

  template <class Payload>
  class DroppedCall;

  // The queued call: runs the item once, on the context's thread, the context's move watcher made
  // there first. While no QCoreApplication exists, Qt delivers no event on a thread that needs one
  // (every QThread, and the main thread) and destroys it unrun, on that thread or, when the
  // posting thread still held the call then, on the posting thread: the call runs the item as it
  // is destroyed on the context's thread, and elsewhere posts it again as a DroppedCall, which Qt
  // destroys on the context's thread (delivered or not) and which runs it so. Nothing runs once the
  // adapter has let go of the context (a context being deleted was let go of first, so what it
  // drops stays unrun). A forced unwinding out of an item run so ends the process, as it leaves a
  // destructor.
  template <class Payload>
  class Call {
   public:
    Call(std::shared_ptr<State> state, QObject* context, detail::LoopItem<Payload>&& item) noexcept
        : state_(std::move(state)), context_(context), item_(std::move(item)) {}
    Call(Call&&) noexcept = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    Call& operator=(Call&&) = delete;
    ~Call() {
      acquireHandOver();
      if (!state_ || ran_) return;
      if (!dropped_ && QCoreApplication::instance() != nullptr) return;  // Qt dropped it on purpose
      enum class Where { letGo, here, elsewhere };
      // Not run inside use(): the item may delete the context, whose destroyed() waits for readers.
      const Where where = state_->loop.use(Where::letGo, [](const detail::QtContext& context) {
        return context.object->thread() == QThread::currentThread() ? Where::here : Where::elsewhere;
      });
      if (where == Where::here) {
        run();
      } else if (where == Where::elsewhere) {
        postAgain();
      }
    }
    void operator()() { run(); }

   private:
    // Under ThreadSanitizer: the item releases the posting thread's history at its address once it
    // is in place, after the members before it; what follows sees them so.
    void acquireHandOver() noexcept {
#if defined(QEL_AO_ADAPTERS_TSAN)
      __tsan_acquire(static_cast<void*>(&item_));
#endif
    }
    void run() {
      acquireHandOver();
      ran_ = true;
      try {
        state_->watchMoves(state_, context_);
      } catch (...) {  // no watcher: the registry learns the context's new thread from its next item
      }
      item_();
    }
    // Posts what this call holds again, as a DroppedCall; what fails to post goes unrun.
    void postAgain() noexcept {
      try {
        dropped_ = true;
        const std::shared_ptr<State> state = state_;
        auto* event = new DroppedCall<Payload>(std::move(*this));
        const bool posted = state->loop.use(false, [event](const detail::QtContext& context) {
          QCoreApplication::postEvent(context.object, event);
          return true;
        });
        if (!posted) delete event;
      } catch (...) {
      }
    }

    std::shared_ptr<State> state_;
    QObject* context_;  // alive while Qt runs or drops a call queued to it on its thread
    bool ran_ = false;
    bool dropped_ = false;            // Qt dropped it once: it runs wherever it goes on the context's thread
    detail::LoopItem<Payload> item_;  // last: moved after the others (see acquireHandOver)
  };

  // A call Qt dropped for want of a QCoreApplication, posted again as an event of its own to the
  // context, which Qt destroys on the context's thread, delivered (the context ignores it) or not:
  // the call then runs its item.
  template <class Payload>
  class DroppedCall final : public QEvent {
   public:
    explicit DroppedCall(Call<Payload>&& call) : QEvent(eventType()), call_(std::move(call)) {}
    DroppedCall(const DroppedCall&) = delete;
    DroppedCall& operator=(const DroppedCall&) = delete;
    ~DroppedCall() override = default;

   private:
    static QEvent::Type eventType() {
      static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
      return type;
    }

    Call<Payload> call_;
  };

  // Queues `item` as a call to the context; throws std::runtime_error when the context is gone or
  // Qt refuses the call.
  template <class Payload>
  void post(detail::LoopItem<Payload>&& item) {
    const char* refused = state().loop.use(
        "Qt active object: its context object is gone", [this, &item](const detail::QtContext& context) -> const char* {
          if (QMetaObject::invokeMethod(context.object, Call<Payload>(sharedState(), context.object, std::move(item)),
                                        Qt::QueuedConnection)) {
            return nullptr;
          }
          return "Qt active object: QMetaObject::invokeMethod refused the call";
        });
    if (refused != nullptr) throw std::runtime_error(refused);
  }
};

}  // namespace qel::iface::ao::adapters
