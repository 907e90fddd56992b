// Running a callable on an active object and handing its result back to the caller.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "dispatch/Action.h"
#include "dispatch/SharedState.h"
#include "external/IActiveObject.h"

namespace qel::iface::ao::details {

// The callable a posted action runs: invokes the caller's callable once and hands its result to
// the promise. An exception from the caller's callable is handed to the promise as well, for the
// waiting caller, and then goes on out of execute() to the active object.
// Destroying it destroys the caller's callable (and what it captured) first, then the promise.
template <class R, class F>
class DispatchCall {
 public:
  DispatchCall(proglibs::threading::promise<R>&& result, F&& function)
      : producer(std::move(result)), callable(std::move(function)) {}

  void operator()() {
    if constexpr (std::is_void_v<R>) {
      run();
      producer.set_value();
    } else {
      R result = run();
      producer.set_value(std::move(result));
    }
  }

 private:
  R run() {
    try {
      return callable();
    } catch (...) {
      producer.set_exception(std::current_exception());
      throw;
    }
  }

  proglibs::threading::promise<R> producer;
  F callable;
};

}  // namespace qel::iface::ao::details

namespace qel::iface::ao {

// Posts `callable` to this active object as one action and returns the future of its result.
// Makes exactly two allocations (the shared state and the action) besides what moving the
// callable allocates. On an exception (allocation, or postAction refusing) nothing is posted,
// everything made so far is released on the calling thread and the callable is left moved-from.
template <class F>
proglibs::threading::future<std::invoke_result_t<F&>> IActiveObject::callOnActiveObject(F&& callable) {
  static_assert(!std::is_lvalue_reference_v<F>,
                "callOnActiveObject takes its callable by move: pass a temporary or std::move(callable)");
  using R = std::invoke_result_t<F&>;
  using State = proglibs::threading::detail::shared_state<R>;

  // Taken first, so that on any failure below the caller's callable is left moved-from and what
  // it captured is released here, on the calling thread.
  F taken(std::forward<F>(callable));
  auto state = std::make_shared<State>();
  proglibs::threading::future<R> result(state);
  proglibs::threading::promise<R> producer(std::move(state));
  postAction(std::make_shared<details::ActionFunctor<details::DispatchCall<R, F>>>(
      details::DispatchCall<R, F>(std::move(producer), std::move(taken))));
  return result;
}

}  // namespace qel::iface::ao
