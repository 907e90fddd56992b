// An active object on an asio executor: the host's io_context (or any asio executor) runs the
// broker's items, one at a time, through a queue of the adapter's own.
#pragma once

// Standalone asio by default; Boost.Asio (1.74 or later) when QEL_AO_ASIO_WITH_BOOST is defined.
#if defined(QEL_AO_ASIO_WITH_BOOST)
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/concurrency_hint.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#if defined(BOOST_ASIO_NO_TYPEID)
#define QEL_AO_ASIO_NO_TYPEID 1
#endif
#else
#include <asio/any_io_executor.hpp>
#include <asio/detail/concurrency_hint.hpp>
#include <asio/io_context.hpp>
#include <asio/io_context_strand.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/require.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#if defined(ASIO_NO_TYPEID)
#define QEL_AO_ASIO_NO_TYPEID 1
#endif
#endif
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#if !defined(QEL_AO_ASIO_NO_TYPEID)
#include <typeinfo>
#endif
#include <utility>
#include <variant>

#include "../../dispatch/Action.h"
#include "../../dispatch/CallOnActiveObject.h"
#include "../../external/IActiveObject.h"
#include "../detail/LoopActiveObject.h"
#include "../detail/LoopItem.h"

namespace qel::iface::ao::adapters {

// The asio the adapter is built on: standalone asio, or Boost.Asio.
#if defined(QEL_AO_ASIO_WITH_BOOST)
namespace asiolib = ::boost::asio;
#else
namespace asiolib = ::asio;
#endif

// How the host runs the executor's io_context, which decides the adapter's own thread. asio has
// no way to ask an io_context how many threads run it, so the host says so (or its io_context's
// concurrency hint does, see AsioActiveObject).
enum class AsioRunBy {
  // Any number of threads: the adapter's own thread is whichever of them runs its items at the
  // moment, as with a strand.
  threadPool,
  // One thread: the adapter's own thread is that one, anywhere inside its run().
  oneThread,
};

namespace detail {

// Whether an executor can say if the calling thread runs it (an io_context's can), whether it is
// a strand over another executor, and whether it holds another executor that it can hand out (an
// any_io_executor can).
template <class E, class = void>
struct HasRunningInThisThread : std::false_type {};
template <class E>
struct HasRunningInThisThread<E, std::void_t<decltype(std::declval<const E&>().running_in_this_thread())>>
    : std::true_type {};
template <class E, class = void>
struct IsStrand : std::false_type {};
template <class E>
struct IsStrand<E, std::void_t<decltype(std::declval<const E&>().get_inner_executor()),
                               decltype(std::declval<const E&>().running_in_this_thread())>> : std::true_type {};
template <class E, class = void>
struct HasTarget : std::false_type {};
template <class E>
struct HasTarget<E, std::void_t<decltype(std::declval<const E&>().template target<int>()),
                                decltype(std::declval<const E&>().target_type())>> : std::true_type {};

using IoExecutor = asiolib::io_context::executor_type;
using PoolExecutor = asiolib::thread_pool::executor_type;
template <class E>
using Tracked = decltype(asiolib::require(std::declval<const E&>(), asiolib::execution::outstanding_work.tracked));
template <class E>
using NeverBlocking = decltype(asiolib::require(std::declval<const E&>(), asiolib::execution::blocking.never));
template <class E>
using Continuation = decltype(asiolib::prefer(std::declval<const E&>(), asiolib::execution::relationship.continuation));
// An executor of a context with each combination of the properties a host requires or prefers of
// it (std::allocator<void> for its allocator): every such executor is one of these types.
template <class... T>
struct TypeList {};
template <class E>
using WithEveryProperty =
    TypeList<E, NeverBlocking<E>, Continuation<E>, Tracked<E>, NeverBlocking<Continuation<E>>,
             NeverBlocking<Tracked<E>>, Continuation<Tracked<E>>, NeverBlocking<Continuation<Tracked<E>>>>;

// The executor of type T that `executor` holds, or null. Older asio's any_io_executor hands out
// its target as whatever type it is asked for, so the type is checked first; without type ids it
// cannot be, and nothing is handed out.
template <class T, class E>
const T* targetOf(const E& executor) noexcept {
#if defined(QEL_AO_ASIO_NO_TYPEID)
  (void)executor;
  return nullptr;
#else
  if (executor.target_type() != typeid(T)) return nullptr;
  return executor.template target<T>();
#endif
}

// Whether the calling thread runs the execution context of `executor` (an io_context or a
// thread_pool, or the one under a strand, also inside an any_io_executor); empty when the executor
// cannot tell.
template <class E>
std::optional<bool> runsItsContext(const E& executor) noexcept;
template <class E>
std::optional<bool> runsItsStrand(const E& executor) noexcept;

// The answer of the first of `Targets` that `executor` holds, or empty. Stops at the first that
// answers, so that the usual executor costs one type comparison, not one per type.
template <class... Targets, class E, class Answer>
std::optional<bool> askTarget(const E& executor, Answer answer) noexcept {
  std::optional<bool> answered;
  const auto ask = [&answered, &answer](const auto* target) {
    if (target != nullptr) answered = answer(*target);
    return answered.has_value();
  };
  (void)(ask(targetOf<Targets>(executor)) || ...);
  return answered;
}
// The same, for any of `Targets`, or a strand over any of `Inner`.
template <class... Targets, class E, class Answer>
std::optional<bool> askAmong(TypeList<Targets...>, const E& executor, Answer answer) noexcept {
  return askTarget<Targets...>(executor, answer);
}
template <class... Inner, class E, class Answer>
std::optional<bool> askStrandOver(TypeList<Inner...>, const E& executor, Answer answer) noexcept {
  return askTarget<asiolib::strand<Inner>...>(executor, answer);
}

template <class E>
std::optional<bool> runsItsContext(const E& executor) noexcept {
  if constexpr (IsStrand<E>::value) {
    return runsItsContext(executor.get_inner_executor());
  } else if constexpr (std::is_same_v<E, asiolib::io_context::strand>) {
    return executor.context().get_executor().running_in_this_thread();
  } else if constexpr (HasRunningInThisThread<E>::value) {
    return executor.running_in_this_thread();
  } else if constexpr (HasTarget<E>::value) {
    const auto answer = [](const auto& target) { return runsItsContext(target); };
    std::optional<bool> answered = askAmong(WithEveryProperty<IoExecutor>(), executor, answer);
    if (!answered) answered = askAmong(WithEveryProperty<PoolExecutor>(), executor, answer);
    if (!answered) answered = askStrandOver(WithEveryProperty<IoExecutor>(), executor, answer);
    if (!answered) answered = askStrandOver(WithEveryProperty<PoolExecutor>(), executor, answer);
    if (!answered) answered = askTarget<asiolib::strand<E>>(executor, answer);
    return answered;
  } else {
    return std::nullopt;
  }
}

// Whether the calling thread runs a handler of the strand that `executor` is (or holds); empty when
// it is no strand, or a strand asio's any_io_executor holds over an executor of another kind than
// an io_context's or a thread_pool's with std::allocator<void> (or an any_io_executor).
template <class E>
std::optional<bool> runsItsStrand(const E& executor) noexcept {
  if constexpr (IsStrand<E>::value || std::is_same_v<E, asiolib::io_context::strand>) {
    return executor.running_in_this_thread();
  } else if constexpr (HasTarget<E>::value) {
    const auto answer = [](const auto& target) { return runsItsStrand(target); };
    std::optional<bool> answered = askStrandOver(WithEveryProperty<IoExecutor>(), executor, answer);
    if (!answered) answered = askStrandOver(WithEveryProperty<PoolExecutor>(), executor, answer);
    if (!answered) answered = askTarget<asiolib::strand<E>>(executor, answer);
    return answered;
  } else {
    return std::nullopt;
  }
}

// The io_context under `executor` (an io_context's executor with any properties, a strand over
// one, or an any_io_executor holding one of these as runsItsContext finds them), or null: a
// thread_pool's, or an executor of another kind.
template <class E, class = void>
struct IsIoContextExecutor : std::false_type {};
template <class E>
struct IsIoContextExecutor<E, std::void_t<decltype(std::declval<const E&>().context())>>
    : std::is_same<decltype(std::declval<const E&>().context()), asiolib::io_context&> {};
template <class E>
asiolib::io_context* ioContextOf(const E& executor) noexcept {
  if constexpr (IsStrand<E>::value) {
    return ioContextOf(executor.get_inner_executor());
  } else if constexpr (IsIoContextExecutor<E>::value) {
    return &executor.context();
  } else if constexpr (HasTarget<E>::value) {
    asiolib::io_context* found = nullptr;
    const auto answer = [&found](const auto& target) {
      found = ioContextOf(target);
      return std::optional<bool>(true);
    };
    if (!askAmong(WithEveryProperty<IoExecutor>(), executor, answer) &&
        !askStrandOver(WithEveryProperty<IoExecutor>(), executor, answer)) {
      (void)askTarget<asiolib::strand<E>>(executor, answer);
    }
    return found;
  } else {
    return nullptr;
  }
}

// Whether `executor` is an io_context's whose concurrency hint tells asio that one thread at a
// time runs it: 1 (asio then assumes one thread and queues a handler's posts on it), or a hint
// that turns off the locking of the scheduler or of the reactor's I/O (ASIO_CONCURRENCY_HINT_UNSAFE,
// _UNSAFE_IO), which asio allows only for one thread at a time. asio has no public way to ask an
// io_context for its hint: it is read from the io_context's implementation. A thread_pool's hint
// is not taken, since attach() lets more threads run a thread_pool(1).
template <class E>
bool hintSaysOneThread(const E& executor) noexcept {
  asiolib::io_context* context = ioContextOf(executor);
  if (context == nullptr) return false;
  const int hint = asiolib::use_service<asiolib::detail::io_context_impl>(*context).concurrency_hint();
#if defined(QEL_AO_ASIO_WITH_BOOST)
  return hint == 1 || !BOOST_ASIO_CONCURRENCY_HINT_IS_LOCKING(SCHEDULER, hint) ||
         !BOOST_ASIO_CONCURRENCY_HINT_IS_LOCKING(REACTOR_IO, hint);
#else
  return hint == 1 || !ASIO_CONCURRENCY_HINT_IS_LOCKING(SCHEDULER, hint) ||
         !ASIO_CONCURRENCY_HINT_IS_LOCKING(REACTOR_IO, hint);
#endif
}

// The asio adapter's queue and its drain handler, shared by the adapter, its items and the
// handler it posted: items wait here in posting order, and one handler at a time drains them on
// the executor, handing the executor back after each round of the items that were queued when
// the round began. Once the adapter let go of the executor, a handler drains on without.
//
// Over one thread (`bindsAThread`), while an item runs a relay handler waits on the executor too:
// an item that drives the io_context itself while it waits (run_one() or poll() inside it, as a
// host's modal wait does) runs the relay there, which runs the adapter's later items inside, as
// Qt's and GLib's nested loops do. Run anywhere else (after the round, or on a thread other than
// the item's) the relay does nothing. One relay at a time is posted, so a round costs one handler
// more. (On a strand the strand runs nothing else while an item runs, so there later items wait
// for the item to end.)
//
// Threads: post() from any thread at the same time; the handlers run on the executor's threads.
template <class Executor>
class AsioQueue final : public LoopState<Executor> {
 public:
  // Over a pool (`bindsAThread` false) the items run on whichever pool thread takes them, so the
  // wait registry is told no loop thread: a pool thread counts as the adapter's only while it runs
  // one of its items, and another pool thread may run the next item while it waits.
  AsioQueue(const Executor& executor, std::thread::id loopThread, bool bindsAThread)
      : LoopState<Executor>(loopThread, executor), relays_(bindsAThread) {
    if (!bindsAThread) this->loopThread().bindsNoThread();
  }

  // Queues `item` and posts the drain handler unless one is on its way. Throws what the post
  // throws; everything queued is then destroyed unrun here, since no handler would run it.
  template <class Payload>
  static void post(const std::shared_ptr<AsioQueue>& self, LoopItem<Payload>&& item) {
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->items_.emplace_back(std::in_place_type<LoopItem<Payload>>, std::move(item));
    if (self->scheduled_) return;
    self->scheduled_ = true;
    lock.unlock();
    try {
      asiolib::post(self->loop.get(), Drain(self));
    } catch (...) {
      self->dropAll();
      throw;
    }
  }

  // Whether the calling thread is draining this queue now (also in a drain nested in another).
  bool drainingOnCallingThread() const noexcept {
    for (const Draining* frame = Draining::innermost; frame != nullptr; frame = frame->outer) {
      if (frame->queue == this) return true;
    }
    return false;
  }

  // Over one thread: posts the adapter's probe to `executor` unless one is on its way. Never
  // throws: a probe that cannot be posted is left out, and the adapter learns its thread from its
  // next item instead.
  static void postProbe(const std::shared_ptr<AsioQueue>& self, const Executor& executor) noexcept {
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->probePosted_) return;
      self->probePosted_ = true;
    }
    try {
      asiolib::post(executor, Probe(self));
      return;
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->probePosted_ = false;
  }

 private:
  using Item = std::variant<LoopItem<std::shared_ptr<IAction>>, LoopItem<std::function<void()>>>;

  // The probe over one thread: a handler of the adapter's own, no item, that tells the wait
  // registry that the thread running it runs the io_context (LoopThread::learn()), as an item
  // would. It holds the queue weakly, so it keeps nothing alive on an io_context that never runs
  // it; run after the adapter let go of the executor, or destroyed unrun, it does nothing more
  // than let the next probe be posted.
  class Probe {
   public:
    explicit Probe(const std::shared_ptr<AsioQueue>& queue) noexcept : queue_(queue) {}
    Probe(Probe&& other) noexcept : queue_(std::move(other.queue_)) {}
    Probe& operator=(Probe&&) = delete;
    ~Probe() {
      if (std::shared_ptr<AsioQueue> queue = queue_.lock()) queue->probeEnded(false);
    }
    void operator()() {
      const std::weak_ptr<AsioQueue> taken = std::move(queue_);
      if (std::shared_ptr<AsioQueue> queue = taken.lock()) queue->probeEnded(true);
    }

   private:
    std::weak_ptr<AsioQueue> queue_;
  };

  // The handler on the executor. Destroyed unrun (by the io_context's destruction), it destroys
  // the queued items unrun, which also lets go of the queue they refer to.
  class Drain {
   public:
    explicit Drain(std::shared_ptr<AsioQueue> queue) noexcept : queue_(std::move(queue)) {}
    Drain(Drain&& other) noexcept : queue_(std::move(other.queue_)) {}
    Drain& operator=(Drain&&) = delete;
    ~Drain() {
      if (queue_) queue_->dropAll();
    }
    void operator()() {
      std::shared_ptr<AsioQueue> queue = std::move(queue_);
      drain(queue);
    }

   private:
    std::shared_ptr<AsioQueue> queue_;
  };

  // The relay handler over one thread (see the class comment).
  class Relay {
   public:
    explicit Relay(std::shared_ptr<AsioQueue> queue) noexcept : queue_(std::move(queue)) {}
    void operator()() {
      std::shared_ptr<AsioQueue> queue = std::move(queue_);
      if (queue->relayArrived()) drainNested(queue);
    }

   private:
    std::shared_ptr<AsioQueue> queue_;
  };

  // An item of the queue running over one thread, counted while it runs (also nested), with a
  // relay posted for a run nested in it.
  class RunningOne {
   public:
    explicit RunningOne(const std::shared_ptr<AsioQueue>& self) noexcept : self_(*self) {
      if (!self_.relays_) return;
      self_.postRelay(self);
    }
    RunningOne(const RunningOne&) = delete;
    RunningOne& operator=(const RunningOne&) = delete;
    ~RunningOne() {
      if (!self_.relays_) return;
      std::lock_guard<std::mutex> lock(self_.mutex_);
      if (--self_.running_ == 0) self_.runner_ = std::thread::id();
    }

   private:
    AsioQueue& self_;
  };

  // Marks the calling thread as draining while it lives. Left by an unwinding (an item ended its
  // thread with pthread_exit), it hands the rest of the queue on, to the executor or the next post.
  struct Draining {
    explicit Draining(const std::shared_ptr<AsioQueue>& drained) noexcept
        : self(drained), queue(drained.get()), outer(innermost) {
      innermost = this;
    }
    Draining(const Draining&) = delete;
    Draining& operator=(const Draining&) = delete;
    ~Draining() {
      innermost = outer;
      self->loopThread().ranItems();
      if (done || self->handBack(self)) return;
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->scheduled_ = false;
    }

    static inline thread_local const Draining* innermost = nullptr;
    const std::shared_ptr<AsioQueue>& self;
    const AsioQueue* queue;
    const Draining* outer;
    bool done = false;
  };

  static void drain(const std::shared_ptr<AsioQueue>& self) {
    Draining draining(self);
    std::size_t leftInRound = self->waiting();
    for (;;) {
      if (leftInRound == 0) {
        if (self->handBack(self)) {
          draining.done = true;
          return;
        }
        leftInRound = self->waiting();
      }
      std::optional<Item> item = self->pop();
      if (!item) {  // a relay nested in the last item ran the rest
        leftInRound = 0;
        continue;
      }
      --leftInRound;
      RunningOne running(self);
      std::visit([](auto& loopItem) { loopItem(); }, *item);
    }
  }
  // Over one thread, in a relay run nested in an item: runs what is queued, each item with a relay
  // of its own for a run nested in it.
  static void drainNested(const std::shared_ptr<AsioQueue>& self) {
    for (;;) {
      std::optional<Item> item = self->pop();
      if (!item) return;
      RunningOne running(self);
      std::visit([](auto& loopItem) { loopItem(); }, *item);
    }
  }
  // Counts an item about to run here, and posts a relay unless one is on its way (nor when the
  // executor was let go of, or the post fails: a nested run then finds no relay).
  void postRelay(const std::shared_ptr<AsioQueue>& self) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++running_;
      runner_ = std::this_thread::get_id();
      if (relayPosted_) return;
      relayPosted_ = true;
    }
    bool posted = false;
    try {
      posted = this->loop.use(false, [&self](const Executor& executor) {
        asiolib::post(executor, Relay(self));
        return true;
      });
    } catch (...) {
    }
    if (posted) return;
    std::lock_guard<std::mutex> lock(mutex_);
    relayPosted_ = false;
  }
  // A probe ran here (`ran`), or was destroyed unrun.
  void probeEnded(bool ran) noexcept {
    if (ran && !this->loop.isLetGo()) this->loopThread().learn();
    std::lock_guard<std::mutex> lock(mutex_);
    probePosted_ = false;
  }
  // A relay runs: whether it runs nested in an item of the queue on this thread.
  bool relayArrived() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    relayPosted_ = false;
    return running_ != 0 && runner_ == std::this_thread::get_id();
  }

  // Destroys every queued item unrun, on the calling thread; the next post schedules anew.
  void dropAll() noexcept {
    std::deque<Item> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(items_);
    scheduled_ = false;
  }
  std::size_t waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  // The first item queued, or none (a relay nested in an item ran them).
  std::optional<Item> pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<Item> item(std::in_place, std::move(items_.front()));
    items_.pop_front();
    return item;
  }
  // Ends the round: true when the queue is empty (no handler is on its way any more) or the
  // handler was posted again; false when the drain goes on here (let go of the executor, or the
  // post failed).
  bool handBack(const std::shared_ptr<AsioQueue>& self) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (items_.empty()) {
        scheduled_ = false;
        return true;
      }
    }
    try {
      return this->loop.use(false, [&self](const Executor& executor) {
        asiolib::post(executor, Drain(self));
        return true;
      });
    } catch (...) {
      return false;
    }
  }

  std::mutex mutex_;        // guards items_, scheduled_, relayPosted_, running_, runner_ and probePosted_
  std::deque<Item> items_;  // in posting order
  bool scheduled_ = false;  // a drain handler is posted or running
  const bool relays_;       // over one thread: a relay waits while an item runs
  bool relayPosted_ = false;
  unsigned running_ = 0;      // items running over one thread, nested in one another
  std::thread::id runner_;    // the thread they run on
  bool probePosted_ = false;  // a probe is on its way
};

}  // namespace detail

// Runs every item posted to it on `executor` (standalone asio's, or Boost.Asio's with
// QEL_AO_ASIO_WITH_BOOST defined), one at a time and in posting order, through a queue of its
// own (detail::AsioQueue) that one handler at a time drains on the executor.
//
// Which thread is its own (isCurrentThread()), as the host said when it made the adapter:
// - AsioRunBy::oneThread: the thread running the io_context (or the one-thread thread_pool),
//   anywhere inside its run(), run_one(), run_for(), run_until() or poll(): the host's own
//   handlers and the items of every other adapter on that io_context count too, so their
//   synchronous calls go straight through instead of waiting for the one thread that could run
//   them. Over a strand the context under it tells (a strand's own running_in_this_thread() is
//   true only inside the strand's handlers, not in the host's other handlers on that thread).
//   Needs an executor whose context can tell: an io_context's or a thread_pool's (with any
//   properties required or preferred of it), a strand over one (asio::strand, io_context::strand),
//   or an any_io_executor holding one of these with the standard allocator, or a strand over an
//   any_io_executor (with type ids: without them asio cannot say what it holds; and an
//   any_io_executor tells the type it holds, which the adapter must know, not the context under
//   it, so an executor with an allocator of the host's own is refused there); otherwise the
//   constructor throws std::invalid_argument.
// - A named thread (the constructor that takes a std::thread::id): one thread runs the executor,
//   and it is the adapter's also between two run_one() or poll() calls, where a host's own loop
//   does its own work; and inside them when the executor can tell. From the first item on it is
//   the thread that ran the last item. Any executor.
// - AsioRunBy::threadPool (the default): the thread running this adapter's items, only while it
//   runs them, as a strand's running_in_this_thread() is: the pool serves as one active object. On
//   a strand (one the adapter's executor is or, in an any_io_executor, holds), the strand's own
//   handlers count too: the host's handlers on it and the items of other adapters on it call
//   straight through, as the strand runs nothing else meanwhile (posting would wait behind the
//   very handler that waits). In an any_io_executor the strand must be over an io_context's or a
//   thread_pool's executor with the standard allocator (any properties), or over an
//   any_io_executor: a strand over an executor with an allocator of the host's own is not found
//   there, and a synchronous call from its handlers hangs. A synchronous call from a pool thread
//   outside them (a host's other handler, an adapter's item on another strand) posts and blocks
//   that thread alone until another pool thread ran it; so the pool needs more threads than calls
//   that may wait at once, and an io_context run by one thread must be said to be, by
//   AsioRunBy::oneThread or by its concurrency hint: over an io_context made with the hint 1,
//   ASIO_CONCURRENCY_HINT_UNSAFE or ASIO_CONCURRENCY_HINT_UNSAFE_IO (each tells asio that one thread
//   at a time runs it), the default is taken for AsioRunBy::oneThread, for any executor of it that
//   oneThread takes. On an io_context of any other hint that one thread runs (the default hint
//   among them) such a call hangs: asio cannot say how many threads run it. A thread_pool's hint
//   is not taken (a thread_pool(1) has the hint 1, and attach() lets more threads run it). The wait
//   registry counts a pool thread as the adapter's only while it runs one of its items, and after
//   each round of them the adapter has it forget which thread ran them (waits::forgetTraces), so
//   a cycle through two adapters on one strand (the one waits, the other's item waits behind it on
//   the strand) is refused: the registry asks the waiting pool threads whose chain of waits leads
//   back to the caller, and the strand's running_in_this_thread() answers there. The cost: a
//   synchronous call into such an adapter while it runs no item, made on a thread that another
//   thread waits for, wakes that waiting thread to ask it.
//
// What asio cannot tell the adapter, which a host that runs its io_context on one thread minds:
// - Between two run_one() or poll() calls of a host's own loop, the thread is not inside the
//   io_context, and AsioRunBy::oneThread does not count it: asio cannot tell it from a thread that
//   has left the io_context for good (see the next point), so a true there would let it into the
//   wrapped objects while another thread may run the adapter's items. A synchronous call from
//   there waits for the thread making it: the wait registry refuses it with std::system_error, as
//   it knows that thread as the adapter's once the io_context ran anything there after the adapter
//   was made (the adapter, made inside a handler, learns the thread at once; made elsewhere, it
//   posts a probe, a small handler of its own, which tells whichever thread runs it). Only a call
//   before the io_context ran anything after the adapter was made hangs. shutdown() from there
//   waits for itself. Such a host names its thread, or makes those calls from a handler it posts.
// - An io_context stopped on one thread and run again (restart(), run()) on another, or left by
//   one thread's loop (run_one_for() and the like, no stop) and run by another: the adapter's own
//   thread moves with it at once (inside run() only), but the wait registry learns the new thread
//   only when the adapter sees it: from the first item of the adapter or the first probe that runs
//   there, or the first time it is asked there (isCurrentThread(), which a wrapper's call, a host's
//   handler or another adapter's item on the io_context asks). asio tells nothing of a thread that
//   begins to run an io_context, and a thread that has merely returned from run_one() or poll()
//   (and will call it again) cannot be told from one the io_context has left, so until then the
//   thread the io_context left still counts as the adapter's there: its first synchronous call is
//   refused as a cycle (std::system_error). Asked there (that call asks), the adapter posts a
//   probe unless one is on its way, so the thread left stops counting as the adapter's as soon as
//   the new thread has run the handlers queued before it: its later calls run there. Such a host
//   has the new thread ask or run an item first (post one and wait until it ran), or calls from
//   the new thread. A named thread must not change.
//
// Nested runs: with AsioRunBy::oneThread or a named thread, an item that drives the io_context
// itself while it waits (run_one(), poll(), poll_one(), run_one_for() inside the item, as a host's
// modal wait does) runs the adapter's later items inside it, in order, as Qt's and GLib's nested
// loops do; for that a small handler of the adapter's own waits on the executor while an item
// runs. Over a pool, and on a strand (which runs nothing else meanwhile), later items wait until
// the item has ended. A host's handler that drives the io_context runs them in any case. Two
// io_contexts on one thread, one run nested in a handler (or an item) of the other: inside the
// nested run the thread is the adapters' of both; once it has ended, a call from the outer one's
// side into an adapter over one thread on the nested one waits for the thread itself and is
// refused as a cycle (the registry knows the thread as the nested one's once it ran a handler).
//
// Cost of isCurrentThread(), which every wrapper's call asks: over a pool, the thread's drain
// frames and, on a strand, the strand's own check; over one thread, the hold on the executor (two
// atomic read-modify-writes), the context's check (a thread-local look-up) and one atomic load
// (whether the wait registry counts the calling thread as the adapter's), inside the io_context or
// out, as before the probes but for that load outside it. Only on the thread the registry counts,
// outside the io_context, it also takes the queue's lock and, unless a probe is on its way, posts
// one (a handler allocated by asio's recycling allocator), which the io_context then runs: so a
// host's own loop that asks between two run_one() calls runs one small handler more in its next
// call. Made elsewhere than on the io_context's thread, an adapter over
// one thread posts one probe; made over a pool, it reads the io_context's concurrency hint once.
//
// Threads: every operation may be called from any thread at the same time.
// Ownership: the host owns the executor and runs it; the adapter keeps a copy and posts to it. A
// queued item holds what it needs, so it may outlive the adapter. Once shutdown() has settled the
// adapter destroys its copy of the executor and no longer touches the io_context, so it may be
// destroyed after the io_context; isCurrentThread() answers false from then on.
// Shut-down: start() does nothing (the host runs its loop). shutdown() stops accepting work
// (postAction then throws std::runtime_error, postFunction returns false without copying) and,
// unless called on its own thread, blocks until every item accepted before has run and been
// destroyed there: queued actions and functions all still run. The executor must keep running
// until it returns (so never call it from a handler of an io_context that has no other thread to
// run the items); the host may then stop the io_context and destroy it. Stopping the io_context
// earlier leaves the items queued, and destroying it then destroys them unrun on the destroying
// thread.
// Destruction: does not wait and does not shut down; queued items still run. It lets go of the
// executor at once, so what is queued then is drained by the handler already posted, without
// handing the executor back in between.
template <class Executor = asiolib::any_io_executor>
class AsioActiveObject final
    : public detail::LoopActiveObject<AsioActiveObject<Executor>, detail::AsioQueue<Executor>> {
  using Base = detail::LoopActiveObject<AsioActiveObject<Executor>, detail::AsioQueue<Executor>>;
  using Queue = detail::AsioQueue<Executor>;

 public:
  explicit AsioActiveObject(const Executor& executor, AsioRunBy runBy = AsioRunBy::threadPool)
      : AsioActiveObject(executor, runByFor(executor, runBy), Resolved()) {}
  // The same, for an executor that the one thread `loopThread` runs: isCurrentThread() is true
  // there throughout, also between two run_one() or poll() calls, as the class comment says.
  AsioActiveObject(const Executor& executor, std::thread::id loopThread)
      : Base("asio", std::make_shared<Queue>(executor, loopThread, true)), runBy_(AsioRunBy::oneThread), named_(true) {}

  bool isCurrentThread() const override {
    if (runBy_ == AsioRunBy::oneThread) {
      return this->state().loop.use(false, [this](const Executor& executor) {
        detail::LoopThread& thread = this->state().loopThread();
        if (named_ && thread.isCallingThread()) return true;
        if (!detail::runsItsContext(executor).value_or(false)) {
          // The thread the io_context ran on last, outside it now: between two of its run_one()
          // calls, or left for good. The probe tells the wait registry which thread runs the
          // io_context next, so that a thread it left stops counting as its own once another ran
          // any handler, even if the adapter sees nothing else there.
          if (!named_ && thread.isBoundToCallingThread()) Queue::postProbe(this->sharedState(), executor);
          return false;
        }
        // The io_context runs here: the wait registry learns so now, not only from the next item,
        // so that a thread it left (stopped there, restarted here) no longer counts as its own.
        if (!named_ && !thread.isBoundToCallingThread()) thread.learn();
        return true;
      });
    }
    if (this->state().loop.isLetGo()) return false;
    if (this->state().drainingOnCallingThread()) return true;
    if constexpr (detail::IsStrand<Executor>::value || detail::HasTarget<Executor>::value) {
      return this->state().loop.use(
          false, [](const Executor& executor) { return detail::runsItsStrand(executor).value_or(false); });
    } else {
      return false;
    }
  }

 private:
  friend Base;

  struct Resolved {};
  // Made with `runBy` as runByFor() resolved it.
  AsioActiveObject(const Executor& executor, AsioRunBy runBy, Resolved)
      : Base("asio", std::make_shared<Queue>(executor, std::thread::id(), runBy == AsioRunBy::oneThread)),
        runBy_(runBy),
        named_(false) {
    if (runBy_ != AsioRunBy::oneThread) return;
    const std::optional<bool> here = detail::runsItsContext(executor);
    if (!here)
      throw std::invalid_argument(
          "asio active object: AsioRunBy::oneThread needs an executor that can tell its thread (an io_context's or a "
          "thread_pool's, a strand over one, or an any_io_executor holding one of them)");
    // The wait registry learns the io_context's thread now when made there, else from the first
    // handler of the io_context's that runs the probe, not only from the adapter's first item.
    if (*here) {
      this->state().loopThread().learn();
    } else {
      Queue::postProbe(this->sharedState(), executor);
    }
  }

  // `runBy`, or AsioRunBy::oneThread for the default over an io_context whose concurrency hint
  // says one thread runs it (and whose thread the executor can tell).
  static AsioRunBy runByFor(const Executor& executor, AsioRunBy runBy) noexcept {
    if (runBy == AsioRunBy::threadPool && detail::hintSaysOneThread(executor) &&
        detail::runsItsContext(executor).has_value())
      return AsioRunBy::oneThread;
    return runBy;
  }

  template <class Payload>
  void post(detail::LoopItem<Payload>&& item) {
    Queue::post(this->sharedState(), std::move(item));
  }

  const AsioRunBy runBy_;
  const bool named_;  // the host named the thread that runs the executor
};

// Makes an adapter on `executor`, keeping the executor's own type (no type-erased executor).
template <class Executor>
std::shared_ptr<AsioActiveObject<Executor>> makeAsioActiveObject(const Executor& executor,
                                                                 AsioRunBy runBy = AsioRunBy::threadPool) {
  return std::make_shared<AsioActiveObject<Executor>>(executor, runBy);
}
// The same, for an executor that the one thread `loopThread` runs.
template <class Executor>
std::shared_ptr<AsioActiveObject<Executor>> makeAsioActiveObject(const Executor& executor, std::thread::id loopThread) {
  return std::make_shared<AsioActiveObject<Executor>>(executor, loopThread);
}

}  // namespace qel::iface::ao::adapters
