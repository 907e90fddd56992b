// Running a callable on an active object and handing its result back to the caller.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "../external/IActiveObject.h"
#include "Action.h"
#include "Probes.h"
#include "SharedState.h"
#include "WaitRegistry.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace qel::iface::ao::details {

// A caller's callable, run once on the active object's thread and destroyed right after, also when
// it throws, while the thread still counts as the active object's: what it captured may hold the
// last reference to something whose destructor asks where it runs (a ReferenceActiveObject's joins
// its thread unless it is on an active object's, which may be waiting for it). Destroyed unrun
// with the action otherwise. A callable that destroys nothing is kept as it is.
template <class F, bool = std::is_trivially_destructible_v<F>>
class RunOnce {
 public:
  explicit RunOnce(F&& function) : callable(std::move(function)) {}
  decltype(auto) operator()() { return callable(); }

 private:
  F callable;
};

template <class F>
class RunOnce<F, false> {
 public:
  explicit RunOnce(F&& function) : callable(std::in_place, std::move(function)) {}
  // The result is made before the callable goes.
  decltype(auto) operator()() {
    const Reset reset{callable};
    return (*callable)();
  }

 private:
  struct Reset {
    std::optional<F>& callable;
    ~Reset() { callable.reset(); }
  };
  std::optional<F> callable;
};

// The callable a posted action runs: invokes the caller's callable once and hands its result to
// the promise. An exception from the caller's callable is handed to the promise instead, for the
// waiting caller alone, and execute() returns normally: only one thread ever uses that exception
// object. An exception from the state's continuation step (after the result was handed over)
// leaves execute() to the active object, since the waiter has its result already.
// While it runs, the thread counts as the active object's in the wait registry; the caller's
// callable (and what it captured) is destroyed before the result is handed over (RunOnce).
// Destroyed unrun, it destroys the caller's callable first, then the promise.
template <class R, class F>
class DispatchCall {
 public:
  DispatchCall(const IActiveObject* postedTo, const char* operationName,
               std::shared_ptr<proglibs::threading::detail::shared_state<R>>&& result, F&& function)
      : runsOn(postedTo), operation(operationName), producer(std::move(result)), callable(std::move(function)) {}

  void operator()() {
    waits::RunningItem mark(runsOn);
    QEL_AO_PROBE(call_started, operation, runsOn);
    bool handedOver = false;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        callable();
        handedOver = true;
        producer.set_value();
      } else {
        R result = callable();
        handedOver = true;
        producer.set_value(std::move(result));
      }
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {  // a cancelled thread unwinds through here
      throw;
#endif
    } catch (...) {
      if (handedOver) throw;
      error = std::current_exception();
    }
    // Handed over only once the catch block has ended, so that this thread has let go of the
    // exception before the waiter can see it: the waiter's reference may then be the last.
    if (error) producer.set_exception(std::move(error));
    QEL_AO_PROBE(call_finished, operation, runsOn);
  }

 private:
  const IActiveObject* runsOn;
  const char* operation;
  proglibs::threading::promise<R> producer;
  RunOnce<F> callable;
};

// A fire-and-forget callable: runs the caller's callable with the thread counted as the active
// object's in the wait registry, and destroys it there (RunOnce).
template <class F>
struct MarkedCall {
  const IActiveObject* runsOn;
  const char* operation;
  RunOnce<F> callable;

  void operator()() {
    waits::RunningItem mark(runsOn);
    QEL_AO_PROBE(call_started, operation, runsOn);
    callable();
    QEL_AO_PROBE(call_finished, operation, runsOn);
  }
};

// Posts `callable` to `target` as one action and returns the future of its result; see
// callOnActiveObject. The state's get() registers its wait for `checkedAtGet` (when not null), or
// `registered` is the wait the caller registered already, which the result ends. `operation`
// names the call for the wait registry and the probes (a static string). When `memory` is not
// null it is pointed at the action before the post (see callAndWait).
template <class F>
QEL_LOCAL proglibs::threading::future<std::invoke_result_t<F&>> postCall(IActiveObject& target, F&& callable,
                                                                         const IActiveObject* checkedAtGet,
                                                                         waits::Slot* registered, const char* operation,
                                                                         std::weak_ptr<IAction>* memory = nullptr) {
  static_assert(!std::is_lvalue_reference_v<F>, "postCall takes its callable by move");
  using R = std::invoke_result_t<F&>;
  using State = proglibs::threading::detail::shared_state<R>;

  // Taken first, so that on any failure below the caller's callable is left moved-from and what
  // it captured is released here, on the calling thread.
  F taken(std::forward<F>(callable));
  auto state = std::make_shared<State>();
  state->watch(checkedAtGet, registered);
  proglibs::threading::future<R> result(state);
  // The action and its promise are made in place, in the one allocation of the action: the state
  // and the callable are moved once, into it.
  auto action = std::make_shared<ActionFunctor<DispatchCall<R, F>>>(std::in_place, &target, operation, std::move(state),
                                                                    std::move(taken));
  if (memory != nullptr) *memory = action;
  target.postAction(std::move(action));
  QEL_AO_PROBE(call_posted, operation, &target);
  return result;
}

// Runs `callable` on `target` and waits for its result, as callOnActiveObject(...).get() does,
// but checks for a cycle of waits before posting: a wait that would close one throws
// std::system_error(resource_deadlock_would_occur) and posts nothing. `other` is asked whether
// the calling thread is its own when the registry does not know the thread (see beginWait).
// The caller holds the action's memory, not the action, until it has the result: the action is
// still destroyed where the active object lets go of it, unrun or after it ran, but its block is
// then most often freed here, on the thread that allocated it, which the allocator serves from
// its thread's own cache both ways. Freed on the active object's thread, the block would fill
// that thread's cache and leave the caller's empty.
template <class F>
QEL_LOCAL std::invoke_result_t<F&> callAndWait(IActiveObject& target, const IActiveObject* other, const char* operation,
                                               F&& callable) {
  waits::Waiting wait(&target, other, operation);
  std::weak_ptr<IAction> memory;
  return postCall(target, std::forward<F>(callable), nullptr, wait.slot(), operation, &memory).get();
}

// The name of callOnActiveObject's calls in the wait registry and the probes.
inline constexpr const char* kCallOnActiveObject = "callOnActiveObject";

}  // namespace qel::iface::ao::details

namespace qel::iface::ao {

// Posts `callable` to this active object as one action and returns the future of its result.
// Makes exactly two allocations (the shared state and the action) besides what moving the
// callable allocates. On an exception (allocation, or postAction refusing) nothing is posted,
// everything made so far is released on the calling thread and the callable is left moved-from.
//
// Contract of the posted action: execute() runs the callable once and stores its result, value or
// exception, in the state; an exception of the callable goes to whoever holds the future (get()
// rethrows it; a continuation sees it) and does not leave execute(), so the active object and the
// waiter never share one exception object. A caller that wants nobody to wait, and the active
// object to see the exception, posts with postOnActiveObject. An action the active object destroys
// unrun breaks its promise: get() throws std::future_error(broken_promise).
// A get() that would close a cycle of waits between active objects' threads (among them a get()
// on this active object's own thread, which would wait for itself) throws std::system_error
// (resource_deadlock_would_occur) instead of waiting; the call still runs, and the future stays
// valid.
template <class F>
proglibs::threading::future<std::invoke_result_t<F&>> IActiveObject::callOnActiveObject(F&& callable) {
  static_assert(!std::is_lvalue_reference_v<F>,
                "callOnActiveObject takes its callable by move: pass a temporary or std::move(callable)");
  return details::postCall(*this, std::forward<F>(callable), this, nullptr, details::kCallOnActiveObject);
}

// Posts `callable` to `activeObject` as one action, with nobody waiting for it: fire and forget.
// Makes one allocation (the action) besides what moving the callable allocates. An exception from
// the callable leaves execute() to the active object, which has the only reference to it. On an
// exception here (allocation, or postAction refusing) nothing is posted, everything made so far is
// released on the calling thread and the callable is left moved-from.
template <class F>
QEL_LOCAL void postOnActiveObject(IActiveObject& activeObject, F&& callable,
                                  const char* operation = details::kCallOnActiveObject) {
  static_assert(!std::is_lvalue_reference_v<F>,
                "postOnActiveObject takes its callable by move: pass a temporary or std::move(callable)");
  using Marked = details::MarkedCall<F>;
  Marked taken{&activeObject, operation, details::RunOnce<F>(std::forward<F>(callable))};
  activeObject.postAction(std::make_shared<details::ActionFunctor<Marked>>(std::move(taken)));
  QEL_AO_PROBE(call_posted, operation, &activeObject);
}

}  // namespace qel::iface::ao
