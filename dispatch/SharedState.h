// The one-shot result cell between a posted call and its caller, with its two handles.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "WaitRegistry.h"

namespace qel::proglibs::threading::detail {

// Carries one result, a value or an exception, from the thread that produces it to the thread
// that waits for it, and optionally runs one continuation once the result is there. Ready is
// one-way: the first set_value, set_exception or abandon wins and later ones are ignored.
//
// Thread safety: any thread may call any operation. The mutex guards every field; it is never
// held while the waiter is signalled, nor while a continuation or an executor runs, so either may
// call back into the same state. There is at most one waiter.
// Continuations: set_continuation registers at most one continuation (and an executor that runs
// it) per state. Whoever makes the state ready (set_value, set_exception, abandon)
// runs it on its own thread after waking the waiter; a registration on a ready state runs it at
// once on the registering thread.
// Waits: a state that knows the active object producing its value (see watch) registers the wait
// of get() with the wait registry, which refuses a get() that would close a cycle of waits; the
// producing side ends that wait before it hands the result over. While get() sleeps, another
// thread may wake it through the registry to ask whether this thread runs an active object's
// items (see waits::park); get() answers and sleeps on.
// Ownership: held by std::shared_ptr from one future and one promise; freed with the last of them.
template <class T>
class shared_state {
  // For T = void the field is the `ready` flag; otherwise the optional value.
  using stored_type = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

 public:
  using continuation_type = std::function<void()>;
  using executor_type = std::function<void(std::function<void()>)>;

  // Defaulted below, not here: defaulted on its first declaration it would not count as
  // user-provided, and std::make_shared would zero the whole state before constructing it
  // (value-initialization), on every posted call. Every field has an initializer of its own.
  shared_state();
  shared_state(const shared_state&) = delete;
  shared_state& operator=(const shared_state&) = delete;

  // Stores the value (moved from the argument), wakes the waiter, then runs the registered
  // continuation on the calling thread (see set_continuation). On a ready state it does nothing
  // and leaves the argument as it was. Takes no argument for T = void. An exception from the
  // continuation or its executor leaves here after the value is stored and the waiter woken.
  template <class... V>
  void set_value(V&&... v) {
    static_assert(std::is_void_v<T> ? sizeof...(V) == 0 : sizeof...(V) == 1,
                  "set_value takes the value for shared_state<T>, and nothing for shared_state<void>");
    static_assert((... && (!std::is_lvalue_reference_v<V> && std::is_same_v<std::decay_t<V>, T>)),
                  "set_value takes the value by move: pass std::move(value)");
    complete([&] {
      if constexpr (std::is_void_v<T>) {
        value = true;
      } else {
        value.emplace(std::move(v)...);
      }
    });
  }

  // Stores `exception` in place of a value, wakes the waiter and runs the registered
  // continuation, as set_value does; ignored on a ready state.
  void set_exception(std::exception_ptr exception) {
    complete([&] { error = std::move(exception); });
  }

  // Marks the state as broken in place of a value, wakes the waiter and runs the registered
  // continuation, as set_value does; ignored on a ready state. Allocates nothing: get() reports
  // std::future_error(broken_promise), on the waiter's thread.
  void abandon() {
    complete([&] { broken = true; });
  }

  // Tells the state who produces its value: get() then registers its wait for `producer` (none
  // when null), or, when `registered` is not null, the wait its caller has registered already is
  // the one the result ends. Called before the state is shared with another thread.
  void watch(const iface::ao::IActiveObject* producer, iface::ao::waits::Slot* registered) {
    producedBy = producer;
    waiter = registered;
  }

  // Registers `next` to run once the state is ready, through `runner` when one is given (the
  // executor is called once with `next` moved into its argument and decides where and when it
  // runs); without an executor `next` is called directly. May be called from any thread.
  // - Not ready yet: both are stored under the lock; the thread that makes the state ready runs
  //   them after waking the waiter.
  // - Ready already: runs them at once on the calling thread, without the lock; an exception from
  //   them leaves here, and the registration still counts.
  // Throws std::invalid_argument for an empty `next`, and std::logic_error when a continuation
  // was registered on this state before (the first one is kept).
  void set_continuation(continuation_type next, executor_type runner = {}) {
    if (!next) throw std::invalid_argument("shared_state: the continuation to register is empty");
    std::unique_lock<std::mutex> lock(mutex);
    if (continuationRegistered) {
      throw std::logic_error("shared_state: a continuation is registered already; a state runs only one");
    }
    continuationRegistered = true;
    if (!ready_locked()) {
      executor = std::move(runner);
      continuation = std::move(next);
      return;
    }
    lock.unlock();
    run_continuation(runner, next);
  }

  // Blocks the calling thread until the state is ready, then moves the value out (a bool is
  // copied), rethrows the stored exception or, for an abandoned state, throws
  // std::future_error(broken_promise). A state that knows its producer refuses a wait that would
  // close a cycle of waits, among them one on the thread that must produce the value, with
  // std::system_error(resource_deadlock_would_occur), leaving the state as it was.
  T get() {
    Parked parked;  // declared first, so left only once the lock below is released
    std::unique_lock<std::mutex> lock(mutex);
    if (!ready_locked()) {
      if (waiter == nullptr && producedBy != nullptr) {
        waiter = parked.own = iface::ao::waits::beginWait(producedBy, nullptr, "callOnActiveObject");
      }
      // While it sleeps, another thread may wake it to ask whether it runs an active object's items.
      parked.slot = waiter;
      if (waiter != nullptr && iface::ao::waits::park(waiter, &wakeToAnswer, this)) {
        asked.store(true, std::memory_order_relaxed);
      }
      while (!ready_locked()) {
        if (asked.load(std::memory_order_relaxed)) {
          asked.store(false, std::memory_order_relaxed);
          lock.unlock();
          iface::ao::waits::answerQuestion(parked.slot);
          lock.lock();
        } else {
          cond.wait(lock);
        }
      }
      waiter = nullptr;
    }
    if (broken) {
      lock.unlock();
      throw iface::ao::waits::brokenPromise();
    }
    if (error) {
      std::exception_ptr exception = error;
      lock.unlock();
      std::rethrow_exception(exception);
    }
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

  // True once a value or an exception has been stored.
  bool is_ready() const {
    std::lock_guard<std::mutex> lock(mutex);
    return ready_locked();
  }

 private:
  bool ready_locked() const {
    if constexpr (std::is_void_v<T>) {
      return value || error || broken;
    } else {
      return value.has_value() || error || broken;
    }
  }

  // What get() registered for its sleep: withdrawn, and its own wait left, when get() returns or
  // throws, after the state's lock is released (a thread waking it takes that lock). A get() that
  // found the result ready registered nothing and calls nothing here.
  struct Parked {
    iface::ao::waits::Slot* slot = nullptr;  // the wait it sleeps in, published by park()
    iface::ao::waits::Slot* own = nullptr;   // the wait get() registered itself
    Parked() = default;
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;
    ~Parked() {
      if (slot != nullptr) iface::ao::waits::unpark(slot);
      if (own != nullptr) iface::ao::waits::leaveWait(own);
    }
  };

  // Wakes the thread sleeping in get() to answer a question (see waits::park).
  static void wakeToAnswer(void* context) noexcept {
    auto* state = static_cast<shared_state*>(context);
    try {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->asked.store(true, std::memory_order_relaxed);
    } catch (...) {  // a failing mutex: the question goes unanswered, which counts as no
      return;
    }
    state->cond.notify_one();
  }

  // Runs `store` under the lock unless the state is ready, takes the executor and then the
  // continuation out of the state, wakes the waiter after unlocking and finally runs the
  // continuation step without the lock.
  template <class Store>
  void complete(Store&& store) {
    std::unique_lock<std::mutex> lock(mutex);
    if (ready_locked()) return;
    store();
    // The wait ends before the waiter can see the result, so that no edge outlives it: this
    // thread may go on to a call that the stale edge would make look like a cycle.
    if (waiter != nullptr) iface::ao::waits::endWait(std::exchange(waiter, nullptr));
    if (!continuationRegistered) {
      // Nothing to take out or to run: the common case of a caller that waits in get().
      lock.unlock();
      cond.notify_one();
      return;
    }
    // Exchanged, not moved: a moved-from std::function need not be empty (libc++ copies a small
    // callable), and the state must not keep what it held once ready.
    executor_type takenExecutor = std::exchange(executor, nullptr);
    continuation_type takenContinuation = std::exchange(continuation, nullptr);
    lock.unlock();
    cond.notify_one();
    run_continuation(takenExecutor, takenContinuation);
    // The locals go in reverse order: the continuation (empty if handed on), then the executor.
  }

  // The continuation step, on the calling thread and without the lock: an executor without a
  // continuation is not called; a continuation is moved into the executor's argument (leaving
  // `next` empty), or is called directly when there is no executor.
  static void run_continuation(executor_type& executor, continuation_type& next) {
    if (!next) return;
    if (executor) {
      executor(std::exchange(next, nullptr));
    } else {
      next();
    }
  }

  mutable std::mutex mutex;
  std::condition_variable cond;
  stored_type value{};                                   // guarded by mutex; `ready` for T = void
  std::exception_ptr error;                              // guarded by mutex; set instead of a value
  bool broken = false;                                   // guarded by mutex; set by abandon instead of a value
  bool continuationRegistered = false;                   // guarded by mutex; set by the first set_continuation
  const iface::ao::IActiveObject* producedBy = nullptr;  // guarded by mutex; see watch()
  iface::ao::waits::Slot* waiter = nullptr;              // guarded by mutex; the wait the result ends
  // Guarded by mutex: the sleeping get() is to answer a question. Atomic as well, since the thread
  // that sets it does so from inside the registry, whose synchronisation ThreadSanitizer ignores.
  std::atomic<bool> asked{false};
  executor_type executor;          // guarded by mutex; emptied by the first set_value
  continuation_type continuation;  // guarded by mutex; emptied by the first set_value
};

template <class T>
shared_state<T>::shared_state() = default;

}  // namespace qel::proglibs::threading::detail

namespace qel::proglibs::threading {

// The waiting handle of a shared state: get() blocks until the result is there; then() registers
// a continuation for it.
// Move-only, like std::future: there is one handle per state, so at most one thread ever waits in
// get(). A continuation that needs the result is handed a future of its own, on a ready state,
// whose get() returns at once (see then()).
// Thread safety: one thread uses a future object at a time; every operation of the state it
// shares with its promise is safe from any thread. Destroying it without get() is fine: the result
// is then stored with nobody waiting and freed with the state.
template <class T>
class future {
 public:
  using executor_type = std::function<void(std::function<void()>)>;

  future() = default;
  explicit future(std::shared_ptr<detail::shared_state<T>> shared) : state(std::move(shared)) {}
  future(future&&) noexcept = default;
  future& operator=(future&&) noexcept = default;
  future(const future&) = delete;
  future& operator=(const future&) = delete;

  // Blocks until the result is set, then returns the value or rethrows the exception stored in
  // its place (std::future_error with broken_promise when the producer went away without one).
  // Throws std::future_error(no_state) on a default-constructed or moved-from future.
  T get() {
    if (!state) throw std::future_error(std::future_errc::no_state);
    return state->get();
  }

  // Registers a continuation to run once the result is there, value or exception (a broken
  // promise included), and optionally an executor that runs it, e.g. by posting it to an active
  // object. Does not consume the future.
  // - Not ready: the thread that sets the result runs it, after waking the waiter in get().
  // - Ready already: runs it at once on this thread (through the executor when given).
  // One continuation per future: a second call throws std::logic_error and keeps the first.
  // Throws std::invalid_argument for an empty continuation and std::future_error(no_state) on a
  // default-constructed or moved-from future.
  void then(std::function<void()> continuation, executor_type executor = {}) {
    if (!state) throw std::future_error(std::future_errc::no_state);
    state->set_continuation(std::move(continuation), std::move(executor));
  }

  // As above, and the continuation is called with a future of the same, ready state: its get()
  // returns the result at once (moving a string or a pointer out, so only one of it and a waiter
  // on this future gets that). The continuation holds the state until it has run or is destroyed.
  void then(std::function<void(future)> continuation, executor_type executor = {}) {
    if (!state) throw std::future_error(std::future_errc::no_state);
    if (!continuation) throw std::invalid_argument("future: the continuation to register is empty");
    state->set_continuation(
        [ready = state, next = std::move(continuation)]() mutable { next(future(std::move(ready))); },
        std::move(executor));
  }

  bool valid() const noexcept { return state != nullptr; }
  bool is_ready() const { return state && state->is_ready(); }

 private:
  std::shared_ptr<detail::shared_state<T>> state;
};

// The producing handle of a shared state. It hands over exactly one result: set_value or
// set_exception, after which it no longer holds the state. A promise destroyed (or assigned
// over) before it handed over a result marks the state broken, allocating nothing, so no waiter
// is left hanging: the waiter gets std::future_error(broken_promise) from get().
// Thread safety: one thread uses a promise at a time.
template <class T>
class promise {
 public:
  explicit promise(std::shared_ptr<detail::shared_state<T>> shared) : state(std::move(shared)) {}
  promise(promise&& other) noexcept = default;
  promise& operator=(promise&& other) noexcept {
    if (this != &other) {
      abandon();
      state = std::move(other.state);
    }
    return *this;
  }
  ~promise() { abandon(); }

  // Stores the value and wakes the waiter. Throws std::future_error(no_state) when the promise
  // has already handed over its result or was moved from.
  template <class... V>
  void set_value(V&&... v) {
    take()->set_value(std::forward<V>(v)...);
  }

  // Stores `exception` and wakes the waiter; throws as set_value does. Both run the state's
  // continuation, if one is registered, on the calling thread before they return.
  void set_exception(std::exception_ptr exception) { take()->set_exception(std::move(exception)); }

 private:
  // Releases the promise's hold on the state; the returned reference keeps it alive for the call.
  std::shared_ptr<detail::shared_state<T>> take() {
    if (!state) throw std::future_error(std::future_errc::no_state);
    return std::move(state);
  }

  void abandon() noexcept {
    if (!state) return;
    try {
      take()->abandon();
    } catch (...) {
      // A failing mutex or a throwing continuation gets here. The state is then as ready as it
      // will get; a destructor has nobody to report to.
    }
  }

  std::shared_ptr<detail::shared_state<T>> state;
};

}  // namespace qel::proglibs::threading
